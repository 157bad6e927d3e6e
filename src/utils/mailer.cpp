/*
 * Carries out one SMTP session per call through libcurl, either a connection test or the delivery
 * of one message, and turns the outcome into a German MailResult. Both public calls end in
 * Mailer::_run, which checks settings and addresses before any network access, sets up a fresh
 * handle and blocks until the transfer ends. While it runs, two libcurl callbacks share a
 * ReplyWatch: one inspects the server's lines, the other aborts on a bad line or on the caller's
 * cancel flag. MailWorker wraps this in a thread and reports the result by signal. The CA override
 * is the one setting shared by all sessions, so a mutex guards it.
 */
#include "utils/mailer.h"

#include "utils/passwords.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lc_mailer, "utils.mailer")

QMutex g_ca_mutex;
QString g_ca_override;

// Returns a copy made under the lock, so a mail thread never holds a reference to a string that
// another thread may be replacing.
QString ca_override() {
    QMutexLocker lock(&g_ca_mutex);
    return g_ca_override;
}

// Global initialisation must not run twice at once, and sessions may start on several threads.
// call_once makes later callers wait until the first has finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

MailResult failure(MailResult::Kind kind, const QString& error) {
    return MailResult{kind, error};
}

bool is_loopback_host(QString host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// RFC 2047 encoded words for a header text that is not plain printable ASCII; each word holds at
// most 45 bytes (60 Base64 characters) and never splits a UTF-8 sequence.
QByteArray encode_header_text(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Control characters make the text non-plain as well, so a line break in a subject ends up
    // inside Base64 and cannot start a new header line. Bytes from 0x80 up fail the test whether
    // char is signed or not.
    bool plain = true;
    for (char c : utf8)
        plain = plain && c >= 0x20 && c < 0x7f;
    if (plain)
        return utf8;
    QByteArrayList words;
    qsizetype start = 0;
    while (start < utf8.size()) {
        // Here end is the first byte of the next word. If that is a continuation byte (10xxxxxx),
        // the cut would split a character, so it moves back to the lead byte. With 44 ASCII bytes
        // followed by a two-byte "ü", end starts at 45, drops to 44, and the "ü" opens the next
        // word.
        qsizetype end = qMin(start + 45, utf8.size());
        while (end < utf8.size() && (uchar(utf8[end]) & 0xC0) == 0x80)
            --end;
        words << "=?UTF-8?B?" + utf8.mid(start, end - start).toBase64() + "?=";
        start = end;
    }
    return words.join(' ');
}

// Expects an address that has passed is_valid_mail_address, so that the part after "@" is a plain
// ASCII domain. The 16 random bytes become 32 hex digits, which keep the ids distinct.
QByteArray message_id(const QString& from) {
    const QString domain = from.section(QLatin1Char('@'), -1);
    return "<" + secure_random_bytes(16).toHex() + "@" + domain.toLatin1() + ">";
}

// Reports all bytes as consumed; a smaller number would make libcurl end the transfer with a write
// error.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// What the server said, as far as it matters for the outcome: libcurl waits for an SMTP reply
// line ("250 ..." or "250-...") and takes any other line for part of one, so a server speaking
// another protocol would only end in a time-out.
struct ReplyWatch {
    // Null when the caller offers no way to cancel. The flag belongs to the caller and has to
    // outlive the transfer.
    const std::atomic_bool* cancel = nullptr;
    // Needs no atomic, unlike cancel: both callbacks run inside curl_easy_perform on the thread
    // that later reads it.
    bool garbage = false;
    QByteArray first_garbage_line;
};

// Accepts three digits that end the line or are followed by a blank or "-": "250", "250 OK" and
// "250-SIZE" pass, "2500" and "HTTP/1.1" do not.
bool is_smtp_reply_line(QByteArrayView line) {
    if (line.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return line.size() == 3 || line[3] == ' ' || line[3] == '-';
}

// Sees each line the server sends (the debug stream; nothing of it is logged).
int watch_replies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* watch = static_cast<ReplyWatch*>(user);
    // Only lines received from the server count, and only the first bad one is kept; what follows
    // it would just repeat the finding.
    if (type != CURLINFO_HEADER_IN || watch->garbage)
        return 0;
    QByteArrayView line(data, qsizetype(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (!is_smtp_reply_line(line)) {
        watch->garbage = true;
        // Printable ASCII only, and short: it is shown to the user.
        for (const char c : line.first(std::min<qsizetype>(line.size(), 60)))
            watch->first_garbage_line += c >= 0x20 && c < 0x7f ? c : '?';
    }
    // libcurl requires 0 from a debug callback, so the transfer cannot be stopped here; the
    // garbage flag leaves that to check_cancel.
    return 0;
}

// A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK. libcurl also calls
// this while it is waiting for the server, so a cancel takes effect without any data arriving.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* watch = static_cast<const ReplyWatch*>(user);
    return watch->garbage || (watch->cancel && watch->cancel->load()) ? 1 : 0;
}

// Maps the result code first and looks at the server's reply code only for what the switch leaves
// open. The timeout is used for the wording alone.
MailResult from_curl(CURLcode rc, const QString& detail, long response, int timeout) {
    using Kind = MailResult::Kind;
    // libcurl's own text is English: it goes to the log, the user reads the German sentence.
    if (rc != CURLE_OK)
        qCWarning(lc_mailer).noquote()
            << QStringLiteral("SMTP: libcurl-Fehler %1: %2")
                   .arg(int(rc))
                   .arg(detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(rc)) : detail);
    switch (rc) {
    case CURLE_OK:
        return {};
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return failure(Kind::Protocol,
                       QStringLiteral("Anmeldung abgelehnt, Benutzername oder Passwort falsch"));
    // Follows from CURLUSESSL_ALL in _run, which makes libcurl give up instead of going on
    // unencrypted.
    case CURLE_USE_SSL_FAILED:
        return failure(Kind::Protocol, QStringLiteral("Der Server bietet kein STARTTLS an"));
    case CURLE_OPERATION_TIMEDOUT:
        return failure(
            Kind::Connection,
            QStringLiteral("Zeitüberschreitung: Der SMTP-Server hat nicht innerhalb von %1 Sekunden "
                           "geantwortet")
                .arg(timeout));
    case CURLE_PEER_FAILED_VERIFICATION:
        return failure(Kind::Connection,
                       QStringLiteral("Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig oder passt "
                                      "nicht zum Servernamen"));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return failure(Kind::Connection, QStringLiteral("TLS-Verbindung fehlgeschlagen"));
    case CURLE_COULDNT_RESOLVE_HOST:
        return failure(Kind::Connection, QStringLiteral("Der Servername konnte nicht aufgelöst werden"));
    case CURLE_COULDNT_CONNECT:
        return failure(Kind::Connection, QStringLiteral("Verbindung abgelehnt oder Server nicht erreichbar"));
    case CURLE_ABORTED_BY_CALLBACK:
        return failure(Kind::Connection, QStringLiteral("Abgebrochen"));
    default:
        break;
    }
    // libcurl reports refused commands as send errors with the command's name in the detail.
    if (response >= 400 || rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_REMOTE_ACCESS_DENIED ||
        rc == CURLE_UPLOAD_FAILED) {
        // Tested before the command names: a MAIL command refused with 530 is about the missing
        // login, not about the sender. A RCPT refused with 550 passes this test and is reported as
        // a rejected recipient with "Antwort 550".
        if (response == 530)
            return failure(Kind::Protocol,
                           QStringLiteral("Der Server verlangt eine Anmeldung (Antwort 530)"));
        if (detail.startsWith(QLatin1String("RCPT")))
            return failure(
                Kind::Protocol,
                QStringLiteral("Der Server hat den Empfänger abgelehnt (Antwort %1)").arg(response));
        if (detail.startsWith(QLatin1String("MAIL")))
            return failure(
                Kind::Protocol,
                QStringLiteral("Der Server hat den Absender abgelehnt (Antwort %1)").arg(response));
        return failure(Kind::Protocol, QStringLiteral("Unerwartete Antwort des Servers"));
    }
    return failure(
        Kind::Connection,
        QStringLiteral("Die Verbindung zum SMTP-Server ist fehlgeschlagen (Fehlercode %1)").arg(int(rc)));
}

// One deleter with an overload for each libcurl type, so that every unique_ptr in _run frees its
// object with the matching function on all return paths.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
} // namespace

