/*
 * Runs a throw-away slapd with test certificates and test data, and lets tests reach, change,
 * reset and measure it. start() builds the run directory, launches the server and loads the data;
 * restart() launches again on the same directory and ports. Work on the entries takes two routes:
 * LDIF goes through ldapmodify with SASL EXTERNAL, while bulk deletes, bulk adds and reads share
 * one cached libldap connection bound as the administrator. That connection belongs to one server
 * process, so stop() and restart() close it before they end the process.
 */
#include "support/slapd_fixture.h"

#include "stores/audit_log.h"
#include "utils/process_signals.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <ldap.h>

#include <algorithm>
#include <map>

namespace {

QString support_dir() {
    return QStringLiteral(QUORVIA_TEST_SUPPORT_DIR "/slapd");
}

// Depth of a DN: the number of commas not escaped by a backslash.
int dn_depth(const QString& dn) {
    // The character after a backslash is skipped, so "cn=Doe\, John,ou=people,dc=example" gives 2,
    // not 3. delete_below() relies on this depth to delete children before their parents.
    int depth = 0;
    for (qsizetype i = 0; i < dn.size(); ++i) {
        if (dn[i] == QLatin1Char('\\'))
            ++i;
        else if (dn[i] == QLatin1Char(','))
            ++depth;
    }
    return depth;
}

QString ldap_error_text(::ldap* ld, int rc) {
    char* diag = nullptr;
    // The server's own text for the last result on this handle, if it sent one. libldap allocates
    // it, so it is freed below; ldap_memfree() accepts null.
    if (ld)
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    QString text = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(ldap_err2string(rc))).arg(rc);
    if (diag && *diag)
        text += QStringLiteral(": ") + QString::fromUtf8(diag);
    ldap_memfree(diag);
    return text;
}

} // namespace

SlapdFixture::SlapdFixture() {
    // Writes of the tests' clients reach the audit log as in the program.
    install_audit_log();
    // A test process talks to servers like the program does: SIGPIPE ignored, as in main().
    ignore_broken_pipe_signal();
}

SlapdFixture::~SlapdFixture() {
    stop();
}

bool SlapdFixture::available() {
    for (const char* tool : {"slapd", "ldapmodify", "openssl", "bash"})
        if (find_tool(QString::fromLatin1(tool)).isEmpty())
            return false;
    return QFile::exists(QStringLiteral("/usr/lib/ldap/back_mdb.so")) ||
           QFile::exists(QStringLiteral("/usr/lib/ldap/back_mdb.la"));
}

bool SlapdFixture::fail(const QString& message) {
    m_error = message;
    qWarning("SlapdFixture: %s", qPrintable(message));
    return false;
}

QString SlapdFixture::run_dir() const {
    return m_dir ? m_dir->path() : QString();
}
QString SlapdFixture::ca_cert_path() const {
    return run_dir() + QStringLiteral("/certs/ca.crt");
}
QString SlapdFixture::other_ca_cert_path() const {
    return run_dir() + QStringLiteral("/certs/other-ca.crt");
}
QString SlapdFixture::ldap_uri() const {
    return QStringLiteral("ldap://127.0.0.1:%1").arg(m_ldap_port);
}
QString SlapdFixture::ldaps_uri() const {
    return QStringLiteral("ldaps://127.0.0.1:%1").arg(m_ldaps_port);
}
QString SlapdFixture::ldapi_uri() const {
    return QStringLiteral("ldapi://") +
           QString(run_dir() + QStringLiteral("/ldapi")).replace(QLatin1Char('/'), QStringLiteral("%2F"));
}

bool SlapdFixture::is_running() const {
    return m_process.is_running();
}

ConnectionParams SlapdFixture::admin_params(const QString& uri) const {
    return user_params(ADMIN_DN, ADMIN_PASSWORD, uri);
}

ConnectionParams SlapdFixture::user_params(const QString& dn, const QString& password,
                                           const QString& uri) const {
    ConnectionParams params;
    params.server = uri.isEmpty() ? ldap_uri() : uri;
    params.username = dn;
    params.password = password;
    params.base_dn = BASE_DN;
    params.timeout = 5;
    return params;
}

