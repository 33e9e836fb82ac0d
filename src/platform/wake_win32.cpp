// Wake-ups, Windows side. WSAPoll waits on sockets only, so a wake is a connected pair of
// loopback TCP sockets: a signal sends one byte on one end and the other end, which the
// session thread polls beside its client, becomes readable.
#include "platform/wake.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {
constexpr int WAKE_DRAIN_CAP = 64;

// Whether the accepted socket is the far end of the one we connected, not some other local
// program that found the short-lived listener first.
bool wake_is_pair(SOCKET connected, SOCKET accepted) {
    sockaddr_in local{}, peer{};
    int local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(connected, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) return false;
    if (getpeername(accepted, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0) return false;
    return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}
} // namespace

int wake_create(plat_wake *w) {
    *w = WAKE_NONE;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return -1;
    BOOL exclusive = TRUE;
    (void)setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
                     sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0; // any free port: the listener lives only until the pair is connected
    int addr_len = sizeof addr;
    SOCKET connected = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &addr_len) == 0 && listen(listener, 1) == 0) {
        connected = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connected != INVALID_SOCKET &&
            connect(connected, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            accepted = accept(listener, nullptr, nullptr);
        }
    }
    closesocket(listener);
    if (accepted != INVALID_SOCKET && !wake_is_pair(connected, accepted)) {
        closesocket(accepted);
        accepted = INVALID_SOCKET;
    }
    if (accepted == INVALID_SOCKET) {
        if (connected != INVALID_SOCKET) closesocket(connected);
        return -1;
    }
    // Neither end may ever block: a signal into a full buffer is not needed (the waiting end
    // is readable already), and a clear reads only what is there.
    u_long nonblocking = 1;
    const long fionbio = static_cast<long>(FIONBIO); // the macro is unsigned, the parameter signed
    (void)ioctlsocket(connected, fionbio, &nonblocking);
    (void)ioctlsocket(accepted, fionbio, &nonblocking);
    BOOL nodelay = TRUE;
    (void)setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nodelay), sizeof nodelay);
    w->signal_end = static_cast<net_socket>(connected);
    w->wait_end = static_cast<net_socket>(accepted);
    return 0;
}

void wake_destroy(plat_wake *w) {
    if (w->signal_end != NET_INVALID) closesocket(static_cast<SOCKET>(w->signal_end));
    if (w->wait_end != NET_INVALID) closesocket(static_cast<SOCKET>(w->wait_end));
    *w = WAKE_NONE;
}

void wake_signal(const plat_wake *w) {
    if (w->signal_end == NET_INVALID) return;
    const char one = 1;
    (void)send(static_cast<SOCKET>(w->signal_end), &one, 1, 0);
}

void wake_clear(const plat_wake *w) {
    if (w->wait_end == NET_INVALID) return;
    char buf[WAKE_DRAIN_CAP];
    while (recv(static_cast<SOCKET>(w->wait_end), buf, sizeof buf, 0) > 0) {
    }
}

void wake_wait(const plat_wake *w, int32_t timeout_ms) {
    if (w->wait_end == NET_INVALID) {
        Sleep(static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0));
        return;
    }
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(w->wait_end);
    p.events = POLLRDNORM;
    (void)WSAPoll(&p, 1, timeout_ms);
}
