/*
 * Tests the service's logging: how LogLine builds the text of a line, which messages the Qt
 * message handler drops, how the log file is opened and protected, how repeated lines fold into
 * summaries, how much room each peer gets, how long lines are cut, and how the file turns into its
 * ".1" file at a size bound. The cases share one log file: openLogFile and clearLogFile start it,
 * readServiceLog reads it back, and closeLogFile ends it. Each case sets clockMs, which
 * testLogClockMs returns, to a start of its own before writing, and init clears the log paths
 * before every row. main also acts as a helper process for the cases that need a process of their
 * own: one for a full disk and one for an exit without a close.
 */
#include "runtime/logfile.h"
#include "runtime/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Build = std::function<void(LogLine&)>;
// Registers the std::function type with Qt's meta-type system so the data functions can use it as
// a column and QFETCH can read it back.
Q_DECLARE_METATYPE(Build)

namespace {
// Collects the messages captureHandler receives. Each capturing case clears it first and reads it
// only after the previous handler is back.
QStringList captured;

// Keeps only the text and drops the type and context, so a comparison sees exactly the string the
// logger passed to Qt's handler.
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

// Lines from this logger carry the name "Daemon" in quotes, and numberAt finds the line number by
// looking for that quoted name.
Logger daemonLogger(QStringLiteral("Daemon"));

const QString logDir = QStringLiteral("/var/log/norvane");
// The path the cases plant files at and read from; eachStartBeginsANewFile checks it against
// serviceLogPath.
const QString logPath = logDir + QStringLiteral("/Norvane-service.log");
// The previous file: a start or a turn moves the current file here.
const QString previousPath = logPath + QStringLiteral(".1");
// The name a turn uses for the new file; turnGetsPastWhatIsAtTheNewName plants a file or a folder
// here beforehand.
const QString nextPath = logPath + QStringLiteral(".new");
// The byte bound of each file, 8 MiB. The cases that test turns size their line counts from it,
// assuming lines of about 900 bytes.
constexpr qint64 sizeLimit = 8 * 1024 * 1024;
// The fold window in ms. repeatedLinesAreFolded shows that start + 59999 still folds into a window
// opened at start, while start + 60000 closes it.
constexpr qint64 foldWindowMs = 60000;

// The time in ms that testLogClockMs returns; nothing in this file moves it except the cases
// themselves.
qint64 clockMs = 0;

// One of the process's standard streams sent into a file for as long as the object lives.
class Redirected {
public:
    // Keeps a duplicate of the original descriptor before replacing it, so the destructor can put
    // it back.
    Redirected(int stream, const QString& path)
        : stream(stream)
        , saved(dup(stream))
    {
        // Flushes every stdio buffer first, so output written before the switch goes to the old
        // target and not into the new file.
        std::fflush(nullptr);
        // O_TRUNC makes the file start empty, so a later readAll sees only what was written while
        // redirected.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After dup2 the stream number refers to the file, and the extra descriptor can be closed
        // because the stream keeps the file open.
        dup2(fd, stream);
        ::close(fd);
    }
    // Flushes again before restoring, so everything written while redirected has reached the file
    // when the object ends.
    ~Redirected()
    {
        std::fflush(nullptr);
        dup2(saved, stream);
        ::close(saved);
    }

private:
    // The descriptor number being replaced, such as STDOUT_FILENO.
    int stream;
    // A duplicate of the original target; the destructor closes it after putting it back.
    int saved;
};

// Uses lstat, so a symbolic link reports its own type and not its target's;
// refusesWhatIsNotARegularFile depends on this.
mode_t modeOf(const QString& path)
{
    struct stat status;
    // Returns 0 for a path that cannot be read, which never equals S_IFREG | 0600, so a missing
    // file fails every mode check.
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    // Returns a marker instead of an empty array when the file cannot be opened, so a missing file
    // never matches an expected empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Each written line without its time stamp.
QStringList linesOf(const QString& log)
{
    // SkipEmptyParts drops the empty piece after the final newline and so keeps the count equal to
    // the number of written lines.
    QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Each line begins with a 19-character date and time and a blank, 20 characters in all, so
    // mid(20) leaves the type and the message.
    for (QString& line : lines)
        line = line.mid(20);
    return lines;
}

// Counts the entries of the process's descriptor folder. failedTurnLosesNothing sets the
// descriptor limit 16 above this count and then opens descriptors until none is left.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

// The line number that fileKeepsToItsLimit and failedTurnLosesNothing write first on each line.
int numberAt(const QByteArray& line)
{
    // Skips the 10 characters of the quoted name with its blank and opening quote, then reads the
    // six digits after them. For example, a line holding "Daemon" "000042 ppp… gives 42.
    return line.mid(line.indexOf("\"Daemon\" \"") + 10, 6).toInt();
}

void writeNumberedLine(int number)
{
    // 900 padding characters make each line a bit over 900 bytes, so sizeLimit / 900 lines come to
    // about one file's worth.
    static const QString padding(900, QLatin1Char('p'));
    // The number is zero-padded to six digits, for example 42 becomes 000042, so numberAt can read
    // it at a fixed width.
    daemonLogger.debug() << QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0')) << padding;
}

// Whatever an earlier case left at the paths, a planted one included.
void removeLogs()
{
    // The log path may hold a file, a link, a FIFO or a folder planted by
    // refusesWhatIsNotARegularFile, so it is both removed and, if it is a folder, taken away with
    // rmdir.
    QFile::remove(logPath);
    QDir().rmdir(logPath);
    QFile::remove(previousPath);
    QFile::remove(nextPath);
    // The new name may be a folder with a subfolder inside, which turnGetsPastWhatIsAtTheNewName
    // plants, so it is removed recursively.
    QDir(nextPath).removeRecursively();
}

// At 300 bytes a line, 16000 bytes hold 53 whole lines, so the 100 lines of the full-disk run turn
// the file at least once.
constexpr qint64 fullDiskLimit = 16000;
// Not a divisor of a page, so that the disk fills in the middle of a line.
constexpr int fullDiskLine = 300;

// Builds a line of exactly fullDiskLine bytes: for example 7 gives "000007 ", then x up to 299
// bytes, then a newline. The checker expects this exact shape.
QByteArray fullDiskLineText(int number)
{
    QByteArray line = QByteArray::number(number).rightJustified(6, '0') + ' ';
    return line.leftJustified(fullDiskLine - 1, 'x') + '\n';
}

// In a mount namespace of its own, with a tmpfs of 64 KiB for the log: lines while a filler takes
// all the room, then with the room back until the file has turned. The files are copied to `out`;
// printed are the number of lines written and how many of them the log never took.
int writeOnAFullDisk(const QString& out)
{
    // The tmpfs is mounted at a disk folder inside out, so that out itself stays on the real file
    // system and receives the copies.
    const QByteArray folder = QFile::encodeName(out + QStringLiteral("/disk"));
    // unshare gives this process a mount namespace of its own, and making "/" recursively private
    // keeps the tmpfs mount from spreading back out. If any step fails, perror reports it and the
    // exit code 1 tells the parent case.
    if (mkdir(folder.constData(), 0700) != 0 || unshare(CLONE_NEWNS) != 0
        || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
        std::perror("full disk");
        return 1;
    }
    const QString logFolder = QFile::decodeName(folder);
    // The LogFile is opened straight on the tmpfs with the small bound. An open that fails leaves
    // its reason in refusal and exits with 2.
    LogFile file;
    QString refusal;
    if (!file.open(logFolder, QStringLiteral("log"), fullDiskLimit, &refusal))
        return 2;
    int written = 0;
    // Five lines go in before the disk is filled, so the file has content ahead of the full
    // stretch.
    for (; written < 5; ++written)
        file.write(fullDiskLineText(written));

    const QByteArray fillerPath = folder + "/filler";
    // Writes 4096-byte blocks until write returns 0 or less, which happens once the 64 KiB tmpfs
    // has no room left.
    const int filler = ::open(fillerPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const QByteArray block(4096, 'f');
    while (::write(filler, block.constData(), size_t(block.size())) > 0) { }
    ::close(filler);
    // How much the log grew while the disk was full. For example, if 1500 bytes went in, 5 lines
    // fit and droppedWhileFull comes to 15. Because of the integer division, a partly taken line
    // counts as dropped.
    const qint64 before = QFileInfo(logFolder + QStringLiteral("/log")).size();
    for (int i = 0; i < 20; ++i)
        file.write(fullDiskLineText(written++));
    const qint64 taken = QFileInfo(logFolder + QStringLiteral("/log")).size() - before;
    const int droppedWhileFull = 20 - int(taken / fullDiskLine);
    ::unlink(fillerPath.constData());

    // With the filler unlinked there is room again; going on to 100 lines passes the 16000-byte
    // bound, so log.1 exists for the copy.
    while (written < 100)
        file.write(fullDiskLineText(written++));
    file.close();
    // Copies both files out before the process ends, because the tmpfs is visible only inside this
    // namespace. A missing file exits with 3.
    if (!QFile::copy(logFolder + QStringLiteral("/log"), out + QStringLiteral("/log"))
        || !QFile::copy(logFolder + QStringLiteral("/log.1"), out + QStringLiteral("/log.1")))
        return 3;
    // Prints the report as "written dropped"; fullDiskKeepsLinesWhole splits it at the blank.
    std::printf("%d %d\n", written, droppedWhileFull);
    return 0;
}

// The logger for lines that belong to a client's command; the cases write through it inside a
// LogPeerScope.
Logger connectionLogger(QStringLiteral("DaemonLocalServerConnection"));
// The uid handed to LogPeerScope. It and the next two values appear as "uid 61001" to "uid 61003"
// in the expected summaries.
constexpr quint32 floodingUid = 61001;
} // namespace

// Defined outside the anonymous namespace, which gives it external linkage so other translation
// units can call it.
qint64 testLogClockMs()
{
    return clockMs;
}

// Scoped and Plain exist only so that appendEnumText can name them through this class's
// meta-object; Q_ENUM puts their keys there.
class TestLogger : public QObject {
    Q_OBJECT

public:
    enum class Scoped { First, Second };
    Q_ENUM(Scoped)
    enum Plain { Alpha = 1, Beta = 2 };
    Q_ENUM(Plain)

private slots:
    // Qt Test calls init before each test function and each data row, so every row starts with no
    // files at the log paths.
    void init() { removeLogs(); }
    void lineFormat_data();
    void lineFormat();
    void handlerFiltersAndFormats_data();
    void handlerFiltersAndFormats();
    void eachStartBeginsANewFile_data();
    void eachStartBeginsANewFile();
    void lineSeparatorsAreEscaped();
    void removedFolderComesBackAtTheNextLine();
    void eachLineGoesToFileAndStdout();
    void logIsForRootOnly_data();
    void logIsForRootOnly();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();
    void repeatedLinesAreFolded();
    void foldingKeepsToItsCapacity();
    void openWindowsAreSummedUpAtClose();
    void openWindowsAreSummedUpAtExit();
    void stateChangeEndsTheWindows();
    void longLinesAreCut_data();
    void longLinesAreCut();
    void fileKeepsToItsLimit();
    void failedTurnLosesNothing();
    void removedFileComesBackAtTheTurn();
    void fullDiskKeepsLinesWhole();
    void turnGetsPastWhatIsAtTheNewName_data();
    void turnGetsPastWhatIsAtTheNewName();
    void peerLinesFoldByTheirForm();
    void peerFloodKeepsEarlierLines();
    void serviceSumsUpAUsersLinesBeforeAChangeOfState();
};

void TestLogger::lineFormat_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QString>("expected");

    // This class's meta-object, captured by the lambdas that format its enums.
    const auto mo = &staticMetaObject;
    // Pieces are joined with one blank and no blank is added after the last one, so "Signal" and
    // 15 give "Signal 15".
    QTest::newRow("pieces joined, no trailing blank")
        << Build([](LogLine& l) { l << "Signal" << 15; }) << R"(Norvane "Daemon" "Signal 15")";
    // A line with no pieces is still written, with empty quotes.
    QTest::newRow("nothing appended") << Build([](LogLine&) {}) << R"(Norvane "Daemon" "")";
    // The largest quint64 is printed in full, not as a negative value.
    QTest::newRow("signed and unsigned integers")
        << Build([](LogLine& l) { l << -42 << quint64(18446744073709551615ULL) << qint16(-1); })
        << R"(Norvane "Daemon" "-42 18446744073709551615 -1")";
    QTest::newRow("quote, backslash and control characters escaped on one line")
        << Build([](LogLine& l) { l << QStringLiteral("a\"b\\c\nd\re\tf\bg\fh\x01i"); })
        << R"(Norvane "Daemon" "a\"b\\c\nd\re\tf\bg\fh\u0001i")";
    // Leading and trailing blanks are trimmed inside the quotes, and an empty QString adds
    // nothing, not even a blank.
    QTest::newRow("white space trimmed inside the quotes")
        << Build([](LogLine& l) { l << "  padded  " << QString(); }) << R"(Norvane "Daemon" "padded")";
    QTest::newRow("string list") << Build([](LogLine& l) {
        l << QStringList { QStringLiteral("a"), QStringLiteral("b") } << "x";
    }) << R"(Norvane "Daemon" "[a,b] x")";
    // appendEnumText writes the class name and key and no blank after them, so the next piece
    // follows without a space.
    QTest::newRow("unscoped enum key, next value without blank") << Build([](LogLine& l) {
        l.appendEnumText(QProcess::FailedToStart, &QProcess::staticMetaObject, "ProcessError") << "next";
    }) << R"(Norvane "Daemon" "QProcess::FailedToStartnext")";
    // A value without a key is written as the enum's name with the number in parentheses.
    QTest::newRow("unscoped enum without key")
        << Build([](LogLine& l) { l.appendEnumText(7, &QProcess::staticMetaObject, "ProcessError") << "x"; })
        << R"(Norvane "Daemon" "QProcess::ProcessError(7)x")";
    // A scoped enum includes its enum name, Scoped::Second, while the plain enum in the row below
    // is written as TestLogger::Beta.
    QTest::newRow("scoped enum key") << Build([mo](LogLine& l) {
        l.appendEnumText(int(Scoped::Second), mo, "Scoped");
    }) << R"(Norvane "Daemon" "TestLogger::Scoped::Second")";
    QTest::newRow("scoped enum without key") << Build([mo](LogLine& l) { l.appendEnumText(9, mo, "Scoped"); })
                                             << R"x(Norvane "Daemon" "TestLogger::Scoped(9)")x";
    QTest::newRow("plain enum of a test class") << Build([mo](LogLine& l) {
        l << "hop"
          << "type";
        l.appendEnumText(Beta, mo, "Plain");
    }) << R"(Norvane "Daemon" "hop type TestLogger::Beta")";
    // A peer's text is cut to 64 characters, followed by its full length. A million U+0080
    // characters show as 64 escapes. The third text has 65 characters: 63 'a' and two halves of a
    // surrogate pair. Only the 63 'a' are kept, so no lone half is written.
    QTest::newRow("texts of a peer, a long one cut to 64 characters with its length")
        << Build([](LogLine& l) {
               l << Logger::peerText(QStringLiteral("status"))
                 << Logger::peerText(QString(1048576, QChar(0x80)))
                 << Logger::peerText(QString(63, QLatin1Char('a')) + QString(2, QChar(0xd83d)));
           })
        << QStringLiteral(R"x(Norvane "Daemon" "status %1... (1048576 characters) %2... (65 characters)")x")
               .arg(QStringLiteral("\\u0080").repeated(64), QString(63, QLatin1Char('a')));
    // Both an empty value and one of 500 characters become the same eight X, so neither the
    // presence nor the length of a value shows.
    QTest::newRow("masked values") << Build([](LogLine& l) {
        l << Logger::maskSensitive(QString()) << Logger::maskSensitive(QString(500, QLatin1Char('s')));
    }) << R"(Norvane "Daemon" "XXXXXXXX XXXXXXXX")";
}

