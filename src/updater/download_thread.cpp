#include "updater/download_thread.h"

#include "config.h"
#include "updater/https_fetch.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

namespace {
Q_LOGGING_CATEGORY(lc, "updater.download")

const QByteArray USER_AGENT = QStringLiteral("Quorvia/%1").arg(APP_VERSION).toUtf8();

} // namespace

UpdateDownloadThread::UpdateDownloadThread(const QString& url, const QString& file_name, QObject* parent)
    : QThread(parent), m_url(url), m_file_name(file_name) {}

QString UpdateDownloadThread::download_dir() const {
    return m_download_dir;
}

QString UpdateDownloadThread::signature_error() const {
    return m_signature_error;
}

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
        qCCritical(lc).noquote() << QStringLiteral("Download-Fehler: %1").arg(message);
        if (!m_download_dir.isEmpty())
            QDir(m_download_dir).removeRecursively();
        emit error(QStringLiteral("Download fehlgeschlagen: %1").arg(message));
    };
    if (!is_safe_file_name(m_file_name))
        return fail(QStringLiteral("Ungültiger Dateiname: %1").arg(m_file_name));
    if (!is_https_url(QUrl(m_url)))
        return fail(QStringLiteral("Nur HTTPS-Adressen sind erlaubt: %1").arg(m_url));

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quorvia_update_XXXXXX"));
    if (!dir.isValid())
        return fail(
            QStringLiteral("Temporäres Verzeichnis kann nicht angelegt werden: %1").arg(dir.errorString()));
    dir.setAutoRemove(false);
    m_download_dir = dir.path();
    const QString path = dir.filePath(m_file_name);
    emit progress(0, QStringLiteral("Download wird vorbereitet..."));

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("Datei kann nicht angelegt werden: %1").arg(file.errorString()));
    int last_percent = -1;
    FetchOptions options;
    options.timeout = std::chrono::seconds(30);
    options.hard_timeout = false;
    options.max_bytes = MAX_DOWNLOAD_BYTES;
    const FetchResult result = https_fetch(
        QUrl(m_url), options,
        [&](const QByteArray& chunk, FetchResult& state) {
            if (m_cancelled) {
                state.cancelled = true;
                return false;
            }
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
    if (m_cancelled || result.cancelled) {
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
    signature_options.timeout = std::chrono::seconds(30);
    signature_options.max_bytes = 4096;
    const FetchResult signature_result = https_fetch(
        QUrl(m_url + QStringLiteral(".sig")), signature_options,
        [&](const QByteArray& chunk, FetchResult& state) {
            if (m_cancelled) {
                state.cancelled = true;
                return false;
            }
            if (signature.write(chunk) != chunk.size()) {
                state.error =
                    QStringLiteral("Signatur kann nicht gespeichert werden: %1").arg(signature.errorString());
                return false;
            }
            return true;
        },
        USER_AGENT);
    signature.close();
    if (m_cancelled) {
        QDir(m_download_dir).removeRecursively();
        return;
    }
    if (!signature_result.ok) {
        // Verification then fails with this reason.
        m_signature_error = signature_result.error;
        signature.remove();
    }
    emit progress(100, QStringLiteral("Download abgeschlossen"));
    emit finished(path);
}
