#pragma once

// HTTPS GET requests for the update system. Plain http:// is refused before anything is sent, a
// redirect may not leave https, and every answer is bounded in time and size.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <stop_token>

struct FetchOptions {
    // The whole request, from connect to the last byte: a server that trickles cannot keep it
    // alive beyond this.
    std::chrono::milliseconds deadline{10000};
    // The longest pause without any data (zero: only the deadline counts).
    std::chrono::milliseconds idle_timeout{0};
    // Larger answers fail (announced by Content-Length or while arriving).
    qint64 max_bytes = 1024 * 1024;
    // A stop request ends the request at once (`cancelled`), whatever it is waiting for.
    std::stop_token stop;
};

struct FetchResult {
    bool ok = false;
    bool cancelled = false;
    int status = 0;
    // The announced Content-Length, or -1.
    qint64 content_length = -1;
    qint64 received = 0;
    // German description of the failure.
    QString error;
};

// Called with each piece of the body (at most 8192 bytes). Returns false to stop: then the
// result says whether that was a cancel (`cancelled`) or a failure (`error` as set by the sink).
using FetchSink = std::function<bool(const QByteArray& chunk, FetchResult& result)>;

// Runs the request on the calling thread with a private event loop: meant for a worker thread
// (never the GUI thread, whose events would run meanwhile).
FetchResult https_fetch(const QUrl& url, const FetchOptions& options, const FetchSink& sink,
                        const QByteArray& user_agent = {});

// Whether the address may be used for update traffic at all (https with a host).
bool is_https_url(const QUrl& url);