void TestLogger::lineFormat()
{
    QFETCH(Build, build);
    QFETCH(QString, expected);
    captured.clear();
    // The capture handler stands in for the whole block; the previous handler goes back before the
    // comparison.
    const QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    {
        // The inner block ends the LogLine before the handler is put back; the comparison expects
        // exactly one message by then.
        LogLine line = daemonLogger.error();
        build(line);
    }
    qInstallMessageHandler(previous);
    // The captured text carries no type word: the type comes from the message type, which
    // captureHandler drops.
    QCOMPARE(captured, QStringList { expected });
}

void TestLogger::handlerFiltersAndFormats_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("written");

    // Types are stored as int and cast back to QtMsgType when the row runs.
    QTest::newRow("plain debug") << int(QtDebugMsg) << QStringLiteral("Daemon created") << true;
    QTest::newRow("plain warning") << int(QtWarningMsg) << QStringLiteral("a warning") << true;
    // A message of white space only, and an empty one, are both dropped.
    QTest::newRow("only white space") << int(QtWarningMsg) << QStringLiteral(" \t\n ") << false;
    QTest::newRow("empty") << int(QtDebugMsg) << QString() << false;
    // OpenType is matched anywhere in the text. The other noise phrases match only at the start
    // and only in the same case, as the two last rows show.
    QTest::newRow("OpenType anywhere")
        << int(QtCriticalMsg) << QStringLiteral("x OpenType support missing for y") << false;
    QTest::newRow("Unknown property") << int(QtWarningMsg) << QStringLiteral("Unknown property foo") << false;
    QTest::newRow("Could not create pixmap")
        << int(QtDebugMsg) << QStringLiteral("Could not create pixmap x") << false;
    QTest::newRow("Populating font") << int(QtInfoMsg) << QStringLiteral("Populating font family aliases")
                                     << false;
    QTest::newRow("stale focus object")
        << int(QtWarningMsg) << QStringLiteral("stale focus object 0x1") << false;
    QTest::newRow("noise prefix not at the start")
        << int(QtDebugMsg) << QStringLiteral(" Unknown property x") << true;
    QTest::newRow("noise prefix in other case")
        << int(QtDebugMsg) << QStringLiteral("unknown property x") << true;
}

