/*
 * Runs system tools by absolute path, found only in a fixed list of directories, with a minimal
 * environment and bounded waits, and gathers their merged output into a ToolResult. runToolChecked
 * wraps runTool and logs a warning on failure. parseHostAddress turns an address from
 * configuration text into a QHostAddress and refuses any scoped address.
 */
#include "runtime/toolrunner.h"

#include "runtime/childprocess.h"
#include "runtime/logger.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

// Tests build this file with their own directories; the service always searches the system ones.
#ifndef NORVANE_TOOL_DIRS
#define NORVANE_TOOL_DIRS "/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"
#endif

namespace {
Logger logger(QStringLiteral("LinuxTools"));

constexpr int startTimeoutMs = 5000;
constexpr int finishTimeoutMs = 5000;
constexpr int killTimeoutMs = 5000;

const char* const toolDirs[] = { NORVANE_TOOL_DIRS };

// Starts from an empty environment, so none of the service's own variables reaches the tool;
// LC_ALL=C keeps its messages and number formats untranslated.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    return env;
}
} // namespace

// Directories are tried in the order listed, so /usr/sbin wins over /bin when both hold the tool;
// the canonical path resolves symlinks.
QString findTool(const QString& name)
{
    for (const char* dir : toolDirs) {
        const QFileInfo candidate(QString::fromLatin1(dir) + name);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.canonicalFilePath();
    }
    return QString();
}

// On every failure ok stays false and exitCode stays -1, and output carries the reason instead of
// the tool's text.
ToolResult runTool(const QString& name, const QStringList& arguments, const QByteArray& input)
{
    ToolResult result;
    const QString path = findTool(name);
    if (path.isEmpty()) {
        result.output = QStringLiteral("%1 is not installed").arg(name).toUtf8();
        return result;
    }

    QProcess process;
    // stderr is merged into stdout, so the tool's error messages land in output as well.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(toolEnvironment());
    confineChildProcess(process);
    process.start(path, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(startTimeoutMs)) {
        result.output = process.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closing stdin even when there is no input lets a tool that reads it see end of file instead
    // of waiting out the timeout.
    process.closeWriteChannel();

    // At worst the call blocks for about 15 seconds: 5 to start, 5 to finish and 5 after the kill.
    if (!process.waitForFinished(finishTimeoutMs)) {
        process.kill();
        process.waitForFinished(killTimeoutMs);
        result.output = QByteArrayLiteral("timed out");
        return result;
    }
    result.exitCode = process.exitCode();
    result.output = process.readAll().trimmed();
    // A crashed tool fails whatever exitCode holds.
    result.ok = process.exitStatus() == QProcess::NormalExit && result.exitCode == 0;
    return result;
}

bool runToolChecked(const QString& name, const QStringList& arguments, const QByteArray& input)
{
    const ToolResult result = runTool(name, arguments, input);
    if (!result.ok) {
        logger.warning() << name << arguments.join(QLatin1Char(' '))
                         << "failed:" << QString::fromUtf8(result.output);
    }
    return result.ok;
}

QHostAddress parseHostAddress(const QString& text)
{
    // Keeps what comes before the first slash, trimmed: " fd00::1 /64" gives "fd00::1".
    const QString part = text.section(QLatin1Char('/'), 0, 0).trimmed();
    // A '%' marks a zone such as fe80::1%eth0, which is refused before parsing.
    if (part.contains(QLatin1Char('%')))
        return QHostAddress();
    QHostAddress address;
    if (!address.setAddress(part))
        return QHostAddress();
    const auto protocol = address.protocol();
    // Only plain IPv4 and IPv6 results are kept.
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        return QHostAddress();
    if (!address.scopeId().isEmpty())
        return QHostAddress();
    return address;
}
