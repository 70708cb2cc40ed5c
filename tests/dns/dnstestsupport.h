#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantList>

// Keeps every line of the DNS module's logger, so that tests can look for a message.
namespace DnsLog {
void install();
void clear();
QStringList lines();
bool has(const QString& text);
int count(const QString& text);
// The delays, in seconds, of every "Restoring the DNS again in" line so far.
QList<int> retryDelays();
} // namespace DnsLog

class DnsUtils;
class QHostAddress;
// updateResolvers, and the end of the hand-over when it is left under way: the result it ends with.
bool handOver(DnsUtils& dns, const QString& ifname, const QList<QHostAddress>& servers);

QByteArray readFile(const QString& path);
// Puts a new file at the path, as an administrator's editor or `mv` does.
void writeFile(const QString& path, const QByteArray& content);
// Puts a new file at the path by a rename, as `sed -i` and most editors do: unlike a removal and a
// new file, it never gets the old file's inode number again.
void replaceByRename(const QString& path, const QByteArray& content);
// Rewrites the file itself, through links: what a cut write of the service leaves.
void rewriteInPlace(const QString& path, const QByteArray& content);
QJsonObject readState();
bool runCommand(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);
int interfaceIndexOf(const QString& name);
bool makeTun(const QString& name);
bool makeVethPair(const QString& first, const QString& second);
// What busctl shows for a property, e.g. `a{sv} 0`.
QString busProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name);

// A python-dbusmock process on the sandbox's system bus.
class MockService {
public:
    MockService(const QString& busName, const QString& templateFile);
    ~MockService();

    bool start(const QJsonObject& parameters = QJsonObject());
    void stop();
    void pause();
    void resume();
    bool isRunning() const { return process.state() == QProcess::Running; }

    // Calls a method of org.freedesktop.DBus.Mock on the main object; false on an error reply.
    bool control(const QString& method, const QVariantList& arguments = QVariantList());
    QStringList recorded();

private:
    QString busName;
    QString templatePath;
    QString mainPath;
    QProcess process;
};

// The sandbox's helper that hands the DNS over and then waits to be killed.
class HandOverProcess {
public:
    bool start(const QString& ifname, const QStringList& servers);
    // The helper's report: "handed over" or "hand-over failed"; empty when it died first. With
    // `killAtWrite` n it dies as it is about to write /etc/resolv.conf for the nth time.
    QByteArray handOver(const QString& ifname, const QStringList& servers, int killAtWrite = 0);
    // The same, killed before its nth open or write of any file, also in the give-back that follows.
    QByteArray handOverKilledAtStep(const QString& ifname, const QStringList& servers, int step);
    // The same with every write cut at `bytes` from the nth write of /etc/resolv.conf on.
    QByteArray handOverWithWritesCut(
        const QString& ifname, const QStringList& servers, int fromWrite, qint64 bytes);
    // "given back", or empty when it died first.
    QByteArray giveBack();
    // A second connect in the same process: the report of handOver.
    QByteArray handOverAgain();
    void kill();

private:
    QByteArray run(const QStringList& arguments);
    QByteArray reply();

    QProcess process;
};

// The start-up give-back in a process of its own, so that a test can bound it: false when it does not
// end within 20 s. Its log lines go to `log`.
bool restoreLeftoversInAChild(QString* log);

// Makes the state directory read-only or full for its lifetime (the sandbox's tmpfs, remounted).
class LockedStateDir {
public:
    enum Kind { ReadOnly, Full };
    explicit LockedStateDir(Kind kind);
    ~LockedStateDir();
    bool isLocked() const { return locked; }

private:
    Kind kind;
    bool locked = false;
};

// Puts a process-wide file size limit in place for its lifetime: writes beyond it fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();

private:
    qint64 previous;
};