void TestLogger::handlerFiltersAndFormats()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(bool, written);

    // clearLogFile(true) right after the open makes the file start empty, so the log read back
    // holds only this row's output.
    QVERIFY2(openLogFile(true), "the service log must open inside the sandbox");
    clearLogFile(true);
    const QMessageLogContext context;
    // A default context suffices: the expected line holds nothing from a file or a function.
    logMessageHandler(QtMsgType(type), context, message);
    const QString log = readServiceLog();
    closeLogFile();

    // A dropped message leaves the file empty.
    if (!written) {
        QCOMPARE(log, QString());
        return;
    }
    // Indexed by the value of QtMsgType: debug is 0, warning 1, critical 2, fatal 3 and info 4, so
    // QtInfoMsg gives "info".
    static const char* const typeNames[] = { "debug", "warning", "critical", "fatal", "info" };
    // Expects the date, the time, the type word and the message as given, escaped for the pattern,
    // then exactly one newline.
    const QRegularExpression line(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d %1 %2\n$)")
            .arg(QLatin1String(typeNames[type]), QRegularExpression::escape(message)));
    QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
}

void TestLogger::eachStartBeginsANewFile_data()
{
    // earlier is put at the log path and previous at the ".1" path; previousAfter is what ".1"
    // must hold afterwards.
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("previousAfter");
    QTest::newRow("the run before becomes the previous file")
        << QByteArray("line of an earlier run\n") << QByteArray("line of the run before that\n")
        << QByteArray("line of an earlier run\n");
    // An empty earlier file is not moved over ".1", so a run that wrote nothing does not push out
    // the lines of the run before it.
    QTest::newRow("an empty file keeps the previous one")
        << QByteArray() << QByteArray("line of the run before that\n")
        << QByteArray("line of the run before that\n");
}

// After a crash the restart's log must not take the lines that tell what happened.
void TestLogger::eachStartBeginsANewFile()
{
    QFETCH(QByteArray, earlier);
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, previousAfter);
    // Checks that the paths this case plants files at are the ones the logger uses.
    QCOMPARE(serviceLogPath(), QStringLiteral("/var/log/norvane/Norvane-service.log"));
    // Both files are planted at mode 0644, so the checks at the end show that opening sets 0600 on
    // the current file and on the moved one.
    for (const auto& [path, content] :
        { std::pair { logPath, earlier }, std::pair { previousPath, previous } }) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(content);
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    daemonLogger.debug() << "Daemon created";
    const QString log = readServiceLog();
    closeLogFile();
    QVERIFY2(log.endsWith(QStringLiteral(" debug Norvane \"Daemon\" \"Daemon created\"\n")), qPrintable(log));
    // One line only: nothing of the earlier run stays in the new file.
    QCOMPARE(log.count(QLatin1Char('\n')), 1);
    QCOMPARE(contentOf(previousPath), previousAfter);
    QCOMPARE(modeOf(logPath), mode_t(S_IFREG | 0600));
    QCOMPARE(modeOf(previousPath), mode_t(S_IFREG | 0600));
}

// A viewer that breaks lines at U+2028 and U+2029 must not show a line that a client's text begins.
void TestLogger::lineSeparatorsAreEscaped()
{
    // A clock start of this case's own, well away from the fold windows of other cases.
    clockMs = 26000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // Holds a line separator followed by text shaped like the start of a log line, then a
    // paragraph separator.
    const QString forged
        = QStringLiteral("x\u2028") + QStringLiteral("2026-01-01 00:00:00 debug forged\u2029y");
    {
        // Inside the scope, the connection's line belongs to the flooding uid; the file shows it
        // with the type debug although it was written as a warning.
        const LogPeerScope peer(floodingUid);
        connectionLogger.warning() << "Invalid command:" << Logger::peerText(forged);
    }
    // Repeated until folded: the summary repeats the text.
    for (int i = 0; i < 11; ++i)
        daemonLogger.debug() << forged;
    // Of the 11 equal lines, 10 are written and the 11th is counted; endRepeatWindows then writes
    // the summary, which carries the text too. With the connection's line that makes 12.
    endRepeatWindows();
    const QString log = readServiceLog();
    closeLogFile();

    // Neither separator may appear unescaped anywhere, including in the summary line.
    QVERIFY2(
        !log.contains(QChar::LineSeparator) && !log.contains(QChar::ParagraphSeparator), qPrintable(log));
    const QString escaped = QStringLiteral(R"(x\u20282026-01-01 00:00:00 debug forged\u2029y)");
    const QStringList lines = linesOf(log);
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines[0],
        QStringLiteral(R"(debug Norvane "DaemonLocalServerConnection" "Invalid command: %1")").arg(escaped));
    QCOMPARE(lines[1], QStringLiteral(R"(debug Norvane "Daemon" "%1")").arg(escaped));
    QVERIFY2(
        lines[11].endsWith(QStringLiteral(R"(: Norvane "Daemon" "%1")").arg(escaped)), qPrintable(lines[11]));
}

