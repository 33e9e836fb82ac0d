// TCP sockets, POSIX side.
#include "platform/net.h"

#include "platform/fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

int net_init() { return 0; }

void net_cleanup() {}

net_socket net_listen(int32_t port, int loopback_only) {
    if (fault_hit(FAULT_LISTEN)) return NET_INVALID;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return NET_INVALID;
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return NET_INVALID;
    }
    return fd;
}

// 1 when the socket is readable; 0 when the time-out passed, the poll failed or only the
// wake's end became readable. poll skips a negative descriptor, so no wake costs nothing.
static int net_poll_readable(int fd, int32_t timeout_ms, net_socket wake) {
    struct pollfd p[2] {};
    p[0].fd = fd;
    p[0].events = POLLRDNORM;
    p[1].fd = static_cast<int>(wake);
    p[1].events = POLLIN; // an eventfd reports POLLIN only, never POLLRDNORM
    int r = poll(p, 2, timeout_ms);
    return r > 0 && p[0].revents != 0 ? 1 : 0;
}

net_socket net_accept(net_socket listener, int32_t timeout_ms, net_socket wake) {
    if (listener == NET_INVALID) return NET_INVALID;
    int lfd = static_cast<int>(listener);
    if (!net_poll_readable(lfd, timeout_ms, wake)) return NET_INVALID;
    if (fault_hit(FAULT_ACCEPT)) return NET_INVALID;
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return NET_INVALID;
    struct timeval tv {};
    tv.tv_sec = 5;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Every message is one whole line sent at once: Nagle's algorithm would hold a line back
    // until the client's delayed acknowledgement of the one before (40 ms and more).
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

uint32_t net_peer_ipv4(net_socket s) {
    if (s == NET_INVALID) return 0;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return 0;
    return ntohl(peer.sin_addr.s_addr);
}

int32_t net_recv(net_socket s, char *buf, int32_t cap, int32_t timeout_ms, net_socket wake) {
    if (s == NET_INVALID || cap <= 0) return -1;
    int fd = static_cast<int>(s);
    if (!net_poll_readable(fd, timeout_ms, wake)) return 0;
    if (fault_hit(FAULT_RECV)) return -1;
    ssize_t n = recv(fd, buf, static_cast<size_t>(cap), 0);
    if (n <= 0) return -1;
    return static_cast<int32_t>(n);
}

int32_t net_send(net_socket s, const char *bytes, int32_t len) {
    if (s == NET_INVALID || len < 0) return -1;
    if (fault_hit(FAULT_SEND)) return -1;
    // MSG_NOSIGNAL: a peer that has gone must fail the send, not raise SIGPIPE in the simulator.
    ssize_t n = send(static_cast<int>(s), bytes, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n == len ? len : -1;
}

void net_shutdown(net_socket s) {
    if (s != NET_INVALID) (void)shutdown(static_cast<int>(s), SHUT_RDWR);
}

void net_close(net_socket s) {
    if (s != NET_INVALID) close(static_cast<int>(s));
}
