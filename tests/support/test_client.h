// Test helpers: a loopback line client for the plug-in's port, and waiting with a deadline.
//
// Every wait here ends at a deadline; a test never sleeps and hopes. The client reads the
// plug-in's lines exactly as they arrive and keeps bytes after the last line feed for the
// next read.
#pragma once

#include <gtest/gtest.h>

#include "support/test_os.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

using test_ms = std::chrono::milliseconds;

// Polls the predicate (about every 5 ms) until it holds or the time-out has passed; returns
// whether it held. The predicate is evaluated once more at the deadline.
bool wait_until(const std::function<bool()> &predicate, test_ms timeout);

// Ports. The plug-in's fixed range 49100-49109 may be held by anything on the machine (a
// simulator with the plug-in on a developer's desk), so each test process picks a range of
// ten ports of its own, below the kernel's ephemeral ports, and the plug-in is pointed at it.

// The first of ten consecutive ports that were all free when first asked; the same for the
// whole process, and different for test processes that run at the same time.
int test_port_base();
// A second range of ten, for a test that needs ports no session of this process has used: a
// port whose listener closed a connection first lingers in TIME_WAIT, and where the listener
// would not share its port (Windows' exclusive use) nobody may bind it until that ends.
int test_port_base_spare();
// Points the plug-in at test_port_base(), in this process and in every program it starts,
// through CORVANE_TEST_BASE_PORT.
void test_use_own_ports();
// True when a listener on all interfaces could take each of the count ports from first now.
bool test_ports_free(int first, int count);

class test_client {
public:
    test_client() = default;
    ~test_client();
    test_client(const test_client &) = delete;
    test_client &operator=(const test_client &) = delete;

    // Connects to 127.0.0.1:port, retrying refused attempts until the time-out passes.
    // From 127.0.0.N when from_loopback is N: the plug-in tells peers apart by address.
    bool connect(int port, test_ms timeout, int from_loopback = 1);
    // Sends every byte (several send calls if the kernel wants); false when the socket failed.
    bool send(std::string_view bytes);
    // The next whole line without its line feed. False when no complete line arrived in time
    // or the peer closed first; what arrived stays buffered.
    bool read_line(std::string *line, test_ms timeout);
    // Waits until the peer closes (orderly close or reset). Bytes that arrive before the close
    // are appended to *received when given (after any still-buffered bytes); false on time-out.
    bool wait_closed(test_ms timeout, std::string *received = nullptr);
    // True when nothing at all arrives within the time-out (the connection stays open and
    // nothing is buffered).
    bool quiet_for(test_ms timeout);
    void close();
    bool is_open() const { return fd_ != TEST_SOCKET_INVALID; }

private:
    // Receives once, waiting up to the time-out: > 0 bytes appended to buffer_, 0 on
    // time-out, -1 on close or failure.
    int receive_some(test_ms timeout);

    test_socket fd_ = TEST_SOCKET_INVALID;
    std::string buffer_;
};
