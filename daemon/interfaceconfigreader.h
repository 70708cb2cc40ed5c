#pragma once

#include "daemon/interfaceconfig.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Fills `config` from an "activate" object. False after one log line; `config` is then partial
// and must be discarded.
bool readInterfaceConfig(const QJsonObject& json, InterfaceConfig& config);

// 1 to 21 ASCII digits, or with `allowRange` two digit runs joined by a single "-".
bool isNumberOrRange(const QString& text, bool allowRange);

// Appends the strings of the optional array `key`; an absent key is fine.
bool readStringList(const QJsonObject& json, const QString& key, QStringList& list);
