/*
 * Fetches a package and then its signature with https_fetch on a worker thread and reports the
 * outcome by signals. The constructor makes the target directory on the creating thread, and run()
 * checks the file name, the address and that directory before it sends anything. A package that
 * cannot be fetched or stored ends the run with error(), a failed signature fetch is only recorded
 * for signature_error(), and a cancelled fetch ends the run silently. The directory is deleted on
 * failure and cancel and stays for the receiver of finished(path) on success.
 */
#include "updater/download_thread.h"

#include "config.h"
#include "updater/https_fetch.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

namespace {
Q_LOGGING_CATEGORY(lc_download_thread, "updater.download")

const QByteArray USER_AGENT = QStringLiteral("Quorvia/%1").arg(APP_VERSION).toUtf8();

} // namespace

UpdateDownloadThread::UpdateDownloadThread(const QString& url, const QString& file_name, QObject* parent)
    : QThread(parent), m_url(url), m_file_name(file_name) {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quorvia_update_XXXXXX"));
    if (!dir.isValid()) {
        m_setup_error =
            QStringLiteral("Temporäres Verzeichnis kann nicht angelegt werden: %1").arg(dir.errorString());
        return;
    }
    // The directory must outlive this local object: run() fills it later and deletes it itself on
    // failure or cancel.
    dir.setAutoRemove(false);
    m_download_dir = dir.path();
}

QString UpdateDownloadThread::signature_error() const {
    QMutexLocker lock(&m_mutex);
    return m_signature_error;
}

// Refuses ".." anywhere in the name, not only as a path step, so "a..b.deb" fails too.
bool UpdateDownloadThread::is_safe_file_name(const QString& name) {
    if (name.isEmpty() || name == QStringLiteral(".") || name.contains(QStringLiteral("..")) ||
        name.contains(u'/') || name.contains(u'\\'))
        return false;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

void UpdateDownloadThread::run() {
    QString failure;
    auto fail = [&](const QString& message) {
        qCCritical(lc_download_thread).noquote() << QStringLiteral("Download-Fehler: %1").arg(message);
        // An empty path would make QDir stand for the current directory, which must not be
        // deleted.
        if (!m_download_dir.isEmpty())
            QDir(m_download_dir).removeRecursively();
        emit error(QStringLiteral("Download fehlgeschlagen: %1").arg(message));
    };
    if (!is_safe_file_name(m_file_name))
        return fail(QStringLiteral("Ungültiger Dateiname: %1").arg(m_file_name));
    if (!is_https_url(QUrl(m_url)))
        return fail(QStringLiteral("Nur HTTPS-Adressen sind erlaubt: %1").arg(m_url));
    if (!m_setup_error.isEmpty())
        return fail(m_setup_error);
    const QString path = QDir(m_download_dir).filePath(m_file_name);
    emit progress(0, QStringLiteral("Download wird vorbereitet..."));

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("Datei kann nicht angelegt werden: %1").arg(file.errorString()));
    // Starts at -1 so that 0 % is reported as well. With a known length the percentage changes at
    // most 101 times, however many chunks arrive.
    int last_percent = -1;
    FetchOptions options;
    options.deadline = deadline;
    options.idle_timeout = idle_timeout;
    options.max_bytes = MAX_DOWNLOAD_BYTES;
    options.stop = m_stop.get_token();
    const FetchResult result = https_fetch(
        QUrl(m_url), options,
        [&](const QByteArray& chunk, FetchResult& state) {
            if (file.write(chunk) != chunk.size()) {
                state.error =
                    QStringLiteral("Datei kann nicht geschrieben werden: %1").arg(file.errorString());
                return false;
            }
            if (state.content_length > 0) {
                const int percent = int(state.received * 100 / state.content_length);
                if (percent != last_percent) {
                    last_percent = percent;
                    emit progress(percent, QStringLiteral("Download läuft... (%1%)").arg(percent));
                }
            }
            return true;
        },
        USER_AGENT);
    // A full disk may show only when the last buffered bytes are written.
    const bool flushed = file.flush();
    file.close();
    // Checked before result.ok, because a cancelled fetch is not ok either and would otherwise be
    // reported as an error.
    if (is_cancelled()) {
        QDir(m_download_dir).removeRecursively();
        return;
    }
    if (!result.ok)
        return fail(result.error);
    if (!flushed || file.error() != QFile::NoError)
        return fail(QStringLiteral("Datei kann nicht geschrieben werden: %1").arg(file.errorString()));

    QFile signature(path + QStringLiteral(".sig"));
    if (!signature.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("Datei kann nicht angelegt werden: %1").arg(signature.errorString()));
    FetchOptions signature_options;
    // idle_timeout keeps its default of zero here, so only these 30 seconds limit the time.
    signature_options.deadline = std::chrono::seconds(30);
    signature_options.max_bytes = 4096;
    signature_options.stop = m_stop.get_token();
    const FetchResult signature_result = https_fetch(
        QUrl(m_url + QStringLiteral(".sig")), signature_options,
        [&](const QByteArray& chunk, FetchResult& state) {
            if (signature.write(chunk) != chunk.size()) {
                state.error =
                    QStringLiteral("Signatur kann nicht gespeichert werden: %1").arg(signature.errorString());
                return false;
            }
            return true;
        },
        USER_AGENT);
    signature.close();
    if (is_cancelled()) {
        QDir(m_download_dir).removeRecursively();
        return;
    }
    if (!signature_result.ok) {
        // Verification then fails with this reason.
        QMutexLocker lock(&m_mutex);
        // Set before finished() is emitted, so a receiver of that signal can already read the
        // reason.
        m_signature_error = signature_result.error;
        // Leaves no empty or partial signature beside the package.
        signature.remove();
    }
    emit progress(100, QStringLiteral("Download abgeschlossen"));
    emit finished(path);
}
