#pragma once

#include "dns/dnsstatefile.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>

class RegularFile;

// The resolv.conf back end: /etc/resolv.conf is rewritten in place after a one-time backup, and the
// backup goes back only into the file that the hand-over wrote, and only over what our own writes
// can have left there.
inline constexpr char resolvConfPath[] = "/etc/resolv.conf";

class ResolvConfFile {
public:
    bool handOver(const QList<QHostAddress>& servers);
    GiveBack giveBack();

private:
    bool writeInPlace(RegularFile& file, const QByteArray& content, const QJsonObject& fields);
    bool makeFile(const QByteArray& content);
    bool putInPlaceOfLink(const QByteArray& link, const QByteArray& content);
    GiveBack giveBackFile(const QJsonObject& record);
    GiveBack giveBackLink(const QJsonObject& record);
    bool copyBackupBack(RegularFile& file, const QString& shownPath, const QByteArray& backup,
        const QJsonObject& record, bool marked);
    bool giveBackFirst();
    void startWrite();
    void clearMark(const QJsonObject& fields);
    bool knownUnderWay(const QJsonObject& record) const;

    // The mark as this process knows it, for when the state directory is full or read-only and the
    // record could not take it.
    bool writeUnderWay = false;
    // The record whose mark outlived the write it was set for (its removal failed in a full or
    // read-only state directory): this process knows that write finished. After a crash nobody
    // knows, and the mark counts.
    QJsonObject outlivedRecord;
};
