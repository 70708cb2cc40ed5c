#include "runtime/logger.h"

#include "runtime/logbudget.h"
#include "runtime/logfile.h"
#include "runtime/repeatfolder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QStandardPaths>

#include <chrono>
#include <cstdio>
#include <mutex>

// Compile-time seam: a test build counts the folding windows on a clock of its own.
#ifdef NORVANE_LOG_TEST_CLOCK
qint64 NORVANE_LOG_TEST_CLOCK();
#endif

namespace {
constexpr auto productName = "Norvane";

// A peer that floods the socket, or a poll that runs for days, must not fill the disk: the file
// and the one before it together stay within twice this.
constexpr qint64 logSizeLimit = 8 * 1024 * 1024;
// Ten of a kind a minute are written as they are, so that a few activations in a row keep every
// step; what repeats faster (a poll, a flood) is folded.
constexpr qint64 foldWindowMs = 60000;
constexpr int foldBurst = 10;
constexpr int foldCapacity = 256;
// One peer's lines take no more of the windows than this, so that the others' lines still fold.
constexpr int peerFoldCapacity = 64;
// What the lines of one peer may take of the log in a minute: a small part of a file, so that no
// client's flood turns both files over and takes the lines before it along.
constexpr qint64 peerBytesPerWindow = 1024 * 1024;
// One message, and so what the folder keeps of it; longer ones are cut with a mark that tells their
// length. A few lines of megabytes would otherwise turn both files and take every earlier line along.
constexpr qsizetype maxMessageBytes = 4096;
// Room for the mark within the bound.
constexpr qsizetype cutMarkBytes = 48;
constexpr qsizetype peerTextLength = 64;

const QString serviceLogFileName = QStringLiteral("%1.log").arg(QStringLiteral("Norvane-service"));
const QString appLogFileName = QStringLiteral("%1.log").arg(QString::fromLatin1(productName));

// Qt may raise a message from a thread of its own (D-Bus); the lock keeps the file and the windows
// whole.
struct OpenLog {
    std::mutex mutex;
    LogFile file;
    RepeatFolder folder { foldWindowMs, foldBurst, foldCapacity, peerFoldCapacity };
    LogBudget budget { foldWindowMs, peerBytesPerWindow };
};
OpenLog openLog;

// The peer whose command this thread carries out, RepeatFolder::noPeer outside of one.
thread_local qint64 currentPeer = RepeatFolder::noPeer;
// The form of the line that this thread hands to Qt, while it does: its text without the peer's texts.
thread_local const QString* currentForm = nullptr;

qint64 monotonicMs()
{
#ifdef NORVANE_LOG_TEST_CLOCK
    return NORVANE_LOG_TEST_CLOCK();
#else
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
#endif
}

int utf8Length(char16_t unit)
{
    // A surrogate pair is four bytes, two for each half.
    if (unit < 0x80)
        return 1;
    if (unit < 0x800 || QChar::isSurrogate(unit))
        return 2;
    return 3;
}

// Qt escapes every control and format character of a quoted text but takes these two for
// printable; a viewer that breaks lines at them would show a line that a client's text begins.
QString withSeparatorsEscaped(const QString& message)
{
    if (!message.contains(QChar::LineSeparator) && !message.contains(QChar::ParagraphSeparator))
        return message;
    QString escaped = message;
    escaped.replace(QChar::LineSeparator, QLatin1String("\\u2028"));
    escaped.replace(QChar::ParagraphSeparator, QLatin1String("\\u2029"));
    return escaped;
}

QString withinLineLimit(const QString& message)
{
    if (message.size() <= maxMessageBytes / 3)
        return message;
    qsizetype bytes = 0;
    qsizetype cut = -1;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const int length = utf8Length(message.at(i).unicode());
        if (cut < 0 && bytes + length > maxMessageBytes - cutMarkBytes)
            cut = i;
        bytes += length;
    }
    if (bytes <= maxMessageBytes)
        return message;
    if (cut > 0 && message.at(cut - 1).isHighSurrogate())
        --cut;
    return message.left(cut) + QStringLiteral(" [cut, %1 bytes in all]").arg(bytes);
}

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

