#pragma once

// A TCP proxy on 127.0.0.1 in front of a real directory server, passing whole LDAP messages both
// ways, that misbehaves on request: for what a real server cannot be made to do on cue (an answer
// lost after the server applied the change, a server that sends its entries slowly).

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class LdapProxy {
public:
    // What happens to the next request of a kind (an LDAP protocol op tag, e.g. MODIFY_REQUEST).
    enum class Cut {
        None,
        AfterRequest,  // the request reaches the server; the connection closes before its answer
        BeforeRequest, // the connection closes without passing the request on
    };
    static constexpr unsigned char ADD_REQUEST = 0x68;
    static constexpr unsigned char MODIFY_REQUEST = 0x66;
    static constexpr unsigned char DELETE_REQUEST = 0x4a;
    static constexpr unsigned char MODDN_REQUEST = 0x6c;

    explicit LdapProxy(int server_port);
    ~LdapProxy();
    LdapProxy(const LdapProxy&) = delete;
    LdapProxy& operator=(const LdapProxy&) = delete;

    int port() const { return m_port; }
    QByteArray uri() const;

    // Arms a cut for the n-th request of the kind from now on (1: the next one).
    void cut(unsigned char request_tag, Cut how, int nth = 1);
    // Whether new connections are taken (refused ones are closed at once).
    void set_accepting(bool accepting) { m_accepting = accepting; }
    // Each message from the server to the client waits this long before it is passed on.
    void set_server_delay(std::chrono::milliseconds delay) { m_delay_ms = int(delay.count()); }
    // How many requests of the kind have passed so far.
    int requests(unsigned char request_tag) const;

private:
    void run();
    void serve(int client_fd);

    int m_server_port;
    int m_listen_fd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_accepting{true};
    std::atomic<int> m_delay_ms{0};
    mutable std::mutex m_mutex;
    unsigned char m_cut_tag = 0;
    Cut m_cut = Cut::None;
    int m_cut_countdown = 0;
    int m_counts[256] = {};
    std::vector<std::thread> m_sessions;
    std::thread m_thread;
};
