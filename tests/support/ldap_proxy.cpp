/*
 * Relays LDAP between clients and a server, splitting both byte streams into whole BER messages so
 * that a connection can be dropped around a chosen request. One thread accepts connections and
 * gives each one it keeps a session thread with its own socket to the server. The sessions share
 * the request counts and the single armed cut under m_mutex; the accepting flag and the delay are
 * atomics. A byte written to the wake pipe is never read back, so it ends the accept loop and the
 * sessions alike.
 */
#include "support/ldap_proxy.h"

#include "support/raw_listener.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Length of the whole BER message at the start of `buffer`, or 0 while it is incomplete.
qsizetype message_length(const QByteArray& buffer) {
    // A first length byte below 0x80 is the length itself; otherwise its low seven bits tell how
    // many length bytes follow. For 30 84 00 00 00 0c, bytes is 4, header 6 and length 12, so the
    // message is whole at 18 bytes.
    if (buffer.size() < 2)
        return 0;
    const auto first = static_cast<unsigned char>(buffer[1]);
    qsizetype header = 2;
    qsizetype length = first;
    if (first & 0x80) {
        const int bytes = first & 0x7f;
        if (buffer.size() < 2 + bytes)
            return 0;
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | static_cast<unsigned char>(buffer[2 + i]);
        header += bytes;
    }
    return buffer.size() >= header + length ? header + length : 0;
}

// The protocol op tag of a whole message (after the message ID).
unsigned char op_tag(const QByteArray& message) {
    // Steps over the outer header, then the message ID. In 30 0c 02 01 05 66 the ID's tag is at 2
    // and its length at 3, which puts the op tag at 5. A message with no integer in that place
    // yields 0.
    qsizetype at = 2;
    const auto first = static_cast<unsigned char>(message[1]);
    if (first & 0x80)
        at += first & 0x7f;
    if (at + 1 >= message.size() || message[at] != 0x02)
        return 0;
    at += 2 + static_cast<unsigned char>(message[at + 1]);
    return at < message.size() ? static_cast<unsigned char>(message[at]) : 0;
}

bool send_all(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

} // namespace

LdapProxy::LdapProxy(int server_port) : m_server_port(server_port) {
    // The thread polls the listener and the wake pipe, so both must exist before it starts.
    m_listen_fd = open_loopback_listener(&m_port, m_wake);
    m_thread = std::thread([this] { run(); });
}

LdapProxy::~LdapProxy() {
    if (m_wake[1] >= 0)
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    // run() is what adds sessions, so it has to end before m_sessions can be walked. The
    // descriptors are closed last because the threads still poll them.
    m_thread.join();
    for (std::thread& session : m_sessions)
        session.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

QByteArray LdapProxy::uri() const {
    return QByteArray("ldap://127.0.0.1:") + QByteArray::number(m_port);
}

// Replaces a cut that is still armed. nth must be at least 1, as the countdown drops before it is
// compared with 0: with 2, the first match leaves 1 and passes, and the second is cut.
void LdapProxy::cut(unsigned char request_tag, Cut how, int nth) {
    std::lock_guard lock(m_mutex);
    m_cut_tag = request_tag;
    m_cut = how;
    m_cut_countdown = nth;
}

int LdapProxy::requests(unsigned char request_tag) const {
    std::lock_guard lock(m_mutex);
    return m_counts[request_tag];
}

void LdapProxy::run() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[1].revents)
            return;
        const int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (!m_accepting) {
            ::close(client);
            continue;
        }
        m_sessions.emplace_back([this, client] { serve(client); });
    }
}

void LdapProxy::serve(int client_fd) {
    const int server_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(m_server_port));
    if (::connect(server_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server_fd);
        ::close(client_fd);
        return;
    }
    int one = 1;
    ::setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QByteArray from_client;
    QByteArray from_server;
    char chunk[65536];
    bool open = true;
    while (open) {
        pollfd fds[3] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        if (fds[0].revents) {
            const ssize_t n = ::recv(client_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            from_client.append(chunk, n);
            // One read can hold several messages or part of one; an incomplete rest waits in the
            // buffer for the next read.
            while (const qsizetype length = message_length(from_client)) {
                const QByteArray message = from_client.left(length);
                from_client.remove(0, length);
                const unsigned char tag = op_tag(message);
                Cut how = Cut::None;
                {
                    std::lock_guard lock(m_mutex);
                    // Counted before the cut is decided, so a request dropped by BeforeRequest is
                    // counted too.
                    ++m_counts[tag];
                    // The decrement stands last in the condition so that requests of another kind
                    // leave the countdown alone.
                    if (m_cut != Cut::None && tag == m_cut_tag && --m_cut_countdown == 0) {
                        how = m_cut;
                        m_cut = Cut::None;
                    }
                }
                if (how == Cut::BeforeRequest) {
                    open = false;
                    break;
                }
                if (!send_all(server_fd, message)) {
                    open = false;
                    break;
                }
                if (how == Cut::AfterRequest) {
                    // The server applies the request; its answer never comes through.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    open = false;
                    break;
                }
            }
        }
        // After a cut, open is false and server data that is already waiting must not reach the
        // client.
        if (open && fds[1].revents) {
            const ssize_t n = ::recv(server_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            from_server.append(chunk, n);
            while (const qsizetype length = message_length(from_server)) {
                // This sleeps in the session thread: three messages at 100 ms take at least 300
                // ms, and the client's requests wait meanwhile.
                if (const int delay = m_delay_ms; delay > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                if (!send_all(client_fd, from_server.left(length))) {
                    open = false;
                    break;
                }
                from_server.remove(0, length);
            }
        }
    }
    ::close(server_fd);
    ::close(client_fd);
}
