/*
 * Keeps each delivered log line in one process-wide list; takeRecordedLines turns them into
 * "level|text" strings, indexing the name table by the level's value, then empties the list.
 */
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

void deliverLogLine(const Logger& logger, LogLevel level, const QString& text)
{
    recordedLines().append(RecordedLine { level, logger.name(), text });
}
