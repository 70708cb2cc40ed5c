#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

// Every log line the code under test emits, as Qt's message system saw it.
inline QStringList& capturedMessages()
{
    static QStringList messages;
    return messages;
}

inline void captureMessages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        capturedMessages().append(message);
    });
}

inline bool messagesContain(const QString& module, const QString& text)
{
    for (const QString& message : capturedMessages()) {
        if (message.contains(QLatin1Char('"') + module + QLatin1Char('"')) && message.contains(text))
            return true;
    }
    return false;
}

// A file with exactly the given mode, replacing whatever was there.
inline bool writeExecutable(const QString& path, const QByteArray& content, mode_t mode = 0755)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A WireGuard key of 32 equal bytes, as the configuration carries it.
inline QString keyOf(char byte)
{
    return QString::fromLatin1(QByteArray(32, byte).toBase64());
}
inline QString hexOf(char byte)
{
    return QString::fromLatin1(QByteArray(32, byte).toHex());
}
