/*
 * Static helpers around Qt: directory creation, JSON to and from text, base64url decoding, random
 * alphanumeric strings, tool and executable paths, and file truncation.
 */
#include "runtime/utils.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator64>

bool Utils::makePath(const QString& path)
{
    QDir dir;
    if (dir.mkpath(path))
        return true;
    // On failure only a warning is printed; the caller decides what follows.
    qWarning().noquote() << QStringLiteral("Cannot initialize path: '%1'").arg(path);
    return false;
}

bool Utils::unsupportedFeature()
{
    return false;
}

QString Utils::emptyText()
{
    return QString();
}

QString Utils::noPath()
{
    return QString();
}

QString Utils::decodeBase64Url(QString text)
{
    // Maps the URL-safe alphabet back to the standard one ('-' to '+', '_' to '/') so that
    // QByteArray::fromBase64 can decode it; the bytes are then read as UTF-8.
    text.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    return QString::fromUtf8(QByteArray::fromBase64(text.toUtf8()));
}

QString Utils::jsonObjectToText(const QJsonObject& object, QJsonDocument::JsonFormat format)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(format));
}

QString Utils::jsonArrayToText(const QJsonArray& array, QJsonDocument::JsonFormat format)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(format));
}

QString Utils::executablePath(QString name, bool inAppDir)
{
    // Without inAppDir the name is returned as given.
    if (!inAppDir)
        return name;
    // Otherwise the name is joined to the directory of the running executable.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

QString Utils::randomString(int length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr quint64 alphabetSize = sizeof(alphabet) - 1;
    QString text;
    // A length of zero or less gives an empty string.
    for (int i = 0; i < length; ++i) {
        quint64 index;
        // Six bits give 0..63; redrawing 62 and 63 keeps every character equally likely.
        do {
            index = QRandomGenerator64::system()->generate() & 0x3f;
        } while (index >= alphabetSize);
        text += QLatin1Char(alphabet[index]);
    }
    return text;
}

QString Utils::jsonParseErrorText(const QString& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError)
        return QString();
    // The error is also logged at debug level before it is returned.
    qDebug() << QStringLiteral("WARNING: Json parse returns: ") + error.errorString();
    return error.errorString();
}

QString Utils::systemToolPath(const QString& name)
{
    // /usr/sbin is preferred when the file exists there; otherwise the /usr/bin path is returned
    // without being checked.
    const QString sbinPath = QStringLiteral("/usr/sbin/") + name;
    if (QFile::exists(sbinPath))
        return sbinPath;
    return QStringLiteral("/usr/bin/") + name;
}

bool Utils::killProcess(const QString& name)
{
    qDebug().noquote() << "Kill process" << name;
    return false;
}

QJsonObject Utils::jsonObjectFromText(const QString& text)
{
    // Surrounding whitespace is trimmed first; invalid JSON, or JSON whose top level is an array,
    // yields an empty object.
    return QJsonDocument::fromJson(text.trimmed().toUtf8()).object();
}

bool Utils::truncateFile(const QString& path)
{
    QFile file(path);
    // Opening with Truncate cuts an existing file to zero bytes and creates a missing one; the
    // result is false only when the file cannot be opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.close();
    return true;
}
