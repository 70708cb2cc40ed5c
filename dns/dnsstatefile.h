#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What the DNS module changed, kept on disk so that a later run can give it back.
namespace DnsStateFile {
inline constexpr char stateDir[] = "/var/lib/norvane";
inline constexpr char statePath[] = "/var/lib/norvane/dns-state.json";
inline constexpr char backupPath[] = "/var/lib/norvane/resolv.conf.backup";
inline constexpr char bootIdPath[] = "/proc/sys/kernel/random/boot_id";
} // namespace DnsStateFile

QJsonObject readPersistentState();
QString persistedBackend();
QString currentBootId();
QStringList persistedLinks(const QString& key);
bool writePersistentState(const QString& backend, const QJsonObject& extra);
void removePersistentFiles();
