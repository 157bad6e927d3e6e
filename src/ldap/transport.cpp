#include "ldap/transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int tcp_connect(const QString& host, int port, int timeout_seconds, QString* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int gai =
        getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &addresses);
    if (gai != 0) {
        *error = QStringLiteral("Hostname '%1' konnte nicht aufgelöst werden: %2")
                     .arg(host, QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    QString last_error = QStringLiteral("Keine Adresse für '%1'").arg(host);
    int fd = -1;
    for (addrinfo* ai = addresses; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_error = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int polled;
            do {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                polled = ::poll(&pfd, 1, int(std::max<qint64>(0, left.count())));
            } while (polled < 0 && errno == EINTR);
            if (polled == 0) {
                ::close(fd);
                fd = -1;
                last_error = QStringLiteral("Keine Antwort von %1:%2 innerhalb von %3 Sekunden")
                                 .arg(host)
                                 .arg(port)
                                 .arg(timeout_seconds);
                break;
            }
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            rc = so_error == 0 ? 0 : -1;
            errno = so_error;
        }
        if (rc == 0)
            break;
        last_error = errno == ECONNREFUSED
                         ? QStringLiteral("Verbindung zu %1:%2 abgelehnt").arg(host).arg(port)
                         : QStringLiteral("Verbindung zu %1:%2 fehlgeschlagen: %3")
                               .arg(host)
                               .arg(port)
                               .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(addresses);
    if (fd < 0) {
        *error = last_error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}
