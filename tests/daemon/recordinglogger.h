#pragma once

// Linked in place of the service's line delivery where a test must see each line's level, which
// the service log does not show.

#include "runtime/logger.h"

#include <QList>
#include <QString>

struct RecordedLine {
    LogLevel level;
    QString module;
    QString text;
};

QList<RecordedLine>& recordedLines();
// "level|text", e.g. "error|hopType x is not valid".
QStringList takeRecordedLines();
