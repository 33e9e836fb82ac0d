// TCP sockets for the transport and the session loop. One source file per platform.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket handle wide enough for every platform's (a Win32 SOCKET is pointer-sized).
typedef int64_t net_socket;
constexpr net_socket NET_INVALID = -1;

int net_init();     // 0, or -1 when the socket library cannot be started
void net_cleanup();
// Listening IPv4 socket (SO_REUSEADDR, backlog 1) on the port, on 127.0.0.1 when
// loopback_only is set, else on all interfaces; NET_INVALID on failure.
net_socket net_listen(int32_t port, int loopback_only);
// A connected socket (5 s send time-out, keep-alive, no Nagle delay), or NET_INVALID when none arrived in
// time, the accept failed or the wait was woken. `wake` is a wake's waiting end
// (platform/wake.h) polled beside the socket, or NET_INVALID.
net_socket net_accept(net_socket listener, int32_t timeout_ms, net_socket wake = NET_INVALID);
// The IPv4 address of a connected socket's peer, in host byte order (127.0.0.1 is
// 0x7f000001); 0 when it cannot be told.
uint32_t net_peer_ipv4(net_socket s);
// Bytes received (> 0); 0 when nothing arrived in time or the wait was woken; -1 when the
// peer closed or it failed.
int32_t net_recv(net_socket s, char *buf, int32_t cap, int32_t timeout_ms, net_socket wake = NET_INVALID);
// len when the whole buffer was accepted in one call; -1 otherwise.
int32_t net_send(net_socket s, const char *bytes, int32_t len);
// Ends both directions of a connection that another thread may be using: a send blocked in
// it fails at once and a receive sees the end. The handle stays open until net_close.
void net_shutdown(net_socket s);
void net_close(net_socket s);
