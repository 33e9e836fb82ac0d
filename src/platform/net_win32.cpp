// TCP sockets, Windows side (Windows Sockets 2.2).
#include "platform/net.h"

#include "platform/fault.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

static_assert(sizeof(SOCKET) <= sizeof(net_socket), "a SOCKET must fit the portable handle");
static_assert(static_cast<net_socket>(INVALID_SOCKET) == NET_INVALID, "the invalid handles must agree");

static SOCKET net_native(net_socket s) { return static_cast<SOCKET>(s); }

// Every socket of ours: overlapped, because without it Windows ignores SO_SNDTIMEO and a send
// to a client that stopped reading blocks for as long as the peer's TCP stack lets it; and not
// inheritable, so a program the simulator starts never holds our port open.
static SOCKET net_new_socket() {
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Our own successful start-ups not yet cleaned up. Windows Sockets counts start-ups per
// process, and the simulator uses it too: a clean-up without a start-up of ours (a stop after a
// start that failed, or a second stop) would take one of the simulator's away and could shut
// its networking down.
static std::atomic<int32_t> net_startups{0};

int net_init() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    net_startups.fetch_add(1);
    return 0;
}

void net_cleanup() {
    int32_t held = net_startups.load();
    while (held > 0 && !net_startups.compare_exchange_weak(held, held - 1)) {
    }
    if (held > 0) (void)WSACleanup();
}

net_socket net_listen(int32_t port, int loopback_only) {
    if (fault_hit(FAULT_LISTEN)) return NET_INVALID;
    SOCKET s = net_new_socket();
    if (s == INVALID_SOCKET) return NET_INVALID;
    // Never SO_REUSEADDR here: on Windows it lets a second program bind a port that is in use,
    // so probing for the first free port would find a taken one "free". Exclusive use makes a
    // bind on a taken port fail, as the probing needs.
    BOOL exclusive = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
        closesocket(s);
        return NET_INVALID;
    }
    return static_cast<net_socket>(s);
}

// 1 when the socket is readable; 0 when the time-out passed, the poll failed or only the
// wake's end (a socket too, see wake_win32.cpp) became readable.
static int net_poll_readable(SOCKET s, int32_t timeout_ms, net_socket wake) {
    WSAPOLLFD p[2]{};
    p[0].fd = s;
    p[0].events = POLLRDNORM;
    p[1].fd = net_native(wake);
    p[1].events = POLLRDNORM;
    ULONG count = wake != NET_INVALID ? 2 : 1;
    return WSAPoll(p, count, timeout_ms) > 0 && p[0].revents != 0 ? 1 : 0;
}

net_socket net_accept(net_socket listener, int32_t timeout_ms, net_socket wake) {
    if (listener == NET_INVALID) return NET_INVALID;
    SOCKET ls = net_native(listener);
    if (!net_poll_readable(ls, timeout_ms, wake)) return NET_INVALID;
    if (fault_hit(FAULT_ACCEPT)) return NET_INVALID;
    // The accepted socket takes the listener's attributes, overlapped and not inheritable.
    SOCKET s = accept(ls, nullptr, nullptr);
    if (s == INVALID_SOCKET) return NET_INVALID;
    DWORD send_timeout_ms = 5000;
    (void)setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&send_timeout_ms),
                     sizeof send_timeout_ms);
    BOOL keepalive = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&keepalive), sizeof keepalive);
    // Every message is one whole line sent at once: Nagle's algorithm would hold a line back
    // until the client's delayed acknowledgement of the one before (40 ms and more).
    BOOL nodelay = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nodelay), sizeof nodelay);
    return static_cast<net_socket>(s);
}

uint32_t net_peer_ipv4(net_socket s) {
    if (s == NET_INVALID) return 0;
    sockaddr_in peer{};
    int len = sizeof peer;
    if (getpeername(net_native(s), reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return 0;
    return ntohl(peer.sin_addr.s_addr);
}

int32_t net_recv(net_socket s, char *buf, int32_t cap, int32_t timeout_ms, net_socket wake) {
    if (s == NET_INVALID || cap <= 0) return -1;
    SOCKET ns = net_native(s);
    if (!net_poll_readable(ns, timeout_ms, wake)) return 0;
    if (fault_hit(FAULT_RECV)) return -1;
    int n = recv(ns, buf, cap, 0);
    if (n <= 0) return -1;
    return n;
}

int32_t net_send(net_socket s, const char *bytes, int32_t len) {
    if (s == NET_INVALID || len < 0) return -1;
    if (fault_hit(FAULT_SEND)) return -1;
    int n = send(net_native(s), bytes, len, 0);
    return n == len ? len : -1;
}

void net_shutdown(net_socket s) {
    if (s == NET_INVALID) return;
    (void)shutdown(net_native(s), SD_BOTH);
    // A send already blocked in another thread is overlapped I/O underneath (the socket is
    // overlapped); cancelling the handle's I/O makes it fail now rather than at its time-out.
    (void)CancelIoEx(reinterpret_cast<HANDLE>(net_native(s)), nullptr);
}

void net_close(net_socket s) {
    if (s != NET_INVALID) (void)closesocket(net_native(s));
}
