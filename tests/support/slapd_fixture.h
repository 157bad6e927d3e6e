#pragma once

// A throw-away OpenLDAP server (slapd) on loopback, one per test executable.
//
// What it serves (see tests/support/slapd/):
//   - ldap://127.0.0.1:<port>, ldaps://127.0.0.1:<port> (certificate of its own test CA, valid for
//     127.0.0.1, ::1, localhost and this host's name) and ldapi:// (a socket in the run directory;
//     root connecting with SASL EXTERNAL becomes the rootdn);
//   - BASE_DN "dc=example,dc=org" with the memberof, ppolicy (default policy
//     cn=default,ou=policies,...) and syncprov overlays; ordinary users see at most 500 entries;
//   - OTHER_BASE_DN "dc=example,dc=com" without memberOf, readable anonymously, with a size limit
//     of 5 entries for everyone but the rootdn (for the size-limit cases);
//   - the monitor backend (cn=Monitor, readable by the rootdn only);
//   - the password modules pw-sha2 ({SHA256}, {SHA512}, {SSHA512}) and argon2 ({ARGON2});
//   - the subschema (cn=Subschema) readable only after a bind: anonymous clients get no schema.
// ADMIN_DN / ADMIN_PASSWORD is the rootdn of both suffixes. The data of data.ldif (users jdoe and
// asmith with groups admins/devs below BASE_DN; bob, "Miller (Jr.)", lonely with groups
// staff/owners and cn=data below OTHER_BASE_DN) is loaded at start and by reset_data().
//
// Typical use in a Qt Test class:
//
//     void initTestCase() { QUORVIA_REQUIRE_SLAPD(m_slapd); }
//     void cleanupTestCase() { m_slapd.stop(); }
//     void init() { QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error())); }
//     ...
//     SlapdFixture m_slapd;
//
// The server always stops: stop(), the destructor, and a parent-death signal that ends slapd
// should the test process crash. Start it from the main thread.

#include "ldap/entry_record.h"

#include "support/server_process.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

struct ldap;

class SlapdFixture {
public:
    static inline const QString BASE_DN = QStringLiteral("dc=example,dc=org");
    static inline const QString OTHER_BASE_DN = QStringLiteral("dc=example,dc=com");
    static inline const QString ADMIN_DN = QStringLiteral("cn=admin,dc=example,dc=org");
    static inline const QString ADMIN_PASSWORD = QStringLiteral("secret");
    // Users of data.ldif with their passwords.
    static inline const QString JDOE_DN = QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org");
    static inline const QString JDOE_PASSWORD = QStringLiteral("userpw");
    static inline const QString BOB_DN = QStringLiteral("uid=bob,ou=people,dc=example,dc=com");
    static inline const QString BOB_PASSWORD = QStringLiteral("bobpw");
    static constexpr int OTHER_SIZE_LIMIT = 5;

    SlapdFixture();
    ~SlapdFixture();
    SlapdFixture(const SlapdFixture&) = delete;
    SlapdFixture& operator=(const SlapdFixture&) = delete;

    // Whether slapd and the OpenLDAP/OpenSSL command-line tools it needs are installed.
    static bool available();

    // Makes certificates and configuration, starts slapd and loads base.ldif and data.ldif.
    // Returns false with error() set on failure.
    bool start();
    // Stops slapd (SIGTERM, then SIGKILL after 5 s) and removes the run directory. Idempotent.
    void stop();
    // Stops slapd and starts it again on the same ports with the same data: every connection
    // the server had is gone.
    bool restart();
    bool is_running() const;
    // Freezes slapd (SIGSTOP) so that it accepts connections but answers nothing, and thaws it.
    // freeze() returns once slapd has stopped: a request sent afterwards stays unanswered.
    bool freeze();
    bool thaw();
    qint64 pid() const;
    QString error() const { return m_error; }

    QString ldap_uri() const;  // ldap://127.0.0.1:<port>
    QString ldaps_uri() const; // ldaps://127.0.0.1:<port>
    QString ldapi_uri() const; // ldapi://<socket path, URL-escaped>
    int ldap_port() const { return m_ldap_port; }
    int ldaps_port() const { return m_ldaps_port; }
    QString ca_cert_path() const;       // the CA that signed the server certificate
    QString other_ca_cert_path() const; // an unrelated CA
    QString run_dir() const;

    // Parameters for an admin connection (plain ldap:// unless another URI is given).
    ConnectionParams admin_params(const QString& uri = {}) const;
    ConnectionParams user_params(const QString& dn, const QString& password, const QString& uri = {}) const;

    // Deletes every entry below both suffixes (the suffix entries stay) and reloads data.ldif.
    bool reset_data();
    // Deletes every entry below `dn` (deepest first); the entry itself stays.
    bool delete_below(const QString& dn);
    // Applies LDIF (add records, or records with changetype) as the rootdn with ldapmodify over
    // ldapi:// and SASL EXTERNAL.
    bool ldap_add(const QString& ldif);
    bool ldap_modify(const QString& ldif);
    // ldap_modify with the relax control, which lets the rootdn set operational attributes such
    // as pwdChangedTime.
    bool ldap_modify_relaxed(const QString& ldif);
    // Adds `count` inetOrgPerson entries uid=<prefix><n>,<parent_dn> (n from 1), pipelined.
    bool add_people(const QString& parent_dn, int count, const QString& prefix = QStringLiteral("user"));
    // Whether an entry exists (read as the rootdn).
    bool entry_exists(const QString& dn);
    // Values of one attribute of an entry as raw bytes (read as the rootdn); empty when missing.
    QList<QByteArray> values(const QString& dn, const QString& attribute);
    // How many operations of a kind ("Search", "Bind", "Add", "Modify", "Delete", "Modrdn",
    // "Extended", ...) the server has begun since it started, from cn=Monitor; -1 if unreadable.
    // Each call is itself one search.
    int operations_initiated(const QString& kind);

private:
    bool run_ldap_tool(const QString& tool, const QStringList& extra_args, const QByteArray& input);
    bool launch();
    bool wait_until_ready();
    ::ldap* admin_handle();
    void close_admin_handle();
    bool fail(const QString& message);

    std::unique_ptr<QTemporaryDir> m_dir;
    ServerProcess m_process;
    ::ldap* m_admin = nullptr;
    int m_ldap_port = 0;
    int m_ldaps_port = 0;
    QString m_error;
};

// In initTestCase: fails under CI=true (skips elsewhere) when slapd is missing, then starts it.
#define QUORVIA_REQUIRE_SLAPD(fixture)                                                                       \
    do {                                                                                                     \
        QUORVIA_REQUIRE_COMPONENT(SlapdFixture::available(), "slapd and ldap-utils");                        \
        QVERIFY2((fixture).start(), qPrintable((fixture).error()));                                          \
    } while (false)
