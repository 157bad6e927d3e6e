#pragma once

// Downloads an update package and its detached signature ("{address}.sig") in a worker thread,
// into a new temporary directory "quorvia_update_*".

#include <QString>
#include <QThread>

#include <atomic>

class UpdateDownloadThread : public QThread {
    Q_OBJECT

public:
    // Largest package accepted.
    static constexpr qint64 MAX_DOWNLOAD_BYTES = qint64(1) << 30;

    UpdateDownloadThread(const QString& url, const QString& file_name, QObject* parent = nullptr);

    // Asks the running download to stop; it then ends without any further signal and removes
    // its directory.
    void cancel() { m_cancelled = true; }
    bool is_cancelled() const { return m_cancelled; }
    // The temporary directory (empty before the run made it).
    QString download_dir() const;
    // Why the signature could not be fetched (empty when it was).
    QString signature_error() const;

    // A file name from a server is used only when it is a plain base name.
    static bool is_safe_file_name(const QString& name);

signals:
    void progress(int percent, const QString& text);
    // Distinct from QThread::finished(): the path of the downloaded file.
    void finished(const QString& file_path);
    void error(const QString& message);

protected:
    void run() override;

private:
    QString m_url;
    QString m_file_name;
    std::atomic<bool> m_cancelled{false};
    QString m_download_dir;
    QString m_signature_error;
};
