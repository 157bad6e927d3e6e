/*
 * Performs one GET as a blocking call by running a private event loop around an asynchronous
 * QNetworkReply. Time-outs, size checks, the sink and a stop request share the flag `stopped`: the
 * first to set it decides the result. Once the loop ends, the metadata and body handlers run again
 * for what is still buffered, then network error, status and length are checked, and only a reply
 * that passes them all gets `ok`. The sink has received its chunks by then, so a caller must
 * discard them when `ok` is false.
 */
#include "updater/https_fetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace {

constexpr qint64 CHUNK_SIZE = 8192;

QString size_text(qint64 bytes) {
    return QStringLiteral("%1 Bytes").arg(bytes);
}

// Fractions are kept: 1500 ms gives "1.5" and 10000 ms gives "10".
QString seconds_text(std::chrono::milliseconds duration) {
    return QString::number(duration.count() / 1000.0);
}

} // namespace

bool is_https_url(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

FetchResult https_fetch(const QUrl& url, const FetchOptions& options, const FetchSink& sink,
                        const QByteArray& user_agent) {
    FetchResult result;
    if (!is_https_url(url)) {
        result.error = QStringLiteral("Nur HTTPS-Adressen sind erlaubt: %1").arg(url.toString());
        return result;
    }

    // A manager of its own: no pooled connection or cached TLS session outlives the request.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(url);
    if (!user_agent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, user_agent);
    request.setMaximumRedirectsAllowed(5);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));

    QEventLoop loop;
    bool stopped = false;
    auto stop_with = [&](const QString& error) {
        if (!stopped) {
            // Set before abort(), which emits finished() synchronously. The first reason is kept,
            // so a later time-out cannot overwrite a size error.
            stopped = true;
            result.error = error;
            reply->abort();
        }
    };

    // Both time-outs say what happened ("Operation canceled" would not).
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        stop_with(QStringLiteral("Zeitüberschreitung nach %1 Sekunden").arg(seconds_text(options.deadline)));
    });
    deadline.start(options.deadline);
    QTimer idle;
    idle.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        stop_with(QStringLiteral("Zeitüberschreitung: seit %1 Sekunden keine Daten vom Server")
                      .arg(seconds_text(options.idle_timeout)));
    });
    const auto still_alive = [&] {
        // A zero interval would fire as soon as the loop runs, so zero leaves this timer off.
        if (options.idle_timeout.count() > 0)
            idle.start(options.idle_timeout);
    };
    still_alive();

    auto on_metadata = [&] {
        if (stopped)
            return;
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // With -1 the comparisons against the announced length are skipped and only max_bytes
        // limits the body.
        result.content_length = known ? length : -1;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400) {
            // Qt ends the reply with an error itself; only the error page must not reach the sink.
            stopped = true;
            result.error = QStringLiteral("HTTP-Fehler %1").arg(status);
            return;
        }
        if (known && length > options.max_bytes)
            stop_with(QStringLiteral("Antwort zu groß (%1, erlaubt sind %2)")
                          .arg(size_text(length), size_text(options.max_bytes)));
    };
    auto on_ready_read = [&] {
        still_alive();
        while (!stopped && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(CHUNK_SIZE);
            result.received += chunk.size();
            // Counted and checked before the sink sees the chunk, so the sink gets at most
            // max_bytes in total. With a limit of 4096 and a first chunk of 5000 bytes, it gets
            // nothing.
            if (result.received > options.max_bytes) {
                stop_with(QStringLiteral("Antwort zu groß (mehr als %1)").arg(size_text(options.max_bytes)));
                return;
            }
            if (result.content_length >= 0 && result.received > result.content_length) {
                stop_with(QStringLiteral("Mehr Daten als angekündigt (%1 statt %2)")
                              .arg(size_text(result.received), size_text(result.content_length)));
                return;
            }
            if (sink && !sink(chunk, result)) {
                stopped = true;
                reply->abort();
                return;
            }
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        still_alive();
        on_metadata();
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, on_ready_read);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    {
        // Runs on the thread that asks for the stop; the abort itself runs here, in the loop.
        const std::stop_callback on_stop(options.stop, [&loop, &reply, &stopped, &result] {
            QMetaObject::invokeMethod(
                &loop,
                [&reply, &stopped, &result] {
                    if (!stopped) {
                        stopped = true;
                        result.cancelled = true;
                        reply->abort();
                    }
                },
                Qt::QueuedConnection);
        });
        // A reply that has already finished sends no further finished() signal, so nothing would
        // quit the loop normally.
        if (!reply->isFinished() && !options.stop.stop_requested())
            loop.exec();
    }
    deadline.stop();
    idle.stop();
    // Covers a stop request whose queued abort did not run, because the loop was skipped or the
    // reply finished first.
    if (options.stop.stop_requested() && !stopped) {
        result.cancelled = true;
        return result;
    }

    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (stopped) {
        // The sink, a size check, a time-out or a stop request ended it; `cancelled` or `error`
        // tells which.
        return result;
    }
    on_metadata();
    // Drains bytes that arrived with the end of the reply. The idle timer restarted here does not
    // fire, as no loop runs after this.
    on_ready_read();
    if (stopped)
        return result;
    if (reply->error() != QNetworkReply::NoError) {
        result.error = result.status >= 400 ? QStringLiteral("HTTP-Fehler %1").arg(result.status)
                                            : QStringLiteral("Netzwerkfehler: %1").arg(reply->errorString());
        return result;
    }
    if (result.status < 200 || result.status >= 300) {
        result.error = QStringLiteral("HTTP-Fehler %1").arg(result.status);
        return result;
    }
    // Catches a connection that ended early: 700 bytes received of 1000 announced is a failure.
    if (result.content_length >= 0 && result.received != result.content_length) {
        result.error = QStringLiteral("Unvollständige Antwort (%1 von %2)")
                           .arg(size_text(result.received), size_text(result.content_length));
        return result;
    }
    result.ok = true;
    return result;
}
