#include "runtime/logger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QStandardPaths>

#include <cstdio>

namespace {
constexpr auto productName = "Norvane";

QFile logFile;
QTextStream logStream;
const QString serviceLogFileName = QStringLiteral("%1.log").arg(QStringLiteral("Norvane-service"));
const QString appLogFileName = QStringLiteral("%1.log").arg(QString::fromLatin1(productName));

bool isNoise(const QString& message)
{
    if (message.simplified().isEmpty())
        return true;
    if (message.contains(QLatin1String("OpenType support missing for")))
        return true;
    static const char* const prefixes[]
        = { "Unknown property", "Could not create pixmap", "Populating font", "stale focus object" };
    for (const char* prefix : prefixes) {
        if (message.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}
} // namespace

Logger::Logger(const QString& name)
    : QObject(nullptr)
    , moduleName(name)
{
}

Logger::~Logger() = default;

LogLine Logger::debug()
{
    return LogLine(this, LogDebug);
}
LogLine Logger::info()
{
    return LogLine(this, LogInfo);
}
LogLine Logger::warning()
{
    return LogLine(this, LogWarning);
}
LogLine Logger::error()
{
    return LogLine(this, LogError);
}

QString Logger::maskSensitive(const QString&)
{
    return QStringLiteral("XXXXXXXX");
}

LogLine::LogLine(Logger* logger, LogLevel level)
    : logger(logger)
    , level(level)
    , d(std::make_unique<Record>())
{
}

LogLine::~LogLine()
{
    d->stream.flush();
    deliverLogLine(*logger, level, d->text.trimmed());
}

LogLine& LogLine::operator<<(const char* text)
{
    d->stream << text << ' ';
    return *this;
}

LogLine& LogLine::operator<<(const QString& text)
{
    d->stream << text << ' ';
    return *this;
}

LogLine& LogLine::operator<<(const QByteArray& bytes)
{
    d->stream << bytes << ' ';
    return *this;
}

LogLine& LogLine::operator<<(const void* pointer)
{
    d->stream << pointer << ' ';
    return *this;
}

LogLine& LogLine::operator<<(QTextStreamFunction manipulator)
{
    d->stream << manipulator;
    return *this;
}

LogLine& LogLine::operator<<(const QJsonObject& object)
{
    d->stream << QJsonDocument(object).toJson(QJsonDocument::Indented) << ' ';
    return *this;
}

LogLine& LogLine::operator<<(const QStringList& list)
{
    d->stream << '[' << list.join(QLatin1Char(',')) << ']' << ' ';
    return *this;
}

LogLine& LogLine::appendEnumText(int value, const QMetaObject* metaObject, const char* enumName)
{
    const QMetaEnum metaEnum = metaObject->enumerator(metaObject->indexOfEnumerator(enumName));
    const char* key = metaEnum.valueToKey(value);
    QString text;
    if (metaEnum.scope())
        text += QLatin1String(metaEnum.scope()) + QLatin1String("::");
    if (key && !metaEnum.isScoped()) {
        text += QLatin1String(key);
    } else {
        text += QLatin1String(metaEnum.enumName());
        if (key)
            text += QLatin1String("::") + QLatin1String(key);
        else
            text += QLatin1Char('(') + QString::number(value) + QLatin1Char(')');
    }
    d->stream << text;
    return *this;
}

QString serviceLogDir()
{
    return QStringLiteral("/var/log/norvane");
}

QString appLogDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/log");
}

QString serviceLogPath()
{
    return serviceLogDir() + QLatin1Char('/') + serviceLogFileName;
}

QString appLogPath()
{
    return appLogDir() + QLatin1Char('/') + appLogFileName;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (isNoise(message))
        return;
    logStream << qFormatLogMessage(type, context, message) << '\n';
    logStream.flush();
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool openLogFile(bool isService)
{
    const QString dirPath = isService ? serviceLogDir() : appLogDir();
    const QString fileName = isService ? serviceLogFileName : appLogFileName;
    QDir dir;
    if (!dir.mkpath(dirPath))
        return false;
    logFile.setFileName(QDir(dirPath).filePath(fileName));
    if (!logFile.open(QIODevice::Append)) {
        qWarning() << "Cannot open log file:" << fileName;
        return false;
    }
    logFile.setTextModeEnabled(true);
    logStream.setDevice(&logFile);
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} %{type} %{message}"));
    qInstallMessageHandler(logMessageHandler);
    return true;
}

void clearLogFile(bool isService)
{
    const bool wasOpen = logFile.isOpen();
    logFile.close();
    QFile file(isService ? serviceLogPath() : appLogPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.resize(0);
        file.close();
    }
    if (wasOpen)
        openLogFile(isService);
}

void closeLogFile()
{
    qInstallMessageHandler(nullptr);
    qSetMessagePattern(QStringLiteral("%{message}"));
    logStream.setDevice(nullptr);
    logFile.close();
}

void clearAllLogs()
{
    clearLogFile(false);
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    clearLogFile(true);
}

static QString readLog(const QString& path)
{
    logFile.flush();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString readServiceLog()
{
    return readLog(serviceLogPath());
}
QString readAppLog()
{
    return readLog(appLogPath());
}

Logger& defaultLogger()
{
    static Logger logger { QString() };
    return logger;
}

bool logAlwaysTrue()
{
    return true;
}
bool logAlwaysFalse()
{
    return false;
}
void logNothing() { }
