#pragma once

#include <QByteArray>
#include <QString>

#ifdef NORVANE_DNS_TEST_SEAMS
#include <functional>
#endif

// The DNS module's files are opened without blocking, so that a FIFO cannot stall the service, and
// only regular files are read or written. The service's own files are not followed through links;
// /etc/resolv.conf is, because systems link it on purpose.
enum class FileRead { Read, Missing, Failed };
enum class Links { Follow, Refuse };

// Which file a descriptor holds; invalid when it holds none.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    unsigned mode = 0;
    bool isValid() const { return inode != 0; }
    bool isSameFile(const FileIdentity& other) const
    {
        return isValid() && device == other.device && inode == other.inode;
    }
};

// A file longer than maxSize is an error; Failed has been logged, Missing has not.
FileRead readRegularFile(const QString& path, Links links, qint64 maxSize, QByteArray& content);
// The first bytes only, empty when the file cannot be read.
QByteArray readRegularFileHead(const QString& path, qint64 size);
// Atomic; refuses a link or anything else that is not a regular file at the path. False with the
// cause in `cause`. A `mode` other than 0 is the file's mode from its first byte on.
bool saveRegularFile(const QString& path, const QByteArray& content, QString& cause, unsigned mode = 0);
// Truncates and rewrites the file itself, through links, so that it keeps its inode and mode.
bool rewriteRegularFile(const QString& path, const QByteArray& content, QString& cause);

// A regular file opened once: what is checked of it, read from it and written to it is the same
// file, whatever another process does to its path meanwhile.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // For reading and writing, or for reading only where the file refuses writes (a read-only mount):
    // a write then fails with that refusal. Missing: no file, or a link that leads nowhere.
    FileRead open(const QString& path, Links links, QString& cause);
    // A new file at the path itself, never through a link, with mode 0644 whatever the umask:
    // resolv.conf is read by every user's resolver.
    bool create(const QString& path, QString& cause);
    void close();

    bool isWritable() const { return writeRefusal.isEmpty(); }
    QString refusal() const { return writeRefusal; }
    FileIdentity identity() const;
    // False once the file has been removed or replaced at its path.
    bool isLinked() const;
    // The path the system knows the file by now, empty when it has none or cannot tell.
    QString path() const;

    // A file longer than maxSize is an error.
    bool read(qint64 maxSize, QByteArray& content, QString& cause) const;
    bool rewrite(const QByteArray& content, QString& cause);
    // Unlinks the file, only while its path still leads to it.
    bool remove(QString& cause);

private:
    int fd = -1;
    QByteArray openedAs;
    QString writeRefusal;
};

// The content in place of whatever is at `path`, a link among them: made as `staged` (in the same
// folder) and renamed over it. `made` gets the new file.
bool replaceWithNewFile(const QString& path, const QString& staged, const QByteArray& content,
    FileIdentity& made, QString& cause);
// A link to `target` in place of whatever is at `path`, the same way.
bool replaceWithLink(const QString& path, const QString& staged, const QByteArray& target, QString& cause);
// What a swap killed before its rename leaves at `staged`; anything but a folder goes.
void removeStaged(const QString& staged);
// The raw text of a link, empty when the path is none.
QByteArray linkText(const QString& path);

#ifdef NORVANE_DNS_TEST_SEAMS
// Test builds only: runs between the check of a path and its open (with the open's flags), where
// another process may swap the file or kill this one.
extern std::function<void(const QByteArray& path, int flags)> beforeOpenForTests;
// Test builds only: runs before a write replaces what a file holds, or a rename replaces the file at
// a path (the path it was opened by, or the one renamed over).
extern std::function<void(const QByteArray& path)> beforeWriteForTests;
#endif
