// Ends the session thread's socket wait from another thread: the wait polls the wake's
// waiting end beside its socket, and a signal makes that end readable. One source file per
// platform.
#pragma once

#include "platform/net.h"

// Both ends are NET_INVALID while no wake exists; a signal then does nothing.
struct plat_wake {
    net_socket wait_end;   // polled by the waiting thread (see net_accept, net_recv)
    net_socket signal_end; // written by the signalling thread
};

constexpr plat_wake WAKE_NONE = {NET_INVALID, NET_INVALID};

// 0 when the wake is ready; -1 when the platform could not make one (the wake stays absent).
// Call after net_init: on some platforms the wake is made of sockets.
int wake_create(plat_wake *w);
void wake_destroy(plat_wake *w); // leaves it absent
// Any thread; never blocks. Signals that arrive before the next clear count as one.
void wake_signal(const plat_wake *w);
// The waiting thread, before it looks for work: takes every signal given so far, so the next
// poll waits until a later one.
void wake_clear(const plat_wake *w);
// The waiting thread: waits until a signal or the time-out, whichever comes first; without a
// wake, the whole time-out.
void wake_wait(const plat_wake *w, int32_t timeout_ms);