// A running server is kept as it is, including its data; reset_data() restores the initial
// entries. After a failure the run directory, and slapd if it was launched, stay until stop().
bool SlapdFixture::start() {
    if (is_running())
        return true;
    m_error.clear();
    if (!available())
        return fail(QStringLiteral("slapd, ldapmodify or openssl not installed"));
    // Short path: the ldapi:// socket path must fit into sun_path.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quorvia-slapd-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QStringLiteral("cannot create run directory: %1").arg(m_dir->errorString()));
    const QString dir = m_dir->path();

    const ToolRun certs =
        run_tool(find_tool(QStringLiteral("bash")),
                 {support_dir() + QStringLiteral("/make_certs.sh"), dir + QStringLiteral("/certs")});
    if (!certs.ok)
        return fail(QStringLiteral("make_certs.sh: %1").arg(certs.failure()));

    QFile templ(support_dir() + QStringLiteral("/slapd.conf.in"));
    if (!templ.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(templ.fileName()));
    QString conf = QString::fromUtf8(templ.readAll());
    conf.replace(QStringLiteral("@DIR@"), dir)
        .replace(QStringLiteral("@CERTS@"), dir + QStringLiteral("/certs"))
        .replace(QStringLiteral("@SUPPORT@"), support_dir());
    QFile out(dir + QStringLiteral("/slapd.conf"));
    if (!out.open(QIODevice::WriteOnly) || out.write(conf.toUtf8()) < 0)
        return fail(QStringLiteral("cannot write slapd.conf"));
    out.close();
    QDir(dir).mkpath(QStringLiteral("db-org"));
    QDir(dir).mkpath(QStringLiteral("db-com"));

    // Each probe closes its port before it returns, so two calls can give the same number, while
    // slapd needs two different ones.
    m_ldap_port = free_port();
    m_ldaps_port = free_port();
    while (m_ldaps_port == m_ldap_port)
        m_ldaps_port = free_port();
    if (!m_ldap_port || !m_ldaps_port)
        return fail(QStringLiteral("no free port on 127.0.0.1"));

    if (!launch())
        return false;
    QFile base(support_dir() + QStringLiteral("/base.ldif"));
    QFile data(support_dir() + QStringLiteral("/data.ldif"));
    if (!base.open(QIODevice::ReadOnly) || !data.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read base.ldif/data.ldif"));
    // The blank lines keep the last record of base.ldif apart from the first of data.ldif.
    // reset_data() loads data.ldif alone, so an entry that base.ldif adds below one of the two
    // base DNs does not come back after a reset.
    return run_ldap_tool(QStringLiteral("ldapmodify"), {QStringLiteral("-a")},
                         base.readAll() + "\n\n" + data.readAll());
}

bool SlapdFixture::launch() {
    const QString dir = m_dir->path();
    // -d keeps slapd in the foreground, as the child that m_process controls. The single arg()
    // call fills in the three URIs in one pass, so the %2F sequences of the ldapi URI are not
    // taken for place markers.
    if (!m_process.start(find_tool(QStringLiteral("slapd")),
                         {QStringLiteral("-d"), QStringLiteral("0"), QStringLiteral("-f"),
                          dir + QStringLiteral("/slapd.conf"), QStringLiteral("-h"),
                          QStringLiteral("%1/ %2/ %3").arg(ldap_uri(), ldaps_uri(), ldapi_uri())},
                         dir + QStringLiteral("/slapd.log")))
        return fail(m_process.error());
    return wait_until_ready();
}

bool SlapdFixture::wait_until_ready() {
    // Ready means that the administrator can bind; the connection made for this stays cached for
    // later calls. A failed bind leaves its LDAP error in m_error, which the time-out message
    // quotes.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (!m_process.is_running()) {
            QFile log(run_dir() + QStringLiteral("/slapd.log"));
            log.open(QIODevice::ReadOnly);
            return fail(QStringLiteral("slapd exited: %1").arg(QString::fromLocal8Bit(log.readAll())));
        }
        if (admin_handle())
            return true;
        QThread::msleep(30);
    }
    return fail(QStringLiteral("slapd not ready after 15 s: %1").arg(m_error));
}

bool SlapdFixture::freeze() {
    return m_process.freeze();
}

bool SlapdFixture::thaw() {
    return m_process.thaw();
}

qint64 SlapdFixture::pid() const {
    return m_process.pid();
}

void SlapdFixture::stop() {
    // The order matters: slapd must be running to act on the unbind and on SIGTERM, and must be
    // gone before its files are removed.
    thaw();
    close_admin_handle();
    m_process.stop();
    const QString dir = run_dir();
    m_dir.reset();
    // A server that was slow to die may still have been writing: try once more.
    if (!dir.isEmpty() && QDir(dir).exists()) {
        QThread::msleep(200);
        if (!QDir(dir).removeRecursively())
            qWarning("SlapdFixture: could not remove %s", qPrintable(dir));
    }
}