// After "rm -rf" of the folder the lines would go on into a file that no one can read, past its bound.
void TestLogger::removedFolderComesBackAtTheNextLine()
{
    // Not the sandbox's folder: that one is a mount point and cannot be removed.
    QTemporaryDir scratch;
    // A scratch folder the case is allowed to remove entirely.
    const QString folder = scratch.filePath(QStringLiteral("log"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/Norvane-service.log");
    // A small bound, so 25 lines of 100 bytes, 2500 bytes in all, turn the file.
    constexpr qint64 limit = 1000;
    LogFile file;
    QString refusal;
    QVERIFY(file.open(folder, QStringLiteral("Norvane-service.log"), limit, &refusal));
    file.write("before the removal\n");
    QVERIFY(QDir(folder).removeRecursively());
    // Removing the folder alone does not produce a notice; the logger notices only at the next
    // write.
    QCOMPARE(file.takeNotice(), QString());

    // The first write after the removal makes the folder at 0700 and the file at 0600 again. The
    // line written before the removal is gone with the old file.
    file.write("after the removal\n");
    QCOMPARE(contentOf(path), QByteArray("after the removal\n"));
    QCOMPARE(modeOf(folder) & 07777, mode_t(0700));
    QCOMPARE(modeOf(path), mode_t(S_IFREG | 0600));
    // The notice names the folder once; takeNotice returns it after that first write.
    QCOMPARE(
        file.takeNotice(), QStringLiteral("The log folder %1 was removed; it is made again").arg(folder));

    // And the file keeps to its bound there.
    const QByteArray line(99, 'l');
    // 25 lines of 100 bytes each; the ".1" file must then hold more than 900 bytes, within one
    // line of the bound.
    for (int i = 0; i < 25; ++i)
        file.write(line + '\n');
    file.close();
    QVERIFY(QFileInfo(path).size() <= limit);
    QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() <= limit);
    QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() > limit - 100);
}

void TestLogger::eachLineGoesToFileAndStdout()
{
    QTemporaryFile out, err;
    QVERIFY(out.open() && err.open());
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    {
        // Both streams go back when the block ends, and the flush at that point gets the output
        // into the files before they are read.
        const Redirected toOut(STDOUT_FILENO, out.fileName());
        const Redirected toErr(STDERR_FILENO, err.fileName());
        daemonLogger.debug() << "Daemon created";
    }
    const QString log = readServiceLog();
    closeLogFile();
    QVERIFY2(log.endsWith(QStringLiteral(" debug Norvane \"Daemon\" \"Daemon created\"\n")), qPrintable(log));
    // Standard output gets exactly the text the file got, and standard error gets nothing.
    QCOMPARE(QString::fromUtf8(out.readAll()), log);
    QCOMPARE(err.readAll(), QByteArray());
}

void TestLogger::logIsForRootOnly_data()
{
    QTest::addColumn<bool>("earlierFile");
    QTest::addColumn<bool>("earlierPrevious");
    QTest::newRow("made now") << false << false;
    QTest::newRow("left open to all by an earlier run") << true << false;
    QTest::newRow("the previous one too") << true << true;
}

void TestLogger::logIsForRootOnly()
{
    QFETCH(bool, earlierFile);
    QFETCH(bool, earlierPrevious);
    // The folder is opened to 0755 first, so that finding 0700 afterwards shows that opening the
    // log tightens it.
    QCOMPARE(chmod(QFile::encodeName(logDir).constData(), 0755), 0);
    for (const QString& path :
        { earlierFile ? logPath : QString(), earlierPrevious ? previousPath : QString() }) {
        // An empty path marks a row without a planted file at that place.
        if (path.isEmpty())
            continue;
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    closeLogFile();
    // The folder, the current file and a planted previous file all end up readable only by their
    // owner.
    QCOMPARE(modeOf(logDir) & 07777, mode_t(0700));
    QCOMPARE(modeOf(logPath), mode_t(S_IFREG | 0600));
    if (earlierPrevious)
        QCOMPARE(modeOf(previousPath), mode_t(S_IFREG | 0600));
}

void TestLogger::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a file") << "link";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("FIFO with a reader") << "fifo";
    QTest::newRow("directory") << "dir";
}

void TestLogger::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    // A file outside the log folder, with known content. Opening the log through a link would
    // change this content, which the check near the end compares.
    const QString target = QStringLiteral("/var/lib/norvane/not-the-log");
    QFile::remove(target);
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("someone else's\n");
    }
    // Stays -1 except in the FIFO row, where it holds the reading end that is read at the end.
    int reader = -1;
    if (kind == "link") {
        QVERIFY(QFile::link(target, logPath));
    } else if (kind == "dangling") {
        // The link points at a path that does not exist; an open that creates its file through the
        // link would make that path appear.
        QVERIFY(QFile::link(QStringLiteral("/var/lib/norvane/nothing-here"), logPath));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(logPath).constData(), 0600), 0);
        // With a reader an open for writing would succeed at once; the file type must refuse it.
        reader = ::open(QFile::encodeName(logPath).constData(), O_RDONLY | O_NONBLOCK);
        // A nonblocking reader lets the open succeed without a writer being present.
        QVERIFY(reader >= 0);
    } else {
        QVERIFY(QDir().mkdir(logPath));
    }
    // Taken with lstat, so the check at the end shows that the planted entry itself was neither
    // replaced nor changed.
    const mode_t before = modeOf(logPath);

    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    // The open must fail. clearLogFile and the line after the refusal still run, to show that
    // neither of them writes into the planted entry.
    const bool opened = openLogFile(true);
    clearLogFile(true);
    // Reading a FIFO that is open for writing would wait for ever, the very fault this looks for.
    const QString read = kind == "fifo" ? QString() : readServiceLog();
    // A line written after the refusal still reaches the message handler; it is the third captured
    // message.
    daemonLogger.debug() << "after the refusal";
    qInstallMessageHandler(previous);
    if (opened)
        closeLogFile();

    char buffer[64];
    // Anything read from the FIFO would have been written into it. Both 0 (nothing read) and -1
    // (nothing available on the nonblocking read) pass.
    const ssize_t fromFifo = reader >= 0 ? ::read(reader, buffer, sizeof(buffer)) : 0;
    if (reader >= 0)
        ::close(reader);
    QVERIFY(!opened);
    // The order the case expects: the refusal with the path, then the failed open, then the line
    // itself.
    QCOMPARE(captured,
        (QStringList {
            "Refusing the log file, it is not a regular file: /var/log/norvane/Norvane-service.log",
            R"(Cannot open log file: "Norvane-service.log")", R"(Norvane "Daemon" "after the refusal")" }));
    QCOMPARE(read, QString());
    QCOMPARE(modeOf(logPath), before);
    QCOMPARE(contentOf(target), QByteArray("someone else's\n"));
    // The dangling link's target was not created.
    QVERIFY(!QFile::exists(QStringLiteral("/var/lib/norvane/nothing-here")));
    QVERIFY(fromFifo <= 0);
}

