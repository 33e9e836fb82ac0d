// The platform layer's own promises that the other suites cannot see: how the listening socket
// claims its port, and the counter-to-nanoseconds conversion far from zero.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/test_client.h"
#include "support/test_os.h"

namespace {

// Port 0: any free port, so this runs beside anything that holds the simulator's range.
TEST(PlatformNet, ListeningSocketClaimsItsPortExclusively) {
    ASSERT_EQ(net_init(), 0);
    net_socket s = net_listen(0, 1);
    ASSERT_NE(s, NET_INVALID);
#if defined(_WIN32)
    // On Windows SO_REUSEADDR would let a second program bind the port the plug-in listens on,
    // and probing for the first free port would then find taken ports free. Wine binds the
    // Linux way whatever the options say, so the option itself is what can be checked here.
    EXPECT_EQ(test_socket_exclusive_address(s), 1) << "SO_EXCLUSIVEADDRUSE must be set";
    EXPECT_EQ(test_socket_reuse_address(s), 0) << "SO_REUSEADDR must never be set on Windows";
#else
    // Here SO_REUSEADDR only lets a port whose old connections linger in TIME_WAIT be bound
    // again; a port that is in use stays refused.
    EXPECT_EQ(test_socket_reuse_address(s), 1);
#endif
    net_close(s);
    net_cleanup();
}

// A client's socket sends each line at once (no Nagle delay) and tells who is on the other end.
TEST(PlatformNet, AcceptedSocketSendsAtOnceAndKnowsItsPeer) {
    ASSERT_EQ(net_init(), 0);
    net_socket listener = NET_INVALID;
    int port = 0;
    for (int candidate = test_port_base(); candidate < test_port_base() + 10 && listener == NET_INVALID; ++candidate) {
        listener = net_listen(candidate, 1);
        port = candidate;
    }
    ASSERT_NE(listener, NET_INVALID);
    test_socket client = test_connect(port, 0, 3);
    ASSERT_NE(client, TEST_SOCKET_INVALID);
    net_socket accepted = net_accept(listener, 5000);
    ASSERT_NE(accepted, NET_INVALID);
    EXPECT_EQ(test_socket_no_delay(accepted), 1);
    EXPECT_EQ(net_peer_ipv4(accepted), 0x7f000003u);
    test_close(client);
    net_close(accepted);
    net_close(listener);
    net_cleanup();
}

TEST(PlatformClock, CounterReadingsConvertWithoutOverflow) {
    struct Case {
        uint64_t ticks, per_s, want_ns;
    };
    const Case cases[] = {
        {0, 10000000, 0},
        {1, 10000000, 100},
        {10000000, 10000000, 1000000000},
        {15, 10, 1500000000},
        // A week of uptime at 10 MHz: ticks * 1e9 alone would have wrapped after 30 minutes.
        {6048000000000ull, 10000000, 604800000000000ull},
        {6048000000001ull, 10000000, 604800000000100ull},
        // A 3 GHz counter after a year; the remainder part stays in range too.
        {94608000000000002ull, 3000000000ull, 31536000000000000ull},
        {UINT64_MAX, 1000000000ull, UINT64_MAX},
        {123, 0, 0}, // a counter without a frequency reads as zero, never a division by zero
    };
    for (const Case &c : cases) EXPECT_EQ(clock_ticks_to_ns(c.ticks, c.per_s), c.want_ns) << c.ticks << " / " << c.per_s;
    const uint64_t a = clock_now_ns(), b = clock_now_ns();
    EXPECT_LE(a, b) << "the clock is monotonic";
}

} // namespace
