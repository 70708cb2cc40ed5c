/*
 * Tests runTool, runToolChecked, findTool and parseHostAddress against small shell scripts that
 * initTestCase writes into a fresh tool root, split into two folders that the runner searches in
 * order. Table-driven rows check the result's ok flag, exit code and output for success, failure,
 * stderr-only output, merged channels, stdin input, argument passing, death by a signal and a
 * missing tool. Other tests cover the timeout, the child's environment, the descriptors a child
 * inherits, lookup order and failure logging. initTestCase must run first, because every tool name
 * the tests use resolves to a file it created.
 */
#include "runtime/toolrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The runner under test searches exactly these two folders, in this order.
static const QString firstDir = QStringLiteral(NORVANE_TEST_TOOL_ROOT "/first/");
static const QString secondDir = QStringLiteral(NORVANE_TEST_TOOL_ROOT "/second/");

namespace {
// Filled by captureHandler only while checkedRunLogsFailure has it installed.
QStringList captured;
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

// Writes a script with a shebang; with executable false the file gets only owner read and write,
// so the runner's search must skip it.
void writeScript(const QString& path, const QByteArray& body, bool executable = true)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    // QVERIFY inside a void helper returns only from the helper, though the failure is still
    // recorded against the running test.
    QVERIFY(file.setPermissions(permissions));
}
// What /proc shows a descriptor as: a path, or "socket:[inode]", "pipe:[inode]".
QString descriptorTarget(int fd)
{
    char target[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    // readlink does not append a terminator, so the returned length bounds the text; an error (-1)
    // or an empty link yields an empty string.
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    return length > 0 ? QString::fromUtf8(target, length) : QString();
}
} // namespace

class TestToolRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void runs_data();
    void runs();
    void neverEndingToolIsKilled();
    void environmentHoldsOnlyLocaleAndPath();
    void toolGetsNothingButItsChannels();
    void searchOrder_data();
    void searchOrder();
    void checkedRunLogsFailure();
    void parseHostAddress_data();
    void parseHostAddress();
};

void TestToolRunner::initTestCase()
{
    // Removes leftovers from earlier runs; QFile::link fails when the link already exists.
    QDir(QStringLiteral(NORVANE_TEST_TOOL_ROOT)).removeRecursively();
    QVERIFY(QDir().mkpath(firstDir));
    QVERIFY(QDir().mkpath(secondDir));
    writeScript(firstDir + "succeed", "echo '  done  '");
    writeScript(firstDir + "exit2", "echo refused; exit 2");
    writeScript(firstDir + "stderronly", "echo 'only on stderr' >&2; exit 1");
    writeScript(firstDir + "merged", "echo out; echo err >&2");
    writeScript(firstDir + "echoinput", "cat");
    writeScript(firstDir + "argv", "for a in \"$@\"; do echo \"[$a]\"; done");
    // The script kills itself with SIGKILL, so the run ends by a signal and has no normal exit
    // code.
    writeScript(firstDir + "crash", "kill -KILL $$");
    // exec makes sleep the tool's own process instead of a child of the shell.
    writeScript(firstDir + "sleeper", "exec sleep 600");
    // A symbolic link, so that searchOrder can check that findTool returns the resolved target.
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/env"), firstDir + "env"));
    writeScript(
        firstDir + "descriptors", "exec find /proc/self/fd/ -mindepth 1 -maxdepth 1 -printf '%f %l\\n'");

    // Same-named scripts in both folders, plus a directory and a non-executable file in the first,
    // drive the searchOrder rows.
    writeScript(firstDir + "both", "echo first");
    writeScript(secondDir + "both", "echo second");
    QVERIFY(QDir().mkpath(firstDir + "isdir"));
    writeScript(secondDir + "isdir", "echo second");
    writeScript(firstDir + "notexec", "echo first", false);
    writeScript(secondDir + "notexec", "echo second");
}