void TestLogger::repeatedLinesAreFolded()
{
    // Each of the two texts is written 25 times at 250 ms steps, 6250 ms in all, well inside one
    // window.
    clockMs = 1000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // Two lines of a poll that alternate, as "Checking for handshake..." and "awaiting" do.
    for (int i = 0; i < 25; ++i) {
        // The first 10 of each text are written and the other 15 are counted.
        daemonLogger.debug() << "Checking for handshake...";
        daemonLogger.debug() << "awaiting"
                             << "key\"1";
        clockMs += 250;
    }
    // The same text as another type is another line.
    logMessageHandler(QtWarningMsg, QMessageLogContext(), R"(Norvane "Daemon" "awaiting key\"1")");
    // One ms before the window ends, this 26th handshake line is still counted: 26 − 10 = 16.
    clockMs = 1000000 + foldWindowMs - 1;
    daemonLogger.debug() << "Checking for handshake...";
    const QStringList inWindow = linesOf(readServiceLog());
    // At exactly one window after the start, the next line first closes both windows, which writes
    // their summaries, and then is written itself.
    clockMs = 1000000 + foldWindowMs;
    daemonLogger.debug() << "Daemon released";
    daemonLogger.debug() << "Checking for handshake...";
    const QString log = readServiceLog();
    closeLogFile();

    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << R"(debug Norvane "Daemon" "Checking for handshake...")"
                 << R"(debug Norvane "Daemon" "awaiting key\"1")";
    expected << R"(warning Norvane "Daemon" "awaiting key\"1")";
    QCOMPARE(inWindow, expected);

    const QRegularExpression summary(QStringLiteral(
        R"(^debug Repeated (\d+) more times until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (Norvane "Daemon" ".*")$)"));
    const QStringList lines = linesOf(log);
    QCOMPARE(lines.size(), expected.size() + 4);
    QCOMPARE(lines.mid(0, expected.size()), expected);
    const QRegularExpressionMatch first = summary.match(lines[expected.size()]);
    const QRegularExpressionMatch second = summary.match(lines[expected.size() + 1]);
    QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(log));
    // 16 for the handshake line, which had the extra line near the window's end, and 15 for the
    // other, 25 − 10.
    QCOMPARE(first.captured(1), QStringLiteral("16"));
    QCOMPARE(first.captured(2), QStringLiteral(R"(Norvane "Daemon" "Checking for handshake...")"));
    QCOMPARE(second.captured(1), QStringLiteral("15"));
    QCOMPARE(second.captured(2), QStringLiteral(R"(Norvane "Daemon" "awaiting key\"1")"));
    // A new window starts with the line itself.
    QCOMPARE(lines.mid(expected.size() + 2),
        (QStringList { R"(debug Norvane "Daemon" "Daemon released")",
            R"(debug Norvane "Daemon" "Checking for handshake...")" }));
}

void TestLogger::foldingKeepsToItsCapacity()
{
    clockMs = 5000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // 11 equal lines: 10 written, and a window holding a count of 1.
    for (int i = 0; i < 11; ++i)
        daemonLogger.debug() << "New connection received";
    // The 256 windows that can be open at once are all taken now; the next text closes the oldest.
    for (int i = 1; i < 256; ++i)
        daemonLogger.debug() << "Refusing uid" << i;
    // That window and 255 distinct texts, 256 windows in all, fill the capacity; so far 10 + 255
    // lines are written.
    const QStringList beforeTheNext = linesOf(readServiceLog());
    // A 257th text closes the oldest window: its summary, in the singular "time", comes before the
    // new line.
    daemonLogger.debug() << "Refusing uid" << 256;
    // Its window is gone, so the old text is written again as a new line.
    daemonLogger.debug() << "New connection received";
    const QStringList lines = linesOf(readServiceLog());
    closeLogFile();

    QCOMPARE(beforeTheNext.size(), 10 + 255);
    QCOMPARE(lines.size(), 10 + 255 + 3);
    QVERIFY2(
        lines[265].startsWith(QStringLiteral("debug Repeated 1 more time until ")), qPrintable(lines[265]));
    QVERIFY(lines[265].endsWith(QStringLiteral(R"(: Norvane "Daemon" "New connection received")")));
    QCOMPARE(lines[266], QStringLiteral(R"(debug Norvane "Daemon" "Refusing uid 256")"));
    QCOMPARE(lines[267], QStringLiteral(R"(debug Norvane "Daemon" "New connection received")"));
}

void TestLogger::openWindowsAreSummedUpAtClose()
{
    clockMs = 9000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // Of 12 lines, 10 are written; closeLogFile writes the summary for the other 2, making 11
    // lines.
    for (int i = 0; i < 12; ++i)
        daemonLogger.debug() << "Checking for handshake...";
    closeLogFile();
    const QStringList lines = linesOf(QString::fromUtf8(contentOf(logPath)));
    QCOMPARE(lines.size(), 11);
    QVERIFY2(lines.last().startsWith(QStringLiteral("debug Repeated 2 more times until ")),
        qPrintable(lines.last()));
}

void TestLogger::fileKeepsToItsLimit()
{
    clockMs = 13000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // Different texts, so that nothing folds; enough for two turns of the file.
    const QString padding(900, QLatin1Char('p'));
    // 2 × 8388608 / 900 = 18641, plus 100, gives 18741 lines. That is more than two files' worth
    // at about 930 bytes a line, so the file turns twice and ".1" holds the middle stretch.
    const int lines = int(2 * sizeLimit / 900) + 100;
    {
        // Each line also goes to standard output; sending it to /dev/null keeps the test's output
        // readable.
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        for (int i = 0; i < lines; ++i)
            writeNumberedLine(i);
    }
    closeLogFile();

    const QByteArray previous = contentOf(previousPath);
    const QByteArray current = contentOf(logPath);
    // The turn happens when the next line would not fit, so ".1" ends within one line, under 1000
    // bytes, of the bound.
    QVERIFY2(previous.size() <= sizeLimit && previous.size() > sizeLimit - 1000,
        qPrintable(QString::number(previous.size())));
    QVERIFY(current.size() <= sizeLimit);
    QVERIFY(!current.isEmpty());
    QCOMPARE(modeOf(logPath), mode_t(S_IFREG | 0600));
    QCOMPARE(modeOf(previousPath), mode_t(S_IFREG | 0600));

    // The previous file is the turn before the last, and no line is lost at the turn.
    const QList<QByteArray> before = previous.split('\n');
    const QList<QByteArray> after = current.split('\n');
    // A first number above 0 shows that ".1" is not the first file, so two turns happened.
    QVERIFY(numberAt(before.first()) > 0);
    // size() − 2 because split leaves an empty element after the final newline. The last number in
    // ".1" plus one must be the first number in the current file.
    QCOMPARE(numberAt(before[before.size() - 2]) + 1, numberAt(after.first()));
    QCOMPARE(numberAt(after[after.size() - 2]), lines - 1);
    // The first line after the turn ends with the whole padding and the closing quote, so the turn
    // did not cut it.
    QVERIFY(after.first().endsWith(padding.toUtf8() + '"'));
}

