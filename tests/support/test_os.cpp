// The test suites' operating-system calls (see test_os.h): a POSIX part and a Windows part.
#include "support/test_os.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>
#include <cstdlib>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#endif

#if defined(_WIN32)
// ---- Windows ----

namespace {
// The length type that getsockname and getsockopt take, which differs per platform.
typedef int sock_len;
SOCKET native(test_socket s) { return static_cast<SOCKET>(s); }
// The tests' own use of Windows Sockets, kept up for the whole run so that the plug-in's
// start-up and clean-up around each transport start never take the tests' sockets down.
bool net_ready() {
    // The lambda runs WSAStartup only once for the process, and nothing here calls WSACleanup, so
    // Winsock stays up for the whole run.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}
test_socket new_socket() {
    // Without Winsock every socket creation fails.
    if (!net_ready()) return TEST_SOCKET_INVALID;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? TEST_SOCKET_INVALID : static_cast<test_socket>(s);
}
void close_native(test_socket s) { closesocket(native(s)); }
int poll_readable(test_socket s, int wait_ms) {
    WSAPOLLFD p{};
    p.fd = native(s);
    p.events = POLLRDNORM;
    // Greater than 0 when readable (a closed peer counts too, and its recv then returns 0), 0 on
    // time-out, below 0 on error.
    return WSAPoll(&p, 1, wait_ms);
}
int send_some(test_socket s, const char *bytes, size_t len) {
    // Each call is capped at 0x10000 bytes so the length fits the int that send takes;
    // test_send_all loops for the rest.
    return send(native(s), bytes, static_cast<int>(len > 0x10000 ? 0x10000 : len), 0);
}
int receive_some(test_socket s, char *buf, size_t cap) {
    return recv(native(s), buf, static_cast<int>(cap > 0x10000 ? 0x10000 : cap), 0);
}
// Errors are never retried on Windows.
bool interrupted() { return false; }
} // namespace

int test_pid() { return static_cast<int>(GetCurrentProcessId()); }

std::string test_enter_own_network() { return "Windows has no network namespaces"; }

// A file open without sharing is refused to anyone else, this process included.
int test_file_is_open(const std::string &path) {
    // Share mode 0 asks for sole access, so a sharing violation means a handle is open; any other
    // error gives -1.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : -1;
}

// An empty value removes the variable here.
void test_setenv(const char *name, const char *value) { _putenv_s(name, value != nullptr ? value : ""); }

int test_socket_exclusive_address(test_socket s) {
    BOOL on = FALSE;
    int len = sizeof on;
    if (getsockopt(native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char *>(&on), &len) != 0) return -1;
    return on ? 1 : 0;
}

#else
// ---- POSIX ----

namespace {
typedef socklen_t sock_len;
int native(test_socket s) { return static_cast<int>(s); }
test_socket new_socket() {
    // The descriptor itself serves as the test_socket.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    return fd < 0 ? TEST_SOCKET_INVALID : fd;
}
void close_native(test_socket s) { ::close(native(s)); }
int poll_readable(test_socket s, int wait_ms) {
    pollfd p{};
    p.fd = native(s);
    p.events = POLLIN;
    return ::poll(&p, 1, wait_ms);
}
// MSG_NOSIGNAL: a peer that has gone fails the send instead of killing the test with SIGPIPE.
int send_some(test_socket s, const char *bytes, size_t len) {
    return static_cast<int>(::send(native(s), bytes, len, MSG_NOSIGNAL));
}
int receive_some(test_socket s, char *buf, size_t cap) { return static_cast<int>(::recv(native(s), buf, cap, 0)); }
// A signal interrupted the call: test_send_all retries the send and test_receive reports the poll
// as nothing received.
bool interrupted() { return errno == EINTR; }
} // namespace

int test_pid() { return static_cast<int>(getpid()); }

void test_setenv(const char *name, const char *value) {
    // Overwrite 1 replaces an existing value.
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

// The process's open descriptors, read from /proc.
int test_file_is_open(const std::string &path) {
    char want[PATH_MAX];
    // The descriptor links under /proc read as absolute resolved paths, so the wanted path is
    // resolved the same way; a missing file gives -1.
    if (realpath(path.c_str(), want) == nullptr) return -1;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = 0;
    while (dirent *e = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not add a terminator, so one byte is kept free for it; "." and ".." fail
        // and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, want) == 0) found = 1;
    }
    closedir(fds);
    return found;
}

std::string test_enter_own_network() {
    // Descriptors opened from here on, and children started later, see only the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("cannot enter a network namespace of its own (unshare: ") + std::strerror(errno) +
               "; it needs root or CAP_SYS_ADMIN)";
    }
    // A new namespace's loopback starts down.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return "no socket in the new network namespace";
    ifreq ifr{};
    // Flags are read first so that setting IFF_UP keeps the others.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    // The flags are written only if reading them succeeded.
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok ? "" : std::string("cannot bring the loopback up: ") + std::strerror(errno);
}

// POSIX has no exclusive-use option, so the value is reported as unreadable.
int test_socket_exclusive_address(test_socket) { return -1; }

#endif

// ---- both ----

test_socket test_listen(int port, bool loopback_only) {
    test_socket s = new_socket();
    if (s == TEST_SOCKET_INVALID) return s;
    int one = 1;
    (void)setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only or all interfaces; test_ports_free asks for all, the way the plug-in listens.
    addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(native(s), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(native(s), 1) != 0) {
        close_native(s);
        return TEST_SOCKET_INVALID;
    }
    return s;
}

test_socket test_connect(int port, int receive_buffer_bytes, int from_loopback) {
    // Only a local port in 49100-49109 leads to another attempt, at most 100 in all; any other
    // failure returns invalid at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        test_socket s = new_socket();
        if (s == TEST_SOCKET_INVALID) return s;
        if (receive_buffer_bytes > 0) {
            int size = receive_buffer_bytes;
            (void)setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Only the low byte of from_loopback is used: 2 gives 127.0.0.2.
        local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(from_loopback & 0xff));
        sock_len len = sizeof local;
        // Binding to port 0 lets the system pick the local port, which getsockname then reads back
        // for the range check.
        if (bind(native(s), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(native(s), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
            close_native(s);
            return TEST_SOCKET_INVALID;
        }
        int local_port = ntohs(local.sin_port);
        if (local_port >= 49100 && local_port <= 49109) {
            close_native(s);
            continue;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection returns invalid; test_client::connect does the retrying.
        if (connect(native(s), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close_native(s);
            return TEST_SOCKET_INVALID;
        }
        int one = 1;
        // Each send of a test leaves as its own segment, so split lines really arrive split.
        (void)setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        return s;
    }
    return TEST_SOCKET_INVALID;
}

bool test_send_all(test_socket s, const char *bytes, size_t len) {
    if (s == TEST_SOCKET_INVALID) return false;
    size_t done = 0;
    while (done < len) {
        int n = send_some(s, bytes + done, len - done);
        if (n < 0) {
            // An interrupted send is retried without advancing.
            if (interrupted()) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int test_receive(test_socket s, char *buf, size_t cap, int wait_ms) {
    if (s == TEST_SOCKET_INVALID) return -1;
    int r = poll_readable(s, wait_ms);
    if (r < 0) return interrupted() ? 0 : -1;
    if (r == 0) return 0;
    int n = receive_some(s, buf, cap);
    // recv returning 0 is an orderly close and maps to -1, the same as a failure.
    return n > 0 ? n : -1;
}

void test_close(test_socket s) {
    if (s != TEST_SOCKET_INVALID) close_native(s);
}

int test_socket_no_delay(test_socket s) {
    int on = 0;
    sock_len len = sizeof on;
    if (getsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on), &len) != 0) return -1;
    // Any nonzero option value is reported as 1.
    return on != 0 ? 1 : 0;
}

int test_socket_reuse_address(test_socket s) {
    int on = 0;
    sock_len len = sizeof on;
    if (getsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&on), &len) != 0) return -1;
    return on != 0 ? 1 : 0;
}
