#pragma once

// The set-up that widget tests against a directory server share, so that every test function
// starts alike: a temporary HOME for the whole executable (with automatic update checks off, so
// that no window built by a test asks an update server), a directory server whose data is reset
// before each test function, scripted prompts installed for each test function and a client
// connected to the server as its administrator.
//
//     UiTestContext m_ui;
//     void initTestCase() { m_ui.start_home(); QUORVIA_REQUIRE_SLAPD(m_ui.slapd); }
//     void cleanupTestCase() { m_ui.stop(); }
//     void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
//     void cleanup() { m_ui.end_test(); }

#include "ldap/client.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <memory>

class UiTestContext {
public:
    struct Options {
        bool client = true;     // connect `client` before each test function
        int client_timeout = 0; // the client's time-out in seconds; 0 keeps the fixture's
    };

    UiTestContext();
    explicit UiTestContext(Options options);
    ~UiTestContext();
    UiTestContext(const UiTestContext&) = delete;
    UiTestContext& operator=(const UiTestContext&) = delete;

    // initTestCase, before the server starts.
    void start_home();
    // cleanupTestCase: drops the client and stops the server.
    void stop();
    // init: resets the server's data, installs new prompts and connects a new client. False with
    // error() set when that fails.
    bool begin_test();
    // cleanup: removes the prompts and drops the client.
    void end_test();
    QString error() const { return m_error; }

    ScriptedPrompts& prompts() { return *m_prompts; }
    const ScriptedPrompts& prompts() const { return *m_prompts; }
    const TempHome& home() const { return *m_home; }

    SlapdFixture slapd;
    std::shared_ptr<LDAPClient> client;

private:
    Options m_options;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;
    QString m_error;
};