// A turn that finds no descriptor for the new file keeps the lines it has and makes the turn later.
void TestLogger::failedTurnLosesNothing()
{
    clockMs = 17000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    int written = 0;
    rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    bool turnedWithoutDescriptors = false;
    {
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        // Writes until fewer than 2000 bytes remain below the bound, so the turn falls due within
        // the next few lines.
        while (QFileInfo(logPath).size() + 2000 < sizeLimit)
            writeNumberedLine(written++);

        rlimit tight = saved;
        // Allows 16 more descriptors than are open now; the loop below then opens /dev/null until
        // no descriptor is left.
        tight.rlim_cur = rlim_t(openDescriptors() + 16);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        // These 100 lines are written while the turn cannot open its new file.
        for (int i = 0; i < 100; ++i)
            writeNumberedLine(written++);
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // A ".1" file here would mean the turn happened while no descriptor was free.
        turnedWithoutDescriptors = QFile::exists(previousPath);

        // Descriptors are free again: the next line makes the turn.
        writeNumberedLine(written++);
    }
    closeLogFile();
    QVERIFY(!turnedWithoutDescriptors);

    const QList<QByteArray> previous = contentOf(previousPath).split('\n');
    const QList<QByteArray> current = contentOf(logPath).split('\n');
    // Every line written before the last one is in ".1", plus split's trailing empty element. For
    // example, written = 9000 gives 8999 lines and "", 9000 elements.
    QCOMPARE(previous.size(), written);
    for (int i = 0; i + 1 < written; ++i)
        QCOMPARE(numberAt(previous[i]), i);
    // The last line, written once descriptors were free again, is the only line of the new file.
    QCOMPARE(current.size(), 2);
    QCOMPARE(numberAt(current.first()), written - 1);
    QCOMPARE(modeOf(logPath), mode_t(S_IFREG | 0600));
}

// The lines after someone removed the file do not pile up out of sight past the limit.
void TestLogger::removedFileComesBackAtTheTurn()
{
    clockMs = 19000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    int written = 0;
    {
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        writeNumberedLine(written++);
        // The file is removed after the first line. The later lines, about one file's worth and 10
        // more, reach the turn.
        QFile::remove(logPath);
        while (written < int(sizeLimit / 900) + 10)
            writeNumberedLine(written++);
    }
    closeLogFile();
    const QList<QByteArray> current = contentOf(logPath).split('\n');
    QVERIFY2(current.size() >= 2, "no file at the log path after the turn");
    // After the turn, the last line is in a file at the path, and no ".1" exists.
    QCOMPARE(numberAt(current[current.size() - 2]), written - 1);
    QVERIFY(!QFile::exists(previousPath));
}

// A full disk takes a line in part; the lines written once there is room again begin on lines of
// their own, and the file keeps to its bound.
void TestLogger::fullDiskKeepsLinesWhole()
{
    QTemporaryDir scratch;
    QProcess writer;
    // The child's perror text goes to the test output, and its standard output is kept for the
    // report.
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same program, which main sends to writeOnAFullDisk before anything else.
    writer.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--full-disk"), scratch.path() });
    QVERIFY(writer.waitForFinished(60000));
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 0);
    const QList<QByteArray> report = writer.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(report.size(), 2);
    const int written = report[0].toInt();
    const int droppedWhileFull = report[1].toInt();
    // A count of 0 would mean the filler never filled the disk.
    QVERIFY2(droppedWhileFull > 0, "the disk never was full");

    const QByteArray previous = contentOf(scratch.filePath(QStringLiteral("log.1")));
    const QByteArray current = contentOf(scratch.filePath(QStringLiteral("log")));
    // ".1" ends within one line of the bound, and neither file ends in part of a line.
    QVERIFY2(previous.size() <= fullDiskLimit && previous.size() > fullDiskLimit - fullDiskLine,
        qPrintable(QString::number(previous.size())));
    QVERIFY(current.size() <= fullDiskLimit);
    QVERIFY(previous.endsWith('\n') && current.endsWith('\n'));
    const QRegularExpression whole(QStringLiteral("^(\\d{6}) x+$"));
    int last = -1;
    int missing = 0;
    // Walks ".1" and then the current file as one sequence. Each line must be exactly 299
    // characters plus a newline, with numbers that rise; the gaps are added up.
    for (const QByteArray& line : (previous + current).split('\n')) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = whole.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch() && line.size() == fullDiskLine - 1, line.constData());
        const int number = match.captured(1).toInt();
        QVERIFY(number > last);
        missing += number - last - 1;
        last = number;
    }
    // The last line written reached the file, so the missing lines can only be ones the full disk
    // refused.
    QCOMPARE(last, written - 1);
    // Only what the full disk refused is missing.
    QCOMPARE(missing, droppedWhileFull);
}

// A crash in the middle of a turn leaves the new file behind; something else may stand at its name.
void TestLogger::turnGetsPastWhatIsAtTheNewName_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("a file left by a turn that a crash cut short") << false;
    QTest::newRow("a directory") << true;
}

void TestLogger::turnGetsPastWhatIsAtTheNewName()
{
    QFETCH(bool, directory);
    if (directory) {
        // mkpath makes the new name a folder with a subfolder, so it cannot simply be removed or
        // replaced.
        QVERIFY(QDir().mkpath(nextPath + QStringLiteral("/kept")));
    } else {
        QFile leftover(nextPath);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("half a turn\n");
    }
    clockMs = 20000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    int written = 0;
    {
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        // About one and a half files' worth of lines, so the file turns once.
        while (written < int(3 * sizeLimit / 2 / 900))
            writeNumberedLine(written++);
    }
    closeLogFile();

    const QByteArray previous = contentOf(previousPath);
    const QByteArray current = contentOf(logPath);
    QVERIFY2(
        !previous.isEmpty() && previous.size() <= sizeLimit, qPrintable(QString::number(previous.size())));
    QVERIFY2(current.size() <= sizeLimit, qPrintable(QString::number(current.size())));
    QCOMPARE(modeOf(logPath), mode_t(S_IFREG | 0600));
    const QByteArrayList lines = (previous + current).split('\n');
    const QByteArray notice
        = "The log turns without /var/log/norvane/Norvane-service.log.new, something that "
          "is not a regular file is there";
    // The only empty element is the one after the final newline, so no line is cut or empty.
    QCOMPARE(lines.count(QByteArray()), 1);
    // The notice appears only when a folder blocks the new name; a file left behind is got past
    // without one.
    QCOMPARE(int(std::count_if(lines.cbegin(), lines.cend(),
                 [&](const QByteArray& line) { return line.endsWith(notice); })),
        directory ? 1 : 0);
    // With a leftover file, the current file starts with a numbered line above 0. With a folder it
    // may start with the notice instead, so that row is not checked.
    QCOMPARE(numberAt(current.split('\n').constFirst()) > 0 || directory, true);
    QCOMPARE(numberAt(lines[lines.size() - 2]), written - 1);
    if (directory)
        QVERIFY(QFileInfo(nextPath + QStringLiteral("/kept")).isDir());
}

