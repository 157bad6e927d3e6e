/*
 * Holds the surroundings of a widget test: begin_test() resets the server data, installs prompts
 * and connects, stopping at the first failure. end_test() undoes the per-test part, and stop()
 * ends the server. The destructor runs both again, so either may be called twice.
 */
#include "support/ui_context.h"

UiTestContext::UiTestContext() : UiTestContext(Options{}) {}

UiTestContext::UiTestContext(Options options) : m_options(options) {}

UiTestContext::~UiTestContext() {
    end_test();
    stop();
}

void UiTestContext::start_home() {
    m_home = std::make_unique<TempHome>();
    disable_automatic_update_checks();
}

void UiTestContext::stop() {
    client.reset();
    slapd.stop();
}

bool UiTestContext::begin_test() {
    m_error.clear();
    if (!slapd.reset_data()) {
        m_error = slapd.error();
        return false;
    }
    m_prompts = std::make_unique<ScriptedPrompts>();
    m_override = std::make_unique<PromptsOverride>(*m_prompts);
    if (!m_options.client)
        return true;
    ConnectionParams params = slapd.admin_params();
    if (m_options.client_timeout > 0)
        params.timeout = m_options.client_timeout;
    try {
        client = std::make_shared<LDAPClient>(params);
    } catch (const std::exception& error) {
        m_error = QStringLiteral("no connection to the test server: %1").arg(QString::fromUtf8(error.what()));
        return false;
    }
    return true;
}

void UiTestContext::end_test() {
    // The override was built on a reference to *m_prompts, so it goes first.
    m_override.reset();
    m_prompts.reset();
    client.reset();
}