PeerText Logger::peerText(const QString& text)
{
    if (text.size() <= peerTextLength)
        return PeerText { text };
    const qsizetype kept
        = text.at(peerTextLength - 1).isHighSurrogate() ? peerTextLength - 1 : peerTextLength;
    return PeerText { text.left(kept) + QStringLiteral("... (%1 characters)").arg(text.size()) };
}

LogPeerScope::LogPeerScope(quint32 uid)
    : previous(std::exchange(currentPeer, qint64(uid)))
{
}

LogPeerScope::~LogPeerScope()
{
    currentPeer = previous;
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
    QString form;
    if (!d->peerTexts.isEmpty()) {
        QString text = d->text;
        for (auto it = d->peerTexts.crbegin(); it != d->peerTexts.crend(); ++it)
            text.replace(it->first, it->second, QStringLiteral("\u2026"));
        // As the message itself would read with these words.
        QDebug(&form) << productName << logger->name() << text.trimmed();
        form = form.trimmed();
    }
    currentForm = form.isEmpty() ? nullptr : &form;
    deliverLogLine(*logger, level, d->text.trimmed());
    currentForm = nullptr;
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

LogLine& LogLine::operator<<(const PeerText& text)
{
    d->stream.flush();
    d->peerTexts.append({ d->text.size(), text.text.size() });
    d->stream << text.text << ' ';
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

namespace {
void writeRaw(const QString& text)
{
    const QByteArray line = text.toUtf8() + '\n';
    openLog.file.write(line);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// Called with the lock held, as are the others below.
void writeLine(const QString& text)
{
    writeRaw(text);
    const QString notice = openLog.file.takeNotice();
    if (!notice.isEmpty())
        writeRaw(qFormatLogMessage(QtWarningMsg, QMessageLogContext(), notice));
}

QString wallTime(qint64 wallMs)
{
    return QDateTime::fromMSecsSinceEpoch(wallMs).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString lines(int count)
{
    return count == 1 ? QStringLiteral("line") : QStringLiteral("lines");
}

// A line of a peer is written only while its budget lasts; the lines of no peer always are.
void writeLineOf(qint64 peer, const QString& line, qint64 nowMs, qint64 wallMs)
{
    if (peer == RepeatFolder::noPeer || openLog.budget.admit(peer, line.toUtf8().size() + 1, nowMs, wallMs))
        writeLine(line);
}

void writeSummaries(const QList<RepeatFolder::Summary>& summaries, qint64 nowMs, qint64 wallMs)
{
    for (const RepeatFolder::Summary& summary : summaries) {
        const QString peer = summary.peer == RepeatFolder::noPeer
            ? QString()
            : QStringLiteral(" of uid %1").arg(summary.peer);
        const QString text = summary.message.isEmpty()
            ? QStringLiteral("Left out %1 more %2%3 that found no room to be folded, until %4")
                  .arg(QString::number(summary.folded), lines(summary.folded), peer,
                      wallTime(summary.lastWallMs))
            : QStringLiteral("Repeated %1 more %2%3 until %4: %5")
                  .arg(QString::number(summary.folded),
                      summary.folded == 1 ? QStringLiteral("time") : QStringLiteral("times"), peer,
                      wallTime(summary.lastWallMs), summary.message);
        writeLineOf(summary.peer, qFormatLogMessage(QtMsgType(summary.type), QMessageLogContext(), text),
            nowMs, wallMs);
    }
}

void writeBudgetSummaries(const QList<LogBudget::Summary>& summaries)
{
    for (const LogBudget::Summary& summary : summaries) {
        const QString text = QStringLiteral("Left out %1 %2 of uid %3 until %4: they took more than %5 KiB "
                                            "of the log within a minute")
                                 .arg(QString::number(summary.leftOut), lines(summary.leftOut),
                                     QString::number(summary.peer), wallTime(summary.lastWallMs),
                                     QString::number(openLog.budget.limit() / 1024));
        writeLine(qFormatLogMessage(QtWarningMsg, QMessageLogContext(), text));
    }
}

void closeAllWindows()
{
    const std::lock_guard lock(openLog.mutex);
    const qint64 nowMs = monotonicMs();
    const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
    QList<RepeatFolder::Summary> due;
    openLog.folder.closeAll(&due);
    writeSummaries(due, nowMs, wallMs);
    QList<LogBudget::Summary> spent;
    openLog.budget.closeAll(&spent);
    writeBudgetSummaries(spent);
}
} // namespace

void endRepeatWindows()
{
    // The budgets stay: a client that sends nothing but activations must not get a line out of each.
    const std::lock_guard lock(openLog.mutex);
    const qint64 nowMs = monotonicMs();
    const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
    QList<LogBudget::Summary> spent;
    openLog.budget.expire(nowMs, &spent);
    writeBudgetSummaries(spent);
    QList<RepeatFolder::Summary> due;
    openLog.folder.closeAll(&due);
    writeSummaries(due, nowMs, wallMs);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (isNoise(message))
        return;
    // A message raised while this thread writes one (Qt warning about a write) must not wait on
    // the lock it holds.
    static thread_local bool writing = false;
    if (writing) {
        const QByteArray text = message.toUtf8() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        return;
    }
    writing = true;
    {
        const QString text = withinLineLimit(withSeparatorsEscaped(message));
        // Lines that differ only in a peer's texts fold as one.
        const QString key = currentForm ? withinLineLimit(withSeparatorsEscaped(*currentForm)) : text;
        const std::lock_guard lock(openLog.mutex);
        const qint64 nowMs = monotonicMs();
        const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
        QList<LogBudget::Summary> spent;
        openLog.budget.expire(nowMs, &spent);
        writeBudgetSummaries(spent);
        QList<RepeatFolder::Summary> due;
        const bool admitted = openLog.folder.admit(type, currentPeer, key, nowMs, wallMs, &due);
        writeSummaries(due, nowMs, wallMs);
        if (admitted)
            writeLineOf(currentPeer, qFormatLogMessage(type, context, text), nowMs, wallMs);
    }
    writing = false;
}

bool openLogFile(bool isService)
{
    const QString dirPath = isService ? serviceLogDir() : appLogDir();
    const QString fileName = isService ? serviceLogFileName : appLogFileName;
    QDir dir;
    if (!dir.mkpath(dirPath))
        return false;
    QString refusal;
    bool opened = false;
    {
        const std::lock_guard lock(openLog.mutex);
        opened = openLog.file.open(dirPath, fileName, logSizeLimit, &refusal);
    }
    if (!opened) {
        if (!refusal.isEmpty())
            qCritical().noquote() << refusal;
        qWarning() << "Cannot open log file:" << fileName;
        return false;
    }
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} %{type} %{message}"));
    qInstallMessageHandler(logMessageHandler);
    // The windows still open when the application goes, while Qt's message pattern still exists.
    static const bool closesAtQuit = (qAddPostRoutine(closeAllWindows), true);
    Q_UNUSED(closesAtQuit)
    return true;
}

void clearLogFile(bool isService)
{
    if (isService) {
        // The lines of the run before are kept in the previous file: after a crash they are the ones
        // that tell what happened. What the windows counted ends that file.
        closeAllWindows();
        const std::lock_guard lock(openLog.mutex);
        openLog.file.turn();
        return;
    }
    bool wasOpen = false;
    {
        const std::lock_guard lock(openLog.mutex);
        wasOpen = openLog.file.isOpen();
        openLog.file.close();
        // What the open windows counted is erased with the lines they follow.
        QList<RepeatFolder::Summary> dropped;
        openLog.folder.closeAll(&dropped);
        QList<LogBudget::Summary> droppedSpent;
        openLog.budget.closeAll(&droppedSpent);
    }
    LogFile::truncate(appLogPath());
    if (wasOpen)
        openLogFile(isService);
}

void closeLogFile()
{
    closeAllWindows();
    {
        const std::lock_guard lock(openLog.mutex);
        openLog.file.close();
    }
    qInstallMessageHandler(nullptr);
    qSetMessagePattern(QStringLiteral("%{message}"));
}

void clearAllLogs()
{
    clearLogFile(false);
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    clearLogFile(true);
}

static QString readLog(const QString& path)
{
    return QString::fromUtf8(LogFile::readAll(path));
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
