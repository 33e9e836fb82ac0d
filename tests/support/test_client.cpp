// Loopback line client and deadline waits for tests.
#include "support/test_client.h"

#include "support/test_os.h"

#include <string>
#include <thread>

namespace {
using test_steady = std::chrono::steady_clock;

// Clamps to zero so a deadline already passed becomes a zero wait, a poll that does not block,
// rather than a negative time-out; a deadline 3 ms ago gives 0.
int ms_left(test_steady::time_point deadline) {
    auto left = std::chrono::duration_cast<test_ms>(deadline - test_steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
} // namespace

bool test_ports_free(int first, int count) {
    // Each port from first to first + count - 1 is bound and released at once; the first port that
    // cannot be bound ends the check with false.
    for (int port = first; port < first + count; port++) {
        // As the plug-in listens: a port that an earlier test left in TIME_WAIT counts as free.
        test_socket s = test_listen(port, false);
        if (s == TEST_SOCKET_INVALID) return false;
        test_close(s);
    }
    return true;
}

// Ranges of ten from 21000 up to 32000, below the ephemeral ports, where no client's local
// port lands. The process id picks where the search starts, so test processes running side by
// side each take their own range.
static int free_port_range(int skip) {
    constexpr int first = 21000, slots = 1100;
    // The cast to unsigned keeps the remainder in 0..1099. Process id 2345 gives 145, so the
    // search starts at 22450, then tries 22460 and on, wrapping after 31990 to 21000.
    const int start = static_cast<int>(static_cast<unsigned>(test_pid()) % slots);
    for (int i = 0; i < slots; i++) {
        int candidate = first + ((start + i) % slots) * 10;
        // skip leaves out the main range, so the spare range never matches it.
        if (candidate != skip && test_ports_free(candidate, 10)) return candidate;
    }
    // Marks the current test failed but still returns 21000 so the caller can go on.
    ADD_FAILURE() << "no ten consecutive free ports between 21000 and 32000";
    return first;
}

int test_port_base() {
    // A function-local static is computed on the first call only, so later calls return the same
    // base even if those ports have since been taken.
    static const int base = free_port_range(-1);
    return base;
}

int test_port_base_spare() {
    // Calling test_port_base() here fixes the main range first, so the spare is chosen around it.
    static const int base = free_port_range(test_port_base());
    return base;
}

// Child programs started after this call inherit the variable from this process's environment.
void test_use_own_ports() { test_setenv("CORVANE_TEST_BASE_PORT", std::to_string(test_port_base()).c_str()); }

bool wait_until(const std::function<bool()> &predicate, test_ms timeout) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        // The last check counts a predicate that came true during the final sleep.
        if (test_steady::now() >= deadline) return predicate();
        std::this_thread::sleep_for(test_ms(5));
    }
}

test_client::~test_client() { close(); }

void test_client::close() {
    test_close(fd_);
    fd_ = TEST_SOCKET_INVALID;
    buffer_.clear();
}

bool test_client::connect(int port, test_ms timeout, int from_loopback) {
    // Drops any earlier socket and its buffered bytes before the new attempt.
    close();
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        // Receive buffer 0 keeps the system default; a refused or failed attempt returns invalid
        // and is retried every 10 ms.
        fd_ = test_connect(port, 0, from_loopback);
        if (fd_ != TEST_SOCKET_INVALID) return true;
        if (test_steady::now() >= deadline) return false;
        std::this_thread::sleep_for(test_ms(10));
    }
}

bool test_client::send(std::string_view bytes) { return test_send_all(fd_, bytes.data(), bytes.size()); }

int test_client::receive_some(test_ms timeout) {
    char chunk[4096];
    int n = test_receive(fd_, chunk, sizeof chunk, static_cast<int>(timeout.count()));
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n;
}

bool test_client::read_line(std::string *line, test_ms timeout) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        // Only the bytes up to the first line feed are taken: a buffer holding "a\nb" yields "a"
        // and keeps "b" for the next call.
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            line->assign(buffer_, 0, lf);
            buffer_.erase(0, lf + 1);
            return true;
        }
        if (test_steady::now() >= deadline) return false;
        // A close or failure ends at once; a zero return loops and checks the deadline again.
        if (receive_some(test_ms(ms_left(deadline))) < 0) return false;
    }
}

bool test_client::wait_closed(test_ms timeout, std::string *received) {
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        // Bytes that arrive stay in buffer_ and the loop goes on; only a close or failure gives
        // true.
        int r = receive_some(test_ms(ms_left(deadline)));
        if (r < 0) {
            if (received != nullptr) received->append(buffer_);
            buffer_.clear();
            return true;
        }
        // The time-out is taken only after a wait that brought nothing.
        if (r == 0 && test_steady::now() >= deadline) {
            if (received != nullptr) received->append(buffer_);
            buffer_.clear();
            return false;
        }
    }
}

bool test_client::quiet_for(test_ms timeout) {
    // Bytes already buffered count as something that arrived.
    if (!buffer_.empty()) return false;
    const auto deadline = test_steady::now() + timeout;
    for (;;) {
        int r = receive_some(test_ms(ms_left(deadline)));
        // Any data, a close or a failure counts as not quiet.
        if (r != 0) return false;
        if (test_steady::now() >= deadline) return true;
    }
}
