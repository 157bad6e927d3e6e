#pragma once

// Every file the program writes (stores, exports, CSV, saved values) is replaced as a whole: the
// new content goes to a temporary file beside the target, each write, the sync to disk and the
// close are checked, and only then is it renamed over the target. A full disk or any other failure
// leaves the old file as it was and says so in German. A symbolic link in the target's place is
// replaced by the file, never written through.
//
// QSaveFile is not enough: it buffers, so write() reports success on a full disk, and commit()
// ignores the failed flush and renames the short file over the target. It also follows links.

#include "utils/error.h"

#include <QByteArrayView>
#include <QString>

class FileWriteError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

class AtomicFile {
public:
    enum class Access {
        Private, // 0600: the per-user stores
        Shared,  // a replaced file keeps its mode; a new one gets 0666 less the umask
    };

    // Creates the temporary file in the target's directory. Throws FileWriteError.
    AtomicFile(const QString& path, Access access);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes all of `data`. Throws FileWriteError.
    void write(QByteArrayView data);
    // Syncs, closes and renames over the target. Throws FileWriteError; then the target is
    // untouched and the temporary file gone.
    void commit();

    QString path() const { return m_path; }

private:
    [[noreturn]] void _fail(int error);

    QString m_path;
    QString m_temp_path;
    int m_fd = -1;
    bool m_target_existed = false;
};

// The whole file at once (see AtomicFile). Throws FileWriteError.
void write_file_atomically(const QString& path, QByteArrayView data, AtomicFile::Access access);

// A temporary file without a name in the system's temporary directory, open for reading and
// writing (0600, closed on exec): nothing of it stays on disk however the program ends, so it may
// spool data that holds secrets. Returns the descriptor, owned by the caller. Throws
// FileWriteError.
int open_anonymous_temp_file();

// Writes all of `data` to the descriptor (retrying short writes). Returns 0 or the errno value.
int write_fully(int fd, QByteArrayView data);

// A German description of an errno value, for file errors shown to the user.
QString file_error_text(int error);
