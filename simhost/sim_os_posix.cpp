// corvane-sim's operating-system parts, POSIX side: dlopen, poll on standard input, signals.
#include "sim_os.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {
// Written by a signal handler: only a lock-free atomic may be touched there.
std::atomic<int> quit_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) { quit_flag.store(1, std::memory_order_relaxed); }
} // namespace

void sim_os_init() {}

const char *sim_os_plugin_arch() { return "lin_x64"; }

void *sim_os_library_open(const std::string &path, std::string *error) {
    // The simulator's functions come from this program, which exports them.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = dlerror();
    return library;
}

void *sim_os_library_symbol(void *library, const char *name) { return dlsym(library, name); }

void sim_os_library_close(void *library) { dlclose(library); }

void sim_os_watch_quit_requests() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGPIPE keeps its default, as in the simulator: a plug-in that sends to a client gone
    // without MSG_NOSIGNAL takes the whole program down, and the tests see it.
}

bool sim_os_quit_requested() { return quit_flag.load(std::memory_order_relaxed) != 0; }

long sim_os_read_input(char *buf, size_t cap, int wait_ms) {
    struct pollfd p {};
    p.fd = 0;
    p.events = POLLIN;
    int r = poll(&p, 1, wait_ms);
    if (r == 0) return 0;
    if (r < 0) return 0; // interrupted by a signal: the main loop looks at the flag
    ssize_t n = read(0, buf, cap);
    return n > 0 ? static_cast<long>(n) : -1;
}

bool sim_os_input_can_wait() { return true; }
