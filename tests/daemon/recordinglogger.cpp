#include "recordinglogger.h"

#include <QMetaEnum>

QList<RecordedLine>& recordedLines()
{
    static QList<RecordedLine> lines;
    return lines;
}

QStringList takeRecordedLines()
{
    static const char* const levelNames[] = { "", "debug", "info", "warning", "error" };
    QStringList texts;
    for (const RecordedLine& line : std::as_const(recordedLines()))
        texts.append(QLatin1String(levelNames[line.level]) + QLatin1Char('|') + line.text);
    recordedLines().clear();
    return texts;
}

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
    recordedLines().append(RecordedLine { level, logger->name(), d->text.trimmed() });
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