QString MailResult::text() const {
    switch (kind) {
    case Kind::Ok:
        return {};
    case Kind::Protocol:
        return QStringLiteral("SMTP-Fehler: %1").arg(error);
    case Kind::Connection:
        break;
    }
    return QStringLiteral("Verbindungsfehler: %1").arg(error);
}

bool is_valid_mail_address(const QString& address) {
    // Anchored as a whole: "$" alone would let a final line feed through.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*)"
        R"(@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)")));
    // The index of "@" equals the length of the local part, so 64 characters are allowed and 65
    // are not. An address without "@" gives -1, passes here and is turned down by the pattern. As
    // the pattern admits ASCII only, and neither angle brackets nor line breaks, _run can put
    // addresses into envelope and headers unencoded.
    if (address.size() > 254 || address.indexOf(QLatin1Char('@')) > 64)
        return false;
    return pattern.match(address).hasMatch();
}

// Affects sessions that read the path afterwards; one already past that point keeps its own copy.
void Mailer::set_ca_file_override(const QString& path) {
    QMutexLocker lock(&g_ca_mutex);
    g_ca_override = path;
}

MailResult Mailer::test_connection(const std::atomic_bool* cancel) const {
    return _run(nullptr, cancel);
}

MailResult Mailer::send(const MailMessage& message, const std::atomic_bool* cancel) const {
    return _run(&message, cancel);
}