void TestToolRunner::runs_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");

    // The script prints "  done  ", so this row shows that surrounding blanks are trimmed.
    QTest::newRow("success, output trimmed")
        << "succeed" << QStringList() << QByteArray() << true << 0 << QByteArray("done");
    QTest::newRow("exit code 2") << "exit2" << QStringList() << QByteArray() << false << 2
                                 << QByteArray("refused");
    QTest::newRow("only stderr") << "stderronly" << QStringList() << QByteArray() << false << 1
                                 << QByteArray("only on stderr");
    QTest::newRow("both channels merged")
        << "merged" << QStringList() << QByteArray() << true << 0 << QByteArray("out\nerr");
    QTest::newRow("input reaches stdin") << "echoinput" << QStringList() << QByteArray("table inet x\n")
                                         << true << 0 << QByteArray("table inet x");
    QTest::newRow("empty input is end of input")
        << "echoinput" << QStringList() << QByteArray() << true << 0 << QByteArray();
    QTest::newRow("arguments are not split or expanded")
        << "argv" << QStringList { "a b", "$HOME", ";ls" } << QByteArray() << true << 0
        << QByteArray("[a b]\n[$HOME]\n[;ls]");
    QTest::newRow("killed by a signal")
        << "crash" << QStringList() << QByteArray() << false << -2 << QByteArray();
    QTest::newRow("missing tool") << "nosuchtool" << QStringList { "x" } << QByteArray() << false << -1
                                  << QByteArray("nosuchtool is not installed");
}

void TestToolRunner::runs()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);

    // An empty input must still close stdin; otherwise the cat in echoinput would never end.
    const ToolResult result = runTool(tool, arguments, input);
    QCOMPARE(result.ok, ok);
    if (exitCode != -2) // a signal leaves no exit code worth comparing
        QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.output, output);
}

void TestToolRunner::neverEndingToolIsKilled()
{
    QElapsedTimer elapsed;
    elapsed.start();
    const ToolResult result = runTool(QStringLiteral("sleeper"), {});
    const qint64 tookMs = elapsed.elapsed();
    QCOMPARE(result.ok, false);
    QCOMPARE(result.exitCode, -1);
    QCOMPARE(result.output, QByteArray("timed out"));
    // The run holds the event loop: 5000 ms for the end, then the kill. The upper bound leaves
    // room for a loaded machine and still catches a wait that is several times longer.
    QVERIFY2(tookMs >= 4900, qPrintable(QString::number(tookMs)));
    QVERIFY2(tookMs < 15000, qPrintable(QString::number(tookMs)));
}

void TestToolRunner::environmentHoldsOnlyLocaleAndPath()
{
    // Set in the test's own environment, so its absence in the child shows that the environment is
    // replaced, not inherited.
    qputenv("NORVANE_SECRET_OF_THE_SERVICE", "leak");
    const ToolResult result = runTool(QStringLiteral("env"), {});
    QVERIFY(result.ok);
    QStringList lines = QString::fromUtf8(result.output).split(QLatin1Char('\n'));
    lines.sort();
    // Trimmed output has no trailing newline, so the split gives exactly these two lines; sorting
    // removes any dependence on order.
    QCOMPARE(lines, (QStringList { "LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin" }));
}

