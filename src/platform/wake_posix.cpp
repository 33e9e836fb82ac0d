// Wake-ups, POSIX side: an eventfd where the system has one, else a non-blocking pipe.
#include "platform/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

int wake_create(plat_wake *w) {
    *w = WAKE_NONE;
#if defined(__linux__)
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    w->wait_end = fd;
    w->signal_end = fd;
#else
    int fds[2];
    if (pipe(fds) != 0) return -1;
    for (int fd : fds) {
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    w->wait_end = fds[0];
    w->signal_end = fds[1];
#endif
    return 0;
}

void wake_destroy(plat_wake *w) {
    if (w->signal_end != NET_INVALID && w->signal_end != w->wait_end) close(static_cast<int>(w->signal_end));
    if (w->wait_end != NET_INVALID) close(static_cast<int>(w->wait_end));
    *w = WAKE_NONE;
}

void wake_signal(const plat_wake *w) {
    if (w->signal_end == NET_INVALID) return;
    // A full pipe or an eventfd counter near its limit refuses the write, but then the
    // waiting end is readable already, which is all a signal has to achieve.
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(static_cast<int>(w->signal_end), &one, w->signal_end == w->wait_end ? sizeof one : 1);
    } while (r < 0 && errno == EINTR);
}

void wake_clear(const plat_wake *w) {
    if (w->wait_end == NET_INVALID) return;
    // An eventfd read takes the whole counter at once; a pipe is read until it is empty.
    const bool counter = w->signal_end == w->wait_end;
    char buf[64];
    for (;;) {
        ssize_t r = read(static_cast<int>(w->wait_end), buf, counter ? sizeof(uint64_t) : sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || counter) return;
    }
}

void wake_wait(const plat_wake *w, int32_t timeout_ms) {
    // poll skips a negative descriptor, so without a wake this only sleeps.
    struct pollfd p {};
    p.fd = static_cast<int>(w->wait_end);
    p.events = POLLIN;
    (void)poll(&p, 1, timeout_ms);
}