// A null message means connection test. Every check of the input comes before the first libcurl
// call, so wrong settings are reported at once and without traffic.
MailResult Mailer::_run(const MailMessage* message, const std::atomic_bool* cancel) const {
    using Kind = MailResult::Kind;
    const QString server = m_settings.server.trimmed();
    if (server.isEmpty())
        return failure(Kind::Connection, QStringLiteral("Kein SMTP-Server angegeben"));
    QUrl url;
    url.setScheme(m_settings.implicit_tls() ? QStringLiteral("smtps") : QStringLiteral("smtp"));
    url.setHost(server, QUrl::StrictMode);
    // The server field may hold a host name or address only; a slash would bring in a path, so it
    // is refused explicitly.
    if (!url.isValid() || url.host().isEmpty() || server.contains(QLatin1Char('/')))
        return failure(Kind::Connection, QStringLiteral("Ungültiger SMTP-Server: '%1'").arg(server));
    if (m_settings.port < 1 || m_settings.port > 65535)
        return failure(Kind::Connection, QStringLiteral("Ungültiger Port: %1").arg(m_settings.port));
    url.setPort(m_settings.port);

    // A user name without a password, or the reverse, means a session without login, not an error.
    const bool login = !m_settings.user.isEmpty() && !m_settings.password.isEmpty();
    // Without TLS the login and the message would cross the network in the clear.
    if (login && !m_settings.use_tls && !is_loopback_host(server))
        return failure(Kind::Protocol, QStringLiteral("Anmeldung ohne TLS nicht erlaubt"));
    if (message) {
        if (!is_valid_mail_address(message->from))
            return failure(Kind::Protocol,
                           QStringLiteral("Ungültige Absenderadresse: '%1'").arg(message->from));
        if (!is_valid_mail_address(message->to))
            return failure(Kind::Protocol,
                           QStringLiteral("Ungültige Empfängeradresse: '%1'").arg(message->to));
    }

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return failure(Kind::Connection, QStringLiteral("libcurl konnte nicht initialisiert werden"));
    CURL* h = curl.get();
    // Starts out empty, so that from_curl can tell when libcurl left no detail and use the general
    // text for the code instead. The handle keeps a pointer to this buffer.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const QByteArray url_text = url.toString(QUrl::FullyEncoded).toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, url_text.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // libcurl reads numeric options as long from a variable argument list, so the int has to be
    // converted first; the casts for CURLOPT_USE_SSL below have the same reason.
    const long timeout = timeout_seconds;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // A server that stalls in the middle of a transfer (or the TLS handshake) counts as no answer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 this ends a transfer that stays below one byte per second for
    // the whole time-out. There is no cap on the total duration, so a long message goes through as
    // long as data keeps moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(h, CURLOPT_USE_SSL, m_settings.use_tls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; checking the chain alone would
    // accept a valid certificate issued for another server.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca_file = ca_override().toLocal8Bit();
    if (!ca_file.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.constData());
    const QByteArray user = m_settings.user.toUtf8();
    const QByteArray password = m_settings.password.toUtf8();
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
    }
    ReplyWatch watch;
    watch.cancel = cancel;
    // libcurl calls the progress callback only when progress is switched on, and the debug
    // callback only with CURLOPT_VERBOSE. Without these two options neither cancelling nor the
    // check of the replies would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, watch_replies);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &watch);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    // Without a write function libcurl would print received data to standard output.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);

    std::unique_ptr<curl_slist, CurlDeleter> recipients;
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    std::unique_ptr<curl_mime, CurlDeleter> mime;
    QByteArray from_envelope;
    QByteArray body;
    if (message) {
        from_envelope = "<" + message->from.toLatin1() + ">";
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, from_envelope.constData());
        // curl_slist_append copies the text, so the temporary may go. The list itself is not
        // copied by the handle and must stay alive until the transfer is over, as must the header
        // list and the MIME structure.
        recipients.reset(curl_slist_append(nullptr, ("<" + message->to.toLatin1() + ">").constData()));
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
        const QByteArrayList header_lines{
            "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1(),
            "From: " + message->from.toLatin1(),
            "To: " + message->to.toLatin1(),
            "Subject: " + encode_header_text(message->subject),
            "Message-ID: " + message_id(message->from),
        };
        curl_slist* list = nullptr;
        for (const QByteArray& line : header_lines)
            list = curl_slist_append(list, line.constData());
        headers.reset(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        mime.reset(curl_mime_init(h));
        curl_mimepart* part = curl_mime_addpart(mime.get());
        body = message->body.toUtf8();
        // The explicit size keeps a body with a NUL character from being cut short there.
        curl_mime_data(part, body.constData(), size_t(body.size()));
        curl_mime_type(part, "text/plain; charset=UTF-8");
        // Quoted-printable keeps the body in ASCII and its lines short, whatever the text
        // contains.
        curl_mime_encoder(part, "quoted-printable");
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
        // Replaces the command libcurl would send by itself when there is no recipient. TLS and
        // login come before it, so a good answer confirms them too.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP");
    }

    const CURLcode rc = curl_easy_perform(h);
    long response = 0;
    // Has to be read before the handle is released. It holds the last reply code, or 0 when none
    // arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response);
    // Cleaning up the handle closes the connection with QUIT.
    curl.reset();
    // Whatever ended it then (the abort above, a time-out), the answer was the cause.
    if (rc != CURLE_OK && watch.garbage)
        return failure(Kind::Protocol,
                       QStringLiteral("Unverständliche Antwort des Servers (kein SMTP): \"%1\"")
                           .arg(QString::fromLatin1(watch.first_garbage_line)));
    return from_curl(rc, QString::fromUtf8(error_buffer).trimmed(), response, timeout_seconds);
}

