/*
 * Runs a small TCP server in one thread that polls the wake pipe, the listening socket and its
 * clients together. Bytes read go both into a buffer of their connection, which the responder
 * sees, and into the shared m_received, which the test reads under m_mutex. The destructor ends
 * the loop through the wake pipe and joins the thread before it closes the descriptors. A separate
 * helper builds an LDAP answer by hand for use in a responder.
 */
#include "support/raw_listener.h"

#include "utils/process_signals.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// The caller owns the returned socket and both pipe ends and has to close them.
int open_loopback_listener(int* port, int wake[2]) {
    // A test process talks to servers like the program does: SIGPIPE ignored, as in main().
    ignore_broken_pipe_signal();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which one it was.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    // The destructors test wake[1] for -1 before they write to it.
    if (::pipe2(wake, O_CLOEXEC) != 0)
        wake[0] = wake[1] = -1;
    return fd;
}

RawListener::RawListener(Mode mode, Responder responder, QByteArray greeting)
    : m_mode(mode), m_responder(std::move(responder)), m_greeting(std::move(greeting)) {
    m_listen_fd = open_loopback_listener(&m_port, m_wake);
    m_thread = std::thread([this] { run(); });
}

RawListener::~RawListener() {
    if (m_wake[1] >= 0) {
        const char stop = 's';
        [[maybe_unused]] const auto written = ::write(m_wake[1], &stop, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

QByteArray RawListener::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void RawListener::run() {
    struct Client {
        int fd;
        QByteArray data;
    };
    std::vector<Client> clients;
    for (;;) {
        // The wake pipe is entry 0 and the listener entry 1, so clients[i] is polled as entry i +
        // 2. The read loop below relies on this order.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        for (const Client& client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), 1000) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++m_connections;
                if (m_mode == Mode::CloseAtOnce) {
                    ::close(fd);
                } else {
                    if (!m_greeting.isEmpty()) [[maybe_unused]]
                        const auto written = ::write(fd, m_greeting.constData(), size_t(m_greeting.size()));
                    // The new client has no entry in fds yet, so it is first read in the next
                    // round. That is why the loop below runs to fds.size() and not over clients.
                    clients.push_back({fd, {}});
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client& client = clients[i - 2];
            char buffer[4096];
            const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(client.fd);
                // Only marked here: erasing inside the loop would shift the clients against their
                // entries in fds.
                client.fd = -1;
                continue;
            }
            client.data.append(buffer, n);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(buffer, n);
            }
            if (m_mode == Mode::Respond && m_responder) {
                // The responder gets the connection's whole input each time, not just the last
                // read: after reads of 10 and 4 bytes it sees 14. It runs in the listener thread
                // without the lock, so a slow one holds up the other clients.
                const QByteArray reply = m_responder(client.data);
                if (!reply.isEmpty()) [[maybe_unused]]
                    const auto written = ::write(client.fd, reply.constData(), size_t(reply.size()));
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
    }
    for (const Client& client : clients)
        ::close(client.fd);
}

QByteArray RawListener::extended_response(const QByteArray& received, int result_code,
                                          const QByteArray& diagnostic) {
    // LDAPMessage ::= SEQUENCE { messageID INTEGER, protocolOp ... }: the request starts with
    // 30 <len> 02 <idlen> <id>; short lengths are enough for the requests seen here.
    QByteArray id = QByteArray::fromHex("01");
    if (received.size() > 4 && quint8(received[0]) == 0x30) {
        int pos = 1;
        const quint8 first_length = quint8(received[pos]);
        // Skips the sequence length: a short one leaves pos at 2, while 0x84 with its four length
        // bytes leaves it at 6. If no integer follows, the ID stays 01.
        pos += first_length & 0x80 ? 1 + (first_length & 0x7f) : 1;
        if (pos + 1 < received.size() && received[pos] == 0x02) {
            const int id_length = quint8(received[pos + 1]);
            id = received.mid(pos + 2, id_length);
        }
    }
    QByteArray result;
    result += '\x0a'; // resultCode ENUMERATED
    result += '\x01';
    result += char(result_code);
    result += '\x04'; // matchedDN
    // Appended as a char; as a C string, a zero byte would add nothing.
    result += '\x00';
    result += '\x04'; // diagnosticMessage
    result += char(diagnostic.size());
    result += diagnostic;
    QByteArray op;
    op += '\x78'; // [APPLICATION 24] ExtendedResponse
    op += char(result.size());
    op += result;
    // Built from the inside out, since each length precedes its content. Lengths are single bytes
    // and must stay below 128. With a one-byte ID and no diagnostic, result is 7 bytes, op 9 and
    // body 12, so the message starts 30 0c and is 14 bytes long.
    QByteArray body;
    body += '\x02';
    body += char(id.size());
    body += id;
    body += op;
    QByteArray message;
    message += '\x30';
    message += char(body.size());
    message += body;
    return message;
}
