// Loopback line client and deadline waits for tests.
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
using test_steady = std::chrono::steady_clock;

int ms_left(test_steady::time_point deadline) {
    auto left = std::chrono::duration_cast<test_ms>(deadline - test_steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
// A socket bound to a local port outside the simulator's range 49100-49109. Left to connect,
// the kernel hands out local ports near the destination port, and a client's connection on
// one of those ports would keep the plug-in (or a test's port blocker) from listening there.
int open_local_socket() {
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof local;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
            int port = ntohs(local.sin_port);
            if (port < 49100 || port > 49109) return fd;
        }
        ::close(fd);
    }
    return -1;
}
} // namespace

bool test_ports_free(int first, int count) {
    for (int port = first; port < first + count; port++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        // As the plug-in listens: a port that an earlier test left in TIME_WAIT counts as free.
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

int test_port_base() {
    // Ranges of ten from 21000 up to 32000, below the ephemeral ports, where no client's local
    // port lands. The process id picks where the search starts, so test processes running side
    // by side each take their own range.
    static const int base = [] {
        constexpr int first = 21000, slots = 1100;
        const int start = static_cast<int>(static_cast<unsigned>(getpid()) % slots);
        for (int i = 0; i < slots; i++) {
            int candidate = first + ((start + i) % slots) * 10;
            if (test_ports_free(candidate, 10)) return candidate;
        }
        ADD_FAILURE() << "no ten consecutive free ports between 21000 and 32000";
        return first;
    }();
    return base;
}

void test_use_own_ports() { setenv("CORVANE_TEST_BASE_PORT", std::to_string(test_port_base()).c_str(), 1); }

bool wait_until(const std::function<bool()> &predicate, test_ms timeout) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (test_steady::now() >= deadline) return predicate();
        std::this_thread::sleep_for(test_ms(5));
    }
}

test_client::~test_client() { close(); }

void test_client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool test_client::connect(int port, test_ms timeout) {
    close();
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        int fd = open_local_socket();
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            int one = 1;
            // Each send of a test leaves as its own segment, so split lines really arrive split.
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (test_steady::now() >= deadline) return false;
        std::this_thread::sleep_for(test_ms(10));
    }
}

bool test_client::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int test_client::receive_some(test_ms timeout) {
    if (fd_ < 0) return -1;
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
}

bool test_client::read_line(std::string *line, test_ms timeout) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            line->assign(buffer_, 0, lf);
            buffer_.erase(0, lf + 1);
            return true;
        }
        if (test_steady::now() >= deadline) return false;
        if (receive_some(test_ms(ms_left(deadline))) < 0) return false;
    }
}

bool test_client::wait_closed(test_ms timeout, std::string *received) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        int r = receive_some(test_ms(ms_left(deadline)));
        if (r < 0) {
            if (received != nullptr) received->append(buffer_);
            buffer_.clear();
            return true;
        }
        if (r == 0 && test_steady::now() >= deadline) {
            if (received != nullptr) received->append(buffer_);
            buffer_.clear();
            return false;
        }
    }
}

bool test_client::quiet_for(test_ms timeout) {
    if (!buffer_.empty()) return false;
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        int r = receive_some(test_ms(ms_left(deadline)));
        if (r != 0) return false;
        if (test_steady::now() >= deadline) return true;
    }
}