// Mailer and message are copies owned by the worker, so the caller may change or drop its own
// while the job runs. No message means connection test.
MailWorker::MailWorker(const SmtpSettings& settings, std::optional<MailMessage> message, QObject* parent)
    : QThread(parent), m_mailer(settings), m_message(std::move(message)) {}

// The thread uses the members of this object, so it must have ended before they are destroyed.
// Cancelling first keeps wait() from lasting until a server time-out.
MailWorker::~MailWorker() {
    cancel();
    wait();
}

// The exchange is atomic, so of several callers exactly one starts the thread. The time-out is a
// plain int read by the thread and has to be set before this call.
bool MailWorker::start_job() {
    if (m_started.exchange(true))
        return false;
    start();
    return true;
}

void MailWorker::run() {
    // QThread::start() is public and can bypass start_job(); this second flag keeps the message
    // from being sent twice even then.
    if (m_ran.exchange(true))
        return;
    const MailResult result =
        m_message ? m_mailer.send(*m_message, &m_cancel) : m_mailer.test_connection(&m_cancel);
    // Emitted after a cancel as well, with the result "Abgebrochen" if the transfer was stopped by
    // it. The emission happens on the worker thread, so a receiver living in the GUI thread gets
    // the result through its event loop.
    emit mail_finished(result);
}
