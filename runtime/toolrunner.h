#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

struct ToolResult {
    bool ok = false;
    int exitCode = -1;
    QByteArray output;
};

// Canonical path of an executable `name` in the fixed system directories, or empty.
QString findTool(const QString& name);
ToolResult runTool(const QString& name, const QStringList& arguments, const QByteArray& input = QByteArray());
// As runTool, and a failure is logged as a warning.
bool runToolChecked(
    const QString& name, const QStringList& arguments, const QByteArray& input = QByteArray());

// The address in configuration text ("10.0.0.2/32", " fd00::1 /64"); null for anything with a zone.
QHostAddress parseHostAddress(const QString& text);