// Descriptors that a library leaves open without close-on-exec (a transfer's connection and its
// socket pair) are the service's, not the tool's.
void TestToolRunner::toolGetsNothingButItsChannels()
{
    int pair[2];
    // None of these five descriptors is opened with close-on-exec, so only the runner can keep
    // them from the tool.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    const int file = ::open(QFile::encodeName(firstDir + "succeed").constData(), O_RDONLY);
    QVERIFY(file >= 0);
    QSet<QString> leaked;
    for (int fd : { pair[0], pair[1], pipeEnds[0], pipeEnds[1], file })
        leaked << descriptorTarget(fd);

    const ToolResult result = runTool(QStringLiteral("descriptors"), {});
    // Closed before the checks so that a failing check does not leave them open.
    for (int fd : { pair[0], pair[1], pipeEnds[0], pipeEnds[1], file })
        ::close(fd);
    QVERIFY2(result.ok, result.output.constData());
    QSet<int> numbers;
    for (const QByteArray& line : result.output.split('\n')) {
        const qsizetype blank = line.indexOf(' ');
        // The number before the first blank is collected so that the three standard descriptors
        // can be required afterwards.
        numbers << line.left(blank).toInt();
        // No descriptor in the tool may refer to any of the five targets recorded above.
        QVERIFY2(!leaked.contains(QString::fromUtf8(line.mid(blank + 1))), line.constData());
    }
    QVERIFY(numbers.contains(0) && numbers.contains(1) && numbers.contains(2));
}

void TestToolRunner::searchOrder_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("first folder wins") << "both" << firstDir + "both" << QByteArray("first");
    QTest::newRow("a folder of that name is passed over")
        << "isdir" << secondDir + "isdir" << QByteArray("second");
    QTest::newRow("a file that cannot run is passed over")
        << "notexec" << secondDir + "notexec" << QByteArray("second");
    QTest::newRow("symbolic link resolved")
        << "env" << QFileInfo("/usr/bin/env").canonicalFilePath() << QByteArray();
    // An absent tool gives an empty path.
    QTest::newRow("not found") << "absent" << QString() << QByteArray();
}

void TestToolRunner::searchOrder()
{
    QFETCH(QString, tool);
    QFETCH(QString, path);
    QFETCH(QByteArray, output);
    QCOMPARE(findTool(tool), path);
    // Rows with empty expected output check only the path found.
    if (!output.isEmpty())
        QCOMPARE(runTool(tool, {}).output, output);
}

void TestToolRunner::checkedRunLogsFailure()
{
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    const bool failed
        = runToolChecked(QStringLiteral("exit2"), { QStringLiteral("link"), QStringLiteral("del") });
    const bool succeeded = runToolChecked(QStringLiteral("succeed"), {});
    const bool missing
        = runToolChecked(QStringLiteral("nosuchtool"), { QStringLiteral("-f"), QStringLiteral("-") });
    qInstallMessageHandler(previous);
    QVERIFY(!failed);
    QVERIFY(succeeded);
    QVERIFY(!missing);
    // The line joins the tool, its arguments and the trimmed output; the successful run adds
    // nothing.
    QCOMPARE(captured,
        (QStringList { R"(Norvane "LinuxTools" "exit2 link del failed: refused")",
            R"(Norvane "LinuxTools" "nosuchtool -f - failed: nosuchtool is not installed")" }));
}

void TestToolRunner::parseHostAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");

    QTest::newRow("v4 with prefix") << "10.0.0.2/32"
                                    << "10.0.0.2";
    // Blanks around the address are trimmed and only the text before the first '/' is parsed.
    QTest::newRow("v6 with blanks and prefix") << "  fd00::1  /64"
                                               << "fd00::1";
    QTest::newRow("prefix not examined") << "10.0.0.2/abc"
                                         << "10.0.0.2";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("host name") << "example.com"
                               << "";
    // A zone suffix makes the text unparsable, but after a '/' it is discarded with the prefix.
    QTest::newRow("zone") << "fe80::1%eth0"
                          << "";
    QTest::newRow("zone behind the prefix is not looked at") << "fe80::1/64%eth0"
                                                             << "fe80::1";
    QTest::newRow("not an address") << "10.0.0.256"
                                    << "";
}

void TestToolRunner::parseHostAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    const QHostAddress parsed = ::parseHostAddress(text);
    // An empty expected address stands for a null result.
    QCOMPARE(parsed.isNull(), address.isEmpty());
    if (!address.isEmpty())
        QCOMPARE(parsed, QHostAddress(address));
}

QTEST_GUILESS_MAIN(TestToolRunner)
#include "tst_toolrunner.moc"