// Lines that differ only in a peer's text fold as one form, per peer; a peer whose lines take all of
// its room in the folder has the rest counted, and the lines of others still fold.
void TestLogger::peerLinesFoldByTheirForm()
{
    clockMs = 22000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // Each peer's 12 lines differ only in the peer text, so they fold as one form per peer: 10
    // written and 2 counted.
    for (quint32 uid : { floodingUid, floodingUid + 1 }) {
        const LogPeerScope peer(uid);
        for (int i = 0; i < 12; ++i)
            connectionLogger.warning()
                << "Invalid command:" << Logger::peerText(QStringLiteral("t%1").arg(i));
    }
    {
        // Texts that no form joins, more than one peer has room for.
        const LogPeerScope peer(floodingUid + 2);
        // 300 distinct lines for a third peer; the case expects 74 to be written and the other 300
        // − 74 = 226 to be counted in one "Left out" summary.
        for (int i = 0; i < 300; ++i)
            daemonLogger.debug() << "Routing configuration failed for" << i;
    }
    // A line outside any peer scope still folds after the third peer has used up its room: 10
    // written, 2 counted.
    for (int i = 0; i < 12; ++i)
        daemonLogger.debug() << "Checking for handshake...";
    // Moving one window ahead makes the next line close every window, so the four summaries come
    // before it.
    clockMs += foldWindowMs;
    daemonLogger.debug() << "Daemon released";
    const QStringList lines = linesOf(readServiceLog());
    closeLogFile();

    QStringList expected;
    for (quint32 uid = 0; uid < 2; ++uid) {
        for (int i = 0; i < 10; ++i)
            expected << QStringLiteral(
                R"(debug Norvane "DaemonLocalServerConnection" "Invalid command: t%1")")
                            .arg(i);
    }
    for (int i = 0; i < 64 + 10; ++i)
        expected << QStringLiteral(R"(debug Norvane "Daemon" "Routing configuration failed for %1")").arg(i);
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral(R"(debug Norvane "Daemon" "Checking for handshake...")");
    QCOMPARE(lines.mid(0, expected.size()), expected);
    // The summaries are everything between the expected lines and the final line.
    const QStringList summaries = lines.mid(expected.size(), lines.size() - expected.size() - 1);
    const QRegularExpression time(QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
    QStringList withoutTimes;
    for (const QString& line : summaries)
        withoutTimes << QString(line).replace(time, QStringLiteral("T"));
    QCOMPARE(withoutTimes,
        (QStringList {
            R"(debug Repeated 2 more times of uid 61001 until T: Norvane "DaemonLocalServerConnection" "Invalid command: …")",
            R"(debug Repeated 2 more times of uid 61002 until T: Norvane "DaemonLocalServerConnection" "Invalid command: …")",
            R"(debug Left out 226 more lines of uid 61003 that found no room to be folded, until T)",
            R"(debug Repeated 2 more times until T: Norvane "Daemon" "Checking for handshake...")" }));
    QCOMPARE(lines.last(), QStringLiteral(R"(debug Norvane "Daemon" "Daemon released")"));
}

// A minute of one client's flood, with all the texts it likes and a change of state every few commands
// (each ends the folding), leaves what was logged before it in the files.
void TestLogger::peerFloodKeepsEarlierLines()
{
    clockMs = 23000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    // A line from before the flood, written straight to the handler, must still be in the files
    // afterwards, as must the root's command below it.
    logMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("polkit refused uid 61002"));
    {
        const LogPeerScope root(0);
        connectionLogger.debug() << "Command received:" << Logger::peerText(QStringLiteral("activate"));
    }
    // The flood's bytes are measured from here.
    const qint64 floodStart = QFileInfo(logPath).size();
    {
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        const LogPeerScope peer(floodingUid);
        constexpr int commands = 200000;
        for (int i = 0; i < commands; ++i) {
            // Spreads 200000 commands over just under one window: for i = 199999, 60000 × 199999 /
            // 200000 = 59999 ms after the start.
            clockMs = 23000000 + foldWindowMs * i / commands;
            // 300 different texts, so folding alone cannot hold the flood down.
            const QString type = QStringLiteral("type%1").arg(i % 300);
            connectionLogger.debug() << "Command received:" << Logger::peerText(type);
            connectionLogger.warning() << "Invalid command:" << Logger::peerText(type);
            // Every 20th command closes the windows and logs other lines, so folding starts over
            // again and again.
            if (i % 20 == 0) {
                endRepeatWindows();
                connectionLogger.debug()
                    << "Command received:" << Logger::peerText(QStringLiteral("deactivate"));
                daemonLogger.debug() << "Deleting routes for" << i;
            }
        }
    }
    // The flood may take about 1 MiB of the file, 1048576 bytes plus 4096 at most.
    const qint64 flood = QFileInfo(logPath).size() - floodStart;
    clockMs = 23000000 + foldWindowMs;
    daemonLogger.debug() << "Daemon released";
    const QString log = QString::fromUtf8(contentOf(previousPath) + contentOf(logPath));
    closeLogFile();

    // The flood did not turn the file, so the earlier lines are still in the current file.
    QVERIFY2(!QFile::exists(previousPath), "the flood turned the log");
    QVERIFY2(flood <= 1024 * 1024 + 4096, qPrintable(QString::number(flood)));
    QVERIFY(log.contains(QStringLiteral("warning polkit refused uid 61002\n")));
    QVERIFY(log.contains(
        QStringLiteral(R"(Norvane "DaemonLocalServerConnection" "Command received: activate")")));
    // The warning counts the left-out lines of the flooding uid and names the 1024 KiB per minute
    // bound.
    const QRegularExpression leftOut(QStringLiteral(
        R"(warning Left out \d+ lines of uid 61001 until [^:]+:\d\d:\d\d: they took more than 1024 KiB of the log within a minute\n)"));
    QVERIFY2(leftOut.match(log).hasMatch(), qPrintable(log.right(2000)));
    // A line written after the minute is still written.
    QVERIFY(log.endsWith(QStringLiteral(R"(debug Norvane "Daemon" "Daemon released")"
                                        "\n")));
}

// The application's end writes what the windows still hold, though nothing closes the log.
void TestLogger::openWindowsAreSummedUpAtExit()
{
    QProcess child;
    // The child writes to the same log paths; only its standard output is thrown away.
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--fold-then-exit") });
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines = linesOf(QString::fromUtf8(contentOf(logPath)));
    // The child never calls closeLogFile, yet the summary for the last 2 lines is there, written
    // when the application ended.
    QCOMPARE(lines.size(), 11);
    QVERIFY2(lines.last().startsWith(QStringLiteral("debug Repeated 2 more times until ")),
        qPrintable(lines.last()));
}

void TestLogger::stateChangeEndsTheWindows()
{
    clockMs = 21000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    for (int i = 0; i < 12; ++i)
        daemonLogger.debug() << "Checking for handshake...";
    // 12 lines give 10 written lines before the windows end.
    const int before = linesOf(readServiceLog()).size();
    // Ending the windows writes the summary for the 2 lines that were counted.
    endRepeatWindows();
    daemonLogger.debug() << "Command received: activate";
    // The handshake text starts a new window, so all 3 lines are written: 10 + 1 + 1 + 3 = 15.
    for (int i = 0; i < 3; ++i)
        daemonLogger.debug() << "Checking for handshake...";
    const QStringList lines = linesOf(readServiceLog());
    closeLogFile();

    QCOMPARE(before, 10);
    QCOMPARE(lines.size(), 15);
    QVERIFY2(
        lines[10].startsWith(QStringLiteral("debug Repeated 2 more times until ")), qPrintable(lines[10]));
    QVERIFY(lines[10].endsWith(QStringLiteral(R"(: Norvane "Daemon" "Checking for handshake...")")));
    QCOMPARE(lines[11], QStringLiteral(R"(debug Norvane "Daemon" "Command received: activate")"));
    for (int i = 12; i < 15; ++i)
        QCOMPARE(lines[i], QStringLiteral(R"(debug Norvane "Daemon" "Checking for handshake...")"));
}

