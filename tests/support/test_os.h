// The few operating-system calls the test suites make, the same on Linux and on Windows:
// the process id, the environment and loopback sockets. One source file with a part per
// platform; the tests above it stay free of system headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

int test_pid();
// Moves this process, and the programs it starts from then on, into a network namespace of
// its own with only a loopback interface, up: no other program's ports are seen there. Empty
// on success, else why it cannot be done (Linux needs root; Windows has no such thing).
std::string test_enter_own_network();
// 1 when this process holds the file open, 0 when not, -1 when it cannot be told.
int test_file_is_open(const std::string &path);
// Sets a variable of this process's environment; a null value removes it. On Windows an
// empty value removes it too, which the plug-in reads the same as an unset variable.
void test_setenv(const char *name, const char *value);

typedef int64_t test_socket;
constexpr test_socket TEST_SOCKET_INVALID = -1;

// A socket listening on the port (backlog 1), on 127.0.0.1 or on all interfaces, with
// SO_REUSEADDR so that a port whose earlier connections linger in TIME_WAIT can be held. On
// Windows the option also shares the port with a later program that asks for it too; the
// plug-in asks for exclusive use, which a port held this way still refuses.
test_socket test_listen(int port, bool loopback_only);
// Connects to 127.0.0.1:port from a local port outside 49100-49109 (left to the system, a
// local port near the destination could be one the plug-in or a test wants to listen on).
// A receive buffer size above 0 is set before connecting. Invalid when refused or failed.
// from_loopback picks the local address 127.0.0.N it connects from (any of 127/8 is loopback).
test_socket test_connect(int port, int receive_buffer_bytes = 0, int from_loopback = 1);
// Sends every byte; false when the socket failed.
bool test_send_all(test_socket s, const char *bytes, size_t len);
// Bytes received (> 0), 0 when nothing came within the wait, -1 when closed or failed.
int test_receive(test_socket s, char *buf, size_t cap, int wait_ms);
void test_close(test_socket s);

// The listening socket's address options as the system reports them: 1 set, 0 clear, -1
// when the option cannot be read (SO_EXCLUSIVEADDRUSE exists only on Windows).
int test_socket_reuse_address(test_socket s);
int test_socket_no_delay(test_socket s); // TCP_NODELAY: 1 set, 0 clear, -1 unreadable
int test_socket_exclusive_address(test_socket s);
