#include "support/https_server.h"

#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

namespace {

const QString PYTHON = QStringLiteral("/usr/bin/python3");

QString support_dir() {
    return QStringLiteral(QUORVIA_TEST_SUPPORT_DIR);
}

} // namespace

HttpsServer::HttpsServer() = default;

HttpsServer::~HttpsServer() {
    stop();
}

bool HttpsServer::available() {
    return QFile::exists(PYTHON) && !find_tool(QStringLiteral("openssl")).isEmpty();
}

bool HttpsServer::fail(const QString& message) {
    m_error = message;
    return false;
}

// Calling it again while the process runs changes nothing: port, certificates and routes stay as
// they are.
bool HttpsServer::start() {
    if (m_process.is_running())
        return true;
    if (!available())
        return fail(QStringLiteral("/usr/bin/python3 or openssl not installed"));
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(QStringLiteral("cannot create run directory"));
    const ToolRun certs =
        run_tool(find_tool(QStringLiteral("bash")), {support_dir() + QStringLiteral("/slapd/make_certs.sh"),
                                                     m_dir->filePath(QStringLiteral("certs"))});
    if (!certs.ok)
        return fail(QStringLiteral("make_certs.sh: %1").arg(certs.failure()));
    // The route table has to be in place before the process that is given its path starts.
    set_routes({});

    if (!m_process.start(PYTHON, {support_dir() + QStringLiteral("/update/https_server.py"),
                                  m_dir->filePath(QStringLiteral("certs/server.crt")),
                                  m_dir->filePath(QStringLiteral("certs/server.key")),
                                  m_dir->filePath(QStringLiteral("routes.json"))}))
        return fail(m_process.error());
    QDeadlineTimer deadline(15000);
    QByteArray output;
    // Ends early when the process dies, so a failed start is reported without waiting out the 15
    // seconds.
    while (!deadline.hasExpired() && m_process.is_running()) {
        output += m_process.output(100);
        // Output can arrive in pieces; without the wait for the newline, "READY 84" could be taken
        // for a whole port number. A port that is no number becomes 0 and is reported as a bad
        // line.
        if (output.startsWith("READY ") && output.endsWith('\n')) {
            m_port = output.mid(6).trimmed().toInt();
            return m_port > 0 || fail(QStringLiteral("bad READY line: %1").arg(QString::fromUtf8(output)));
        }
    }
    return fail(
        QStringLiteral("server not ready: %1 %2").arg(QString::fromUtf8(output), m_process.error_output()));
}

void HttpsServer::stop() {
    // The process goes first, as it works with files in the directory removed next.
    m_process.stop();
    m_dir.reset();
}

QString HttpsServer::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

void HttpsServer::set_routes(const QJsonObject& routes) {
    // Written whole and renamed, so a request never reads half a table.
    const QString path = m_dir->filePath(QStringLiteral("routes.json"));
    write_file(path + QStringLiteral(".new"), QJsonDocument(routes).toJson());
    // std::rename replaces an existing file on Linux, whereas QFile::rename refuses to.
    std::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                QFile::encodeName(path).constData());
    clear_requests();
}

QStringList HttpsServer::requests() const {
    return QString::fromUtf8(read_file(m_dir->filePath(QStringLiteral("requests.log"))))
        .split(u'\n', Qt::SkipEmptyParts);
}

void HttpsServer::clear_requests() {
    QFile::remove(m_dir->filePath(QStringLiteral("requests.log")));
}

QString HttpsServer::ca_cert_path() const {
    return m_dir->filePath(QStringLiteral("certs/ca.crt"));
}

void HttpsServer::trust_ca() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Extends the default configuration, so it applies to connections made later in the whole test
    // process.
    configuration.addCaCertificates(QSslCertificate::fromPath(ca_cert_path()));
    QSslConfiguration::setDefaultConfiguration(configuration);
}