void TestLogger::longLinesAreCut_data()
{
    QTest::addColumn<QString>("text");
    // The message as it would be without a bound, and the length the mark must tell; 0: kept whole.
    QTest::addColumn<QByteArray>("whole");
    QTest::addColumn<int>("bytesInAll");

    // The head is 18 bytes, and so is the 18 in each byte count below; the 1 is the closing quote.
    const QByteArray head = R"(Norvane "Daemon" ")";
    const QString escaped(524288, QChar(0x80));
    // Each U+0080 is escaped to 6 bytes: 18 + 6 × 524288 + 1 = 3145747.
    QTest::newRow("half a million of a character written escaped")
        << escaped << head + QByteArray("\\u0080").repeated(524288) + '"' << 18 + 6 * 524288 + 1;
    const QString accented(3000, QChar(0xe9));
    // Each é is 2 bytes in UTF-8: 18 + 6000 + 1 = 6019.
    QTest::newRow("two-byte characters, none split")
        << accented << head + accented.toUtf8() + '"' << 18 + 2 * 3000 + 1;
    const QString faces = QString::fromUtf8("\xf0\x9f\x98\x80").repeated(2000);
    // Each character takes 4 bytes in UTF-8 and a surrogate pair in QString: 18 + 8000 + 1 = 8019.
    QTest::newRow("characters outside the basic plane, no pair split")
        << faces << head + faces.toUtf8() + '"' << 18 + 4 * 2000 + 1;
    // 18 + 4077 + 1 = 4096 bytes, exactly the bound, so the line is kept whole.
    const QString fits(4096 - 19, QLatin1Char('a'));
    QTest::newRow("exactly the bound, kept whole") << fits << head + fits.toUtf8() + '"' << 0;
    // 18 + 4078 + 1 = 4097 bytes, one over the bound, so the mark must say 4097.
    const QString over(4096 - 18, QLatin1Char('a'));
    QTest::newRow("one byte over the bound") << over << head + over.toUtf8() + '"' << 4097;
}

void TestLogger::longLinesAreCut()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, whole);
    QFETCH(int, bytesInAll);
    clockMs = 25000000;
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    {
        // The line goes to standard output too; at 3 MB that would flood the test output.
        const Redirected quiet(STDOUT_FILENO, QStringLiteral("/dev/null"));
        daemonLogger.debug() << text;
    }
    const QByteArray log = contentOf(logPath);
    closeLogFile();

    QVERIFY(log.endsWith('\n'));
    QCOMPARE(log.count('\n'), 1);
    // Skips the 20 characters of date and time and the 6 of "debug ", and drops the newline.
    const QByteArray message = log.mid(26).chopped(1);
    QVERIFY2(log.mid(20, 6) == "debug ", log.left(40).constData());
    if (bytesInAll == 0) {
        QCOMPARE(message, whole);
        return;
    }
    // The mark gives the length the message would have had without the bound.
    const QByteArray mark = " [cut, " + QByteArray::number(bytesInAll) + " bytes in all]";
    QVERIFY2(message.endsWith(mark), message.right(60).constData());
    // The message, mark included, stays within the 4096-byte bound and is cut less than 64 bytes
    // before it.
    QVERIFY(message.size() <= 4096);
    QVERIFY(message.size() > 4096 - 64);
    const QByteArray kept = message.chopped(mark.size());
    // What is kept is the start of the full message, unchanged.
    QVERIFY(whole.startsWith(kept));
    // Cut at a character: the kept part is whole UTF-8.
    QCOMPARE(QString::fromUtf8(kept).toUtf8(), kept);
    // Decoding and encoding again gives the same bytes only if no character was split, and a split
    // would also show as a replacement character.
    QVERIFY(!QString::fromUtf8(kept).contains(QChar::ReplacementCharacter));
}

// The connection owns what the logger cannot see for itself: whose command a line belongs to, and when
// the network is about to change.
void TestLogger::serviceSumsUpAUsersLinesBeforeAChangeOfState()
{
    const QString socketPath = QStringLiteral("/run/norvane/daemon.sock");
    // A socket left by an earlier run is removed first.
    QFile::remove(socketPath);
    QProcess service;
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    service.start(QStringLiteral(NORVANE_DAEMON_PATH), QStringList());
    QVERIFY(service.waitForStarted(20000));
    QLocalSocket client;
    // Tries to connect at each poll and stops early if the service has exited; the state check
    // then fails with the message.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (service.state() != QProcess::Running)
                         return true;
                     client.connectToServer(socketPath);
                     return client.waitForConnected(1000);
                 },
                 20000)
            && client.state() == QLocalSocket::ConnectedState,
        "the service did not open its control socket");
    QList<QByteArray> replies;
    // Collects whole reply lines until there are at least count of them or the socket drops; it
    // returns true only when count was reached.
    const auto waitForReplies = [&](int count) {
        return QTest::qWaitFor(
                   [&] {
                       while (client.canReadLine())
                           replies << client.readLine().trimmed();
                       return replies.size() >= count || client.state() != QLocalSocket::ConnectedState;
                   },
                   20000)
            && replies.size() >= count;
    };
    // Twelve status commands in one write: the connection logs 10 of them and counts the other 2.
    client.write(QByteArray("{\"type\":\"status\"}\n").repeated(12));
    QVERIFY(waitForReplies(12));
    client.write("{\"type\":\"deactivate\"}\n");
    QVERIFY(waitForReplies(13));
    // The reply to deactivate is the last one read.
    QCOMPARE(replies.last(), QByteArray(R"({"type":"disconnected"})"));
    client.disconnectFromServer();
    ::kill(pid_t(service.processId()), SIGTERM);
    // SIGTERM lets the service end normally, which writes what its windows still hold; the exit
    // code must be 0.
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 0);

    const QStringList lines = linesOf(QString::fromUtf8(contentOf(logPath)));
    const QString received
        = QStringLiteral(R"(debug Norvane "DaemonLocalServerConnection" "Command received: %1")");
    // Exactly 10 of the status commands were logged.
    QCOMPARE(lines.count(received.arg(QStringLiteral("status"))), 10);
    const qsizetype deactivate = lines.indexOf(received.arg(QStringLiteral("deactivate")));
    const QRegularExpression summary(QStringLiteral(
        R"(^debug Repeated 2 more times of uid 0 until [^:]+:\d\d:\d\d: Norvane "DaemonLocalServerConnection" "Command received: …"$)"));
    // The summary of the 2 folded commands, attributed to uid 0, must come before the deactivate
    // line. The windows are closed before the change of state is logged.
    const qsizetype summed = lines.indexOf(summary);
    QVERIFY2(summed >= 0 && deactivate > summed, qPrintable(lines.join(QLatin1Char('\n'))));
}

int main(int argc, char** argv)
{
    // Before any thread exists: the new mount namespace is the whole process's.
    if (argc == 3 && std::strcmp(argv[1], "--full-disk") == 0)
        return writeOnAFullDisk(QFile::decodeName(argv[2]));
    // Logs 12 equal lines and returns without closeLogFile; openWindowsAreSummedUpAtExit checks
    // what the application's end wrote.
    if (argc == 2 && std::strcmp(argv[1], "--fold-then-exit") == 0) {
        // Inside the sandbox of the test that started it; the log is opened as the daemon opens it.
        QCoreApplication app(argc, argv);
        // Exit code 1 tells the parent case that the log did not open.
        if (!openLogFile(true))
            return 1;
        clearLogFile(true);
        for (int i = 0; i < 12; ++i)
            daemonLogger.debug() << "Checking for handshake...";
        return 0;
    }
    // Without a helper flag, the program runs the test object with the command line as Qt Test
    // reads it.
    QCoreApplication app(argc, argv);
    TestLogger test;
    // Records this source file's folder, which Qt Test uses to find test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logger.moc"
