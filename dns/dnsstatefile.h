#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What the DNS module changed, kept on disk so that a later run can give it back. The file holds one
// record per back end: the latest at the top, the others (whose back end could not take its
// settings back yet) under "waitingRecords", each with its own "backend" and "bootId".
namespace DnsStateFile {
inline constexpr char stateDir[] = "/var/lib/norvane";
inline constexpr char statePath[] = "/var/lib/norvane/dns-state.json";
inline constexpr char backupPath[] = "/var/lib/norvane/resolv.conf.backup";
// Where a backup goes that a give-back could not put back, so that the next hand-over keeps it.
inline constexpr char keptPath[] = "/var/lib/norvane/resolv.conf.kept";
inline constexpr char bootIdPath[] = "/proc/sys/kernel/random/boot_id";
} // namespace DnsStateFile

// What a give-back did with one record. LeftToTheUser: the record goes, the backup of
// /etc/resolv.conf is kept aside, because the file now holds something the user wrote.
enum class GiveBack { Failed, GivenBack, LeftToTheUser };

QJsonObject readPersistentState();
QString persistedBackend();
// Every record with a back end, the top one first.
QList<QJsonObject> persistedRecords();
QJsonObject persistedRecord(const QString& backend);
QString currentBootId();
QStringList persistedLinks(const QString& key);
// Replaces the record of `backend` and keeps those of the other back ends.
bool writePersistentState(const QString& backend, const QJsonObject& extra);
// Forgets the record of `backend`; the file goes with the last record.
bool dropPersistentRecord(const QString& backend);
void removePersistentFiles();
// The temporary files that an atomic save killed before its rename leaves beside the state file
// and the backup.
void removeUnfinishedSaves();
