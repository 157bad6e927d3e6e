#pragma once

// Downloads an update package and its detached signature ("{address}.sig") in a worker thread,
// into a new temporary directory "quorvia_update_*".

#include <QMutex>
#include <QString>
#include <QThread>

#include <chrono>
#include <stop_token>

class UpdateDownloadThread : public QThread {
    Q_OBJECT

public:
    // Largest package accepted.
    static constexpr qint64 MAX_DOWNLOAD_BYTES = qint64(1) << 30;
    // The whole package may take this long; a pause without data ends it sooner.
    static constexpr std::chrono::minutes DEADLINE{30};
    static constexpr std::chrono::seconds IDLE_TIMEOUT{30};

    // Makes the temporary directory at once; a failure to make it is reported by the run.
    UpdateDownloadThread(const QString& url, const QString& file_name, QObject* parent = nullptr);

    // Asks the running download to stop; it takes effect at once, even while the server sends
    // nothing. The run then ends without any further signal and removes its directory.
    void cancel() { m_stop.request_stop(); }
    bool is_cancelled() const { return m_stop.stop_requested(); }
    // The temporary directory (empty when it could not be made); fixed before the run starts.
    QString download_dir() const { return m_download_dir; }
    // Why the signature could not be fetched (empty when it was).
    QString signature_error() const;

    // The limits of the package download (tests shorten them).
    std::chrono::milliseconds deadline = DEADLINE;
    std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;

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
    std::stop_source m_stop;
    QString m_download_dir;
    QString m_setup_error;
    mutable QMutex m_mutex;
    QString m_signature_error; // guarded by m_mutex
};
