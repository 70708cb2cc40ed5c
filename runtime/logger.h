#pragma once

#include <QIODevice>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <QList>

#include <concepts>
#include <memory>
#include <utility>

class LogLine;

// A text that a peer chose, as a line shows it. Lines that differ only in such texts are folded as one.
struct PeerText {
    QString text;
};

enum LogLevel { LogDebug = 1, LogInfo = 2, LogWarning = 3, LogError = 4 };

// One static instance per source module; the name appears in every line it emits.
class Logger : public QObject {
    Q_OBJECT

public:
    explicit Logger(const QString& moduleName);
    ~Logger() override;

    const QString& name() const { return moduleName; }

    LogLine debug();
    LogLine info();
    LogLine warning();
    LogLine error();

    // Stands in for a value that must never reach the log.
    static QString maskSensitive(const QString& value = QString());
    // A text that a peer chose, cut to a few dozen characters with its length: a client must not be
    // able to make the service's lines as long as it likes.
    static PeerText peerText(const QString& text);

private:
    QString moduleName;
};

// Collects one message and hands it to Qt's message system when it goes out of scope.
class LogLine {
public:
    LogLine(Logger* logger, LogLevel level);
    ~LogLine();

    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <std::integral T>
    requires(!std::same_as<T, bool>) LogLine& operator<<(T value)
    {
        d->stream << value << ' ';
        return *this;
    }
    LogLine& operator<<(const char* text);
    LogLine& operator<<(const QString& text);
    LogLine& operator<<(const PeerText& text);
    LogLine& operator<<(const QByteArray& bytes);
    LogLine& operator<<(const void* pointer);
    LogLine& operator<<(QTextStreamFunction manipulator);
    LogLine& operator<<(const QJsonObject& object);
    LogLine& operator<<(const QStringList& list);

    // The enum's meta text, with no blank after it.
    LogLine& appendEnumText(int value, const QMetaObject* metaObject, const char* enumName);

    LogLevel logLevel() const { return level; }

private:
    struct Record {
        QString text;
        QTextStream stream { &text, QIODevice::WriteOnly };
        // Where the peer's texts stand in `text`: start and length.
        QList<std::pair<qsizetype, qsizetype>> peerTexts;
    };

    Logger* logger;
    LogLevel level;
    std::unique_ptr<Record> d;
};

// While it lives, what this thread logs is the doing of the peer of `uid`: its lines are folded per
// peer, and what they take of the log in a minute is bounded.
class LogPeerScope {
public:
    explicit LogPeerScope(quint32 uid);
    ~LogPeerScope();
    LogPeerScope(const LogPeerScope&) = delete;
    LogPeerScope& operator=(const LogPeerScope&) = delete;

private:
    qint64 previous;
};

// Hands a finished line to Qt's message system. In a file of its own, so that a test can link a
// recording one in its place and see each line's level, which the log does not show.
void deliverLogLine(const Logger& logger, LogLevel level, const QString& text);

QString serviceLogDir();
QString appLogDir();
QString serviceLogPath();
QString appLogPath();

bool openLogFile(bool isService);
// The service log begins a new file: the one of the run before becomes the previous file. The app
// log is emptied.
void clearLogFile(bool isService);
void closeLogFile();
void clearAllLogs();
QString readServiceLog();
QString readAppLog();
Logger& defaultLogger();

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Writes the summary of every line that is being folded and starts the folding afresh. Called before
// a change of state, so that its steps are never hidden in a count that a crash would lose.
void endRepeatWindows();

// Kept with the module for callers outside the service.
bool logAlwaysTrue();
bool logAlwaysFalse();
void logNothing();
