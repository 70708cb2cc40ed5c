#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

// Small text, JSON and path helpers; nothing creates an instance.
class Utils : public QObject {
    Q_OBJECT

public:
    // Creates the directory with its missing parents; true when it exists afterwards.
    static bool makePath(const QString& path);

    static bool unsupportedFeature();
    static QString emptyText();
    static QString noPath();

    static QString decodeBase64Url(QString text);
    static QString jsonObjectToText(const QJsonObject& object, QJsonDocument::JsonFormat format);
    static QString jsonArrayToText(const QJsonArray& array, QJsonDocument::JsonFormat format);
    static QString executablePath(QString name, bool inAppDir);
    static QString randomString(int length);
    // Qt's text for the parse error, or empty when the text is valid JSON.
    static QString jsonParseErrorText(const QString& text);
    static QString systemToolPath(const QString& name);
    static bool killProcess(const QString& name);
    static QJsonObject jsonObjectFromText(const QString& text);
    static bool truncateFile(const QString& path);
};
