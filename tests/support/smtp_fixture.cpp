/*
 * Runs a Python SMTP server as a child process and reads what it received back from files. start()
 * fills a temporary directory with certificates, launches the server on a free port and waits for
 * its READY line. From then on messages(), raw_message() and events() only read the mail folder in
 * that directory, and settings() is built from the port and mode that start() stored.
 */
#include "support/smtp_fixture.h"

#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {
const QString PYTHON = QStringLiteral("/usr/bin/python3");

QString support_dir() {
    return QStringLiteral(QUORVIA_TEST_SUPPORT_DIR);
}
} // namespace

SmtpFixture::SmtpFixture() = default;

SmtpFixture::~SmtpFixture() {
    stop();
}

// Importing aiosmtpd in a real interpreter is the test: the file check alone would not show that
// the Python module is installed.
bool SmtpFixture::available() {
    if (!QFile::exists(PYTHON) || find_tool(QStringLiteral("openssl")).isEmpty())
        return false;
    return run_tool(PYTHON, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")}, {}, 20000).ok;
}

// Returns false so that start() can report and leave in one statement. The stop() ends a server
// that was launched but never became ready.
bool SmtpFixture::fail(const QString& message) {
    m_error = message;
    qWarning("SmtpFixture: %s", qPrintable(message));
    stop();
    return false;
}

QString SmtpFixture::ca_cert_path() const {
    return m_dir ? m_dir->filePath(QStringLiteral("certs/ca.crt")) : QString();
}

bool SmtpFixture::start(Mode mode) {
    // A second start() replaces the first server. The old process ends before its directory is
    // deleted by the assignment to m_dir below.
    stop();
    m_error.clear();
    m_mode = mode;
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(QStringLiteral("cannot create a temporary directory"));
    // The certificates are made by the same script as the directory server's.
    const ToolRun certs =
        run_tool(find_tool(QStringLiteral("bash")), {support_dir() + QStringLiteral("/slapd/make_certs.sh"),
                                                     m_dir->filePath(QStringLiteral("certs"))});
    if (!certs.ok)
        return fail(QStringLiteral("make_certs.sh: %1").arg(certs.failure()));

    m_port = free_port();
    if (!m_port)
        return fail(QStringLiteral("no free port on 127.0.0.1"));

    QStringList args{support_dir() + QStringLiteral("/smtp/smtp_server.py"),
                     QString::number(m_port),
                     m_dir->filePath(QStringLiteral("certs/server.crt")),
                     m_dir->filePath(QStringLiteral("certs/server.key")),
                     USER,
                     PASSWORD,
                     m_dir->filePath(QStringLiteral("mail"))};
    if (mode == Mode::Plain)
        args << QStringLiteral("--plain");
    if (!m_process.start(PYTHON, args))
        return fail(m_process.error());
    QDeadlineTimer deadline(20000);
    QByteArray output;
    while (!deadline.hasExpired()) {
        if (!m_process.is_running())
            return fail(QStringLiteral("smtp_server.py exited: %1").arg(m_process.error_output()));
        // Output is accumulated because READY may arrive split over two reads, such as "REA" and
        // "DY".
        output += m_process.output(100);
        if (output.contains("READY"))
            return true;
    }
    return fail(QStringLiteral("smtp_server.py not ready after 20 s"));
}

// Ends the process only. The directory stays until the next start() or the destruction of the
// fixture, so received messages can still be read after a stop.
void SmtpFixture::stop() {
    m_process.stop();
}

SmtpSettings SmtpFixture::settings() const {
    SmtpSettings settings;
    settings.server = QStringLiteral("127.0.0.1");
    settings.port = m_port;
    settings.user = USER;
    settings.password = PASSWORD;
    settings.sender = QStringLiteral("it@example.org");
    settings.use_tls = m_mode == Mode::StartTls;
    return settings;
}

QList<QJsonObject> SmtpFixture::messages() const {
    QList<QJsonObject> result;
    if (!m_dir)
        return result;
    // Files are numbered from 1 and padded to three digits: 001.json, 002.json. The first missing
    // or empty file ends the list, so a gap would hide the messages after it.
    for (int n = 1;; ++n) {
        const QByteArray data =
            read_file(m_dir->filePath(QStringLiteral("mail/%1.json").arg(n, 3, 10, QLatin1Char('0'))));
        if (data.isEmpty())
            break;
        result.append(QJsonDocument::fromJson(data).object());
    }
    return result;
}

// The index counts from 0 like the list of messages(), the files from 1: index 0 reads
// mail/001.eml. An absent file gives an empty array.
QByteArray SmtpFixture::raw_message(int index) const {
    return m_dir ? read_file(
                       m_dir->filePath(QStringLiteral("mail/%1.eml").arg(index + 1, 3, 10, QLatin1Char('0'))))
                 : QByteArray();
}

QStringList SmtpFixture::events() const {
    if (!m_dir)
        return {};
    return QString::fromUtf8(read_file(m_dir->filePath(QStringLiteral("mail/events.log"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Removes the event log along with the messages, as both lie in the mail folder.
void SmtpFixture::clear() {
    if (!m_dir)
        return;
    QDir mail(m_dir->filePath(QStringLiteral("mail")));
    for (const QString& name : mail.entryList(QDir::Files))
        mail.remove(name);
}
