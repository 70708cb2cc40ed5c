#include "runtime/logger.h"

#include <QDebug>

void deliverLogLine(const Logger& logger, LogLevel, const QString& text)
{
    // Every level goes out as a debug message: the level is the line's, not Qt's.
    QMessageLogger(nullptr, 0, nullptr, "default").debug() << "Norvane" << logger.name() << text;
}
