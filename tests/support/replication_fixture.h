#pragma once

// Replicating OpenLDAP servers on loopback, one topology per start(), each node a slapd 2.5 with
// its own slapd.conf, suffix BASE_DN and rootdn ADMIN_DN. The configuration tree cn=config is
// readable by ADMIN_DN only (anyone else gets noSuchObject below it). Node 0 is the server a test
// looks at; node 1, where there is one, is its peer or provider.
//
//   MultiProvider  nodes 0 and 1, server IDs 1 and 2, each replicating from the other
//                  (refreshAndPersist, multiprovider on, syncprov)
//   SingleProvider node 0 alone with the sync provider overlay
//   Cascading      node 1 provider; node 0 replicates from it and runs syncprov itself, without
//                  server ID or multiprovider (it refuses writes)
//   ConsumerOnly   node 1 provider; node 0 a plain consumer that refreshes once at start and then
//                  only every hour, so that writes to node 1 leave it behind
//
// ADMIN_PASSWORD holds a double quote, blanks and " rid=", as a replication password that
// slapd stores unescaped in olcSyncrepl. USER_DN / USER_PASSWORD is an ordinary user of node 0's
// data, who may read the directory but not cn=config.

#include "ldap/entry_record.h"

#include "support/server_process.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class ReplicationFixture {
public:
    enum class Topology { MultiProvider, SingleProvider, Cascading, ConsumerOnly };

    static inline const QString BASE_DN = QStringLiteral("dc=example,dc=org");
    static inline const QString ADMIN_DN = QStringLiteral("cn=admin,dc=example,dc=org");
    static inline const QString ADMIN_PASSWORD = QStringLiteral("ge\"heim rid=9 x");
    static inline const QString USER_DN = QStringLiteral("uid=reader,dc=example,dc=org");
    static inline const QString USER_PASSWORD = QStringLiteral("readerpw");

    ReplicationFixture() = default;
    ~ReplicationFixture();
    ReplicationFixture(const ReplicationFixture&) = delete;
    ReplicationFixture& operator=(const ReplicationFixture&) = delete;

    static bool available();
    // Starts the topology's nodes with the base entry and USER_DN, and waits until node 0 has
    // them (replicated where node 0 is a consumer).
    bool start(Topology topology);
    void stop();
    // Stops one node (SIGTERM): its peers then find it unreachable.
    bool stop_node(int node);
    // Kills one node (SIGKILL): its port refuses connections.
    bool kill_node(int node);
    // Freezes one node (SIGSTOP): connections are accepted, but nothing is answered.
    bool pause_node(int node);
    QString error() const { return m_error; }

    int node_count() const { return int(m_nodes.size()); }
    QString uri(int node) const; // ldap://127.0.0.1:<port>/
    ConnectionParams admin_params(int node = 0) const;
    ConnectionParams user_params(int node = 0) const;

    // ldapmodify -a as the rootdn on a node.
    bool ldap_add(int node, const QString& ldif);
    // Waits (bounded) until an entry is readable on a node.
    bool wait_for_entry(int node, const QString& dn, int timeout_ms = 10000);

private:
    struct Node {
        QString dir;
        int port = 0;
        ServerProcess process;
    };
    bool launch(int node, const QString& conf);
    bool fail(const QString& message);

    std::unique_ptr<QTemporaryDir> m_dir;
    QList<std::shared_ptr<Node>> m_nodes;
    QString m_error;
};

#define QUORVIA_REQUIRE_REPLICATION(fixture, topology)                                                       \
    do {                                                                                                     \
        QUORVIA_REQUIRE_COMPONENT(ReplicationFixture::available(), "slapd (syncprov) and ldap-utils");       \
        QVERIFY2((fixture).start(topology), qPrintable((fixture).error()));                                  \
    } while (false)