bool SlapdFixture::restart() {
    // Directory, configuration, databases and ports are reused, so the URIs stay valid and no LDIF
    // is loaded again.
    if (!m_dir)
        return fail(QStringLiteral("restart before start"));
    thaw();
    close_admin_handle();
    m_process.stop();
    return launch();
}

::ldap* SlapdFixture::admin_handle() {
    // The cached handle is returned without a check that its connection still lives. Code that
    // ends the server or gets no answer must therefore call close_admin_handle(), so that the next
    // call binds anew.
    if (m_admin)
        return m_admin;
    ::ldap* ld = nullptr;
    if (ldap_initialize(&ld, ldapi_uri().toUtf8().constData()) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    timeval tv{30, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The first limit covers connecting, the second the synchronous calls, so a frozen server
    // delays a test instead of blocking it forever.
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    const QByteArray pw = ADMIN_PASSWORD.toUtf8();
    berval cred{ber_len_t(pw.size()), const_cast<char*>(pw.constData())};
    const int rc = ldap_sasl_bind_s(ld, ADMIN_DN.toUtf8().constData(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                    nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        // Taken before the unbind, which frees ld and the diagnostic message with it.
        m_error = ldap_error_text(ld, rc);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    m_admin = ld;
    return m_admin;
}

void SlapdFixture::close_admin_handle() {
    if (m_admin)
        ldap_unbind_ext_s(m_admin, nullptr, nullptr);
    m_admin = nullptr;
}

bool SlapdFixture::run_ldap_tool(const QString& tool, const QStringList& extra_args,
                                 const QByteArray& input) {
    // SASL EXTERNAL on the ldapi socket identifies the caller by the uid and gid of the test
    // process, so no password is passed. This is not the identity that admin_handle() binds with.
    QStringList args{QStringLiteral("-Q"), QStringLiteral("-Y"), QStringLiteral("EXTERNAL"),
                     QStringLiteral("-H"), ldapi_uri()};
    args += extra_args;
    const ToolRun run = run_tool(find_tool(tool), args, input);
    return run.ok || fail(run.failure());
}

bool SlapdFixture::ldap_add(const QString& ldif) {
    // With -a, a record without a changetype is an add; without it, as in ldap_modify(), such a
    // record is a modify. A record that names its changetype keeps it either way.
    return run_ldap_tool(QStringLiteral("ldapmodify"), {QStringLiteral("-a")}, ldif.toUtf8());
}

bool SlapdFixture::ldap_modify(const QString& ldif) {
    return run_ldap_tool(QStringLiteral("ldapmodify"), {}, ldif.toUtf8());
}

bool SlapdFixture::ldap_modify_relaxed(const QString& ldif) {
    return run_ldap_tool(QStringLiteral("ldapmodify"), {QStringLiteral("-e"), QStringLiteral("relax")},
                         ldif.toUtf8());
}

// Deletes everything under `dn` but keeps `dn` itself; a missing `dn` counts as success. The
// subtree is listed first, grouped by depth and then deleted level by level, because slapd refuses
// to delete an entry that still has children.
bool SlapdFixture::delete_below(const QString& dn) {
    ::ldap* ld = admin_handle();
    if (!ld)
        return fail(QStringLiteral("no admin connection: %1").arg(m_error));
    char no_attrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {no_attrs, nullptr};
    // Referral objects are found and deleted as entries, aliases are not followed.
    LDAPControl manage_dsa_it{const_cast<char*>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 0};
    LDAPControl* controls[] = {&manage_dsa_it, nullptr};
    int deref = LDAP_DEREF_NEVER;
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
    LDAPMessage* res = nullptr;
    // Only "no such object" matters from this search; any other error is left for the subtree
    // search to report.
    int rc = ldap_search_ext_s(ld, dn.toUtf8().constData(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", attrs, 0,
                               controls, nullptr, nullptr, 0, &res);
    // One-level first: a subtree search below a missing base is not an error here.
    if (rc == LDAP_NO_SUCH_OBJECT) {
        ldap_msgfree(res);
        return true;
    }
    ldap_msgfree(res);
    res = nullptr;
    rc = ldap_search_ext_s(ld, dn.toUtf8().constData(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0,
                           controls, nullptr, nullptr, 0, &res);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(res);
        const QString text = ldap_error_text(ld, rc);
        close_admin_handle();
        return fail(QStringLiteral("search below %1: %2").arg(dn, text));
    }
    std::map<int, QList<QByteArray>, std::greater<>> by_depth;
    const int own_depth = dn_depth(dn);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char* entry_dn = ldap_get_dn(ld, e);
        const QString text = QString::fromUtf8(entry_dn);
        ldap_memfree(entry_dn);
        const int depth = dn_depth(text);
        // With `dn` "dc=example,dc=org" (depth 1), "ou=people,dc=example,dc=org" has depth 2 and
        // "uid=a,ou=people,dc=example,dc=org" depth 3. The map's greater order puts 3 before 2.
        // The subtree search also returns the base itself, which is left out here.
        if (depth > own_depth)
            by_depth[depth].append(text.toUtf8());
    }
    ldap_msgfree(res);
    // Deepest first; within one depth the deletes are independent and can be pipelined (a window
    // of requests in flight: slapd drops connections with too many pending requests).
    constexpr int WINDOW = 64;
    for (const auto& [depth, dns] : by_depth) {
        QList<int> pending;
        auto collect = [&](int keep) {
            while (pending.size() > keep) {
                LDAPMessage* result = nullptr;
                timeval tv{30, 0};
                // 0 means the time-out and -1 an error. Either way the connection is given up, and
                // the next admin_handle() call opens another.
                if (ldap_result(ld, pending.takeFirst(), LDAP_MSG_ALL, &tv, &result) <= 0) {
                    close_admin_handle();
                    return fail(QStringLiteral("no answer to a delete"));
                }
                int err = 0;
                ldap_parse_result(ld, result, &err, nullptr, nullptr, nullptr, nullptr, 1);
                // An entry that is already gone is as good as deleted.
                if (err != LDAP_SUCCESS && err != LDAP_NO_SUCH_OBJECT)
                    return fail(QStringLiteral("delete below %1: %2").arg(dn, ldap_error_text(ld, err)));
            }
            return true;
        };
        for (const QByteArray& entry_dn : dns) {
            int msgid = 0;
            rc = ldap_delete_ext(ld, entry_dn.constData(), controls, nullptr, &msgid);
            if (rc != LDAP_SUCCESS) {
                close_admin_handle();
                return fail(QStringLiteral("delete %1: %2")
                                .arg(QString::fromUtf8(entry_dn), ldap_error_text(ld, rc)));
            }
            pending.append(msgid);
            // After the 65th request one answer is taken, oldest first, which brings the count
            // back to 64.
            if (!collect(WINDOW))
                return false;
        }
        // Every delete of this depth must be answered before the next depth begins, or a parent
        // could reach slapd while it still has a child.
        if (!collect(0))
            return false;
    }
    return true;
}

bool SlapdFixture::reset_data() {
    if (!is_running())
        return fail(QStringLiteral("slapd is not running"));
    // The two base entries survive, so data.ldif can be added below them again. A failure from
    // here on can leave the data partly deleted.
    if (!delete_below(BASE_DN) || !delete_below(OTHER_BASE_DN))
        return false;
    QFile data(support_dir() + QStringLiteral("/data.ldif"));
    if (!data.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read data.ldif"));
    return run_ldap_tool(QStringLiteral("ldapmodify"), {QStringLiteral("-a")}, data.readAll());
}

// With prefix "load" and count 3 this adds uid=load1 to uid=load3 below `parent_dn`, the first
// with cn "User 1" and sn "1". The prefix enters the DN unescaped, so it must not hold characters
// special to a DN. An entry that already exists makes the call fail, and those added before a
// failure remain. A count of 0 or less adds nothing and succeeds.
bool SlapdFixture::add_people(const QString& parent_dn, int count, const QString& prefix) {
    ::ldap* ld = admin_handle();
    if (!ld)
        return fail(QStringLiteral("no admin connection: %1").arg(m_error));
    constexpr int WINDOW = 64;
    QList<int> pending;
    // The same window as in delete_below(), but without levels: the new entries are siblings, so
    // their order does not matter.
    auto collect = [&](int keep) {
        while (pending.size() > keep) {
            LDAPMessage* result = nullptr;
            timeval tv{30, 0};
            if (ldap_result(ld, pending.takeFirst(), LDAP_MSG_ALL, &tv, &result) <= 0) {
                close_admin_handle();
                return fail(QStringLiteral("no answer to an add"));
            }
            int err = 0;
            ldap_parse_result(ld, result, &err, nullptr, nullptr, nullptr, nullptr, 1);
            if (err != LDAP_SUCCESS)
                return fail(QStringLiteral("add below %1: %2").arg(parent_dn, ldap_error_text(ld, err)));
        }
        return true;
    };
    for (int n = 1; n <= count; ++n) {
        const QByteArray uid = (prefix + QString::number(n)).toUtf8();
        const QByteArray dn = "uid=" + uid + "," + parent_dn.toUtf8();
        const QByteArray cn = "User " + QByteArray::number(n);
        const QByteArray sn = QByteArray::number(n);
        char oc_value[] = "inetOrgPerson";
        char* oc_values[] = {oc_value, nullptr};
        char* uid_values[] = {const_cast<char*>(uid.constData()), nullptr};
        char* cn_values[] = {const_cast<char*>(cn.constData()), nullptr};
        char* sn_values[] = {const_cast<char*>(sn.constData()), nullptr};
        char oc_name[] = "objectClass", uid_name[] = "uid", cn_name[] = "cn", sn_name[] = "sn";
        // Without LDAP_MOD_BVALUES the values are zero-terminated strings in a null-terminated
        // list. libldap encodes the request before ldap_add_ext() returns, so these locals need
        // not outlive the loop pass.
        LDAPMod oc{LDAP_MOD_ADD, oc_name, {oc_values}};
        LDAPMod uid_mod{LDAP_MOD_ADD, uid_name, {uid_values}};
        LDAPMod cn_mod{LDAP_MOD_ADD, cn_name, {cn_values}};
        LDAPMod sn_mod{LDAP_MOD_ADD, sn_name, {sn_values}};
        LDAPMod* mods[] = {&oc, &uid_mod, &cn_mod, &sn_mod, nullptr};
        int msgid = 0;
        const int rc = ldap_add_ext(ld, dn.constData(), mods, nullptr, nullptr, &msgid);
        if (rc != LDAP_SUCCESS)
            return fail(QStringLiteral("add %1: %2").arg(QString::fromUtf8(dn), ldap_error_text(ld, rc)));
        pending.append(msgid);
        if (!collect(WINDOW))
            return false;
    }
    return collect(0);
}

bool SlapdFixture::entry_exists(const QString& dn) {
    ::ldap* ld = admin_handle();
    if (!ld)
        return false;
    char no_attrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {no_attrs, nullptr};
    LDAPMessage* res = nullptr;
    const int rc = ldap_search_ext_s(ld, dn.toUtf8().constData(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs,
                                     0, nullptr, nullptr, nullptr, 0, &res);
    // A failed search gives false as well, so false alone does not prove that the entry is absent.
    const bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
    ldap_msgfree(res);
    return found;
}

QList<QByteArray> SlapdFixture::values(const QString& dn, const QString& attribute) {
    // Stays empty for a missing entry, a missing attribute, a failed search or no connection; the
    // caller cannot tell these apart.
    QList<QByteArray> result;
    ::ldap* ld = admin_handle();
    if (!ld)
        return result;
    const QByteArray name = attribute.toUtf8();
    char* attrs[] = {const_cast<char*>(name.constData()), nullptr};
    LDAPMessage* res = nullptr;
    const int rc = ldap_search_ext_s(ld, dn.toUtf8().constData(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs,
                                     0, nullptr, nullptr, nullptr, 0, &res);
    if (rc == LDAP_SUCCESS) {
        if (LDAPMessage* e = ldap_first_entry(ld, res)) {
            berval** vals = ldap_get_values_len(ld, e, name.constData());
            for (int i = 0; vals && vals[i]; ++i)
                result.append(QByteArray(vals[i]->bv_val, qsizetype(vals[i]->bv_len)));
            ldap_value_free_len(vals);
        }
    }
    ldap_msgfree(res);
    return result;
}

int SlapdFixture::operations_initiated(const QString& kind) {
    // For kind "Search" this reads cn=Search,cn=Operations,cn=Monitor. The reading is itself a
    // search and so adds to that counter.
    const QList<QByteArray> counts = values(QStringLiteral("cn=%1,cn=Operations,cn=Monitor").arg(kind),
                                            QStringLiteral("monitorOpInitiated"));
    bool ok = false;
    // -1 stands for "no number", as 0 is a valid count.
    const int count = counts.isEmpty() ? -1 : counts.first().toInt(&ok);
    return ok ? count : -1;
}
