#include "support/https_server.h"

#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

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
    return QFile::exists(PYTHON) && !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

bool HttpsServer::fail(const QString& message) {
    m_error = message;
    return false;
}

bool HttpsServer::start() {
    if (m_process && m_process->state() == QProcess::Running)
        return true;
    if (!available())
        return fail(QStringLiteral("/usr/bin/python3 or openssl not installed"));
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(QStringLiteral("cannot create run directory"));
    QProcess certs;
    certs.start(QStringLiteral("bash"), {support_dir() + QStringLiteral("/slapd/make_certs.sh"),
                                         m_dir->filePath(QStringLiteral("certs"))});
    if (!certs.waitForFinished(60000) || certs.exitStatus() != QProcess::NormalExit || certs.exitCode() != 0)
        return fail(QStringLiteral("make_certs.sh failed: %1")
                        .arg(QString::fromLocal8Bit(certs.readAllStandardError())));
    set_routes({});

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(PYTHON);
    m_process->setArguments({support_dir() + QStringLiteral("/update/https_server.py"),
                             m_dir->filePath(QStringLiteral("certs/server.crt")),
                             m_dir->filePath(QStringLiteral("certs/server.key")),
                             m_dir->filePath(QStringLiteral("routes.json"))});
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start();
    if (!m_process->waitForStarted(10000))
        return fail(QStringLiteral("server did not start: %1").arg(m_process->errorString()));
    QDeadlineTimer deadline(15000);
    QByteArray output;
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(100);
        output += m_process->readAllStandardOutput();
        if (output.startsWith("READY ") && output.endsWith('\n')) {
            m_port = output.mid(6).trimmed().toInt();
            return m_port > 0 || fail(QStringLiteral("bad READY line: %1").arg(QString::fromUtf8(output)));
        }
    }
    return fail(
        QStringLiteral("server not ready: %1 %2")
            .arg(QString::fromUtf8(output), QString::fromLocal8Bit(m_process->readAllStandardError())));
}

void HttpsServer::stop() {
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_process.reset();
    }
    m_dir.reset();
}

QString HttpsServer::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

void HttpsServer::set_routes(const QJsonObject& routes) {
    // Written whole and renamed, so a request never reads half a table.
    const QString path = m_dir->filePath(QStringLiteral("routes.json"));
    write_file(path + QStringLiteral(".new"), QJsonDocument(routes).toJson());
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
    configuration.addCaCertificates(QSslCertificate::fromPath(ca_cert_path()));
    QSslConfiguration::setDefaultConfiguration(configuration);
}
