// Inside the transport module: the state that transport.cpp owns and the session loop in
// session.cpp reads, and the session thread's body. Nothing outside src/transport includes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/records.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/wake.h"
#include "transport/transport.h"

constexpr int32_t TRANSPORT_TOKEN_CAP = 128; // at most 127 bytes of a token ever take part
constexpr int32_t TRANSPORT_PLUGIN_VERSION_CAP = 32;
constexpr int32_t TRANSPORT_BUILD_ID_CAP = 64;
constexpr int32_t TRANSPORT_XPLANE_VERSION_CAP = 32;
constexpr int32_t TRANSPORT_ARCH_CAP = 16;

// The configuration a client sent, waiting for the next flight-loop tick.
struct config_request {
    field_def fields[CONFIG_FIELDS_MAX];
    int32_t field_count;
    char commands[CONFIG_COMMANDS_MAX][NAME_CAP];
    int32_t command_count;
    int pending;
};

// One message handed from the main thread to the session thread; a post replaces it.
struct transport_mailbox {
    char text[TRANSPORT_MAILBOX_CAP];
    int32_t len;
    int pending; // cfgack and error only: posted and not yet sent
};

struct transport_state {
    // Written by the main thread only while no session thread runs; the session thread closes
    // listen_socket and clears it as its last act.
    net_socket listen_socket = NET_INVALID;
    int32_t port;
    std::atomic<int> stop_requested;
    plat_thread thread;
    int thread_running;
    char plugin_version[TRANSPORT_PLUGIN_VERSION_CAP];
    char build_id[TRANSPORT_BUILD_ID_CAP];
    char xplane_version[TRANSPORT_XPLANE_VERSION_CAP];
    char arch[TRANSPORT_ARCH_CAP];
    char session_token[TRANSPORT_TOKEN_CAP]; // NUL-padded to its full capacity
    int32_t session_token_len;
    // Made by the start before the session thread exists and destroyed by the stop after the
    // join; any thread signals it whenever something waits for the session thread.
    plat_wake wake = WAKE_NONE;
    std::atomic<int32_t> recv_poll_ms;   // a quiet session's pass interval
    std::atomic<int32_t> accept_poll_ms; // how often the thread looks up while no client is there
    std::atomic<int64_t> passes;         // session passes begun, for tests and benchmarks

    // Guarded by lock.
    plat_mutex lock;
    transport_mailbox cfgack;
    transport_mailbox ident;
    int32_t ident_generation; // raised by every ident post; each session sends each one once
    transport_mailbox error;
    config_request config;
    int64_t configs_stored; // raised with every configuration the session stores
    // The session's client, so that a stop can end a send blocked on it. The session thread
    // sets it before its first send and clears it before it closes the socket, both under the
    // lock, so the stop never shuts down a handle that has been closed and reused.
    net_socket client = NET_INVALID;
};

extern transport_state transport;

// The warm-up set with transport_set_warm_up, if any; the session thread's first act.
void transport_run_warm_up();

// The session thread's body; its argument is ignored. Returns 0 when the transport stops.
int session_run(void *arg);

// For the fuzz target: the line assembly and dispatch of a fresh connection from the peer
// address, fed the bytes as receives of the session's receive size, without a socket or the
// thread, at now_ns on a clock of the caller's (0 counts as 1). Authenticated from the start
// when the flag is set. The pauses of addresses that guessed wrong carry over from earlier
// feeds, as they do from earlier connections. Not for use while the session thread runs.
void session_feed(const char *bytes, int32_t n, int authenticated, uint32_t peer, uint64_t now_ns);
// After a feed: 1 when the connection stands authenticated and open; *ack_pending tells
// whether an acknowledgement of the token waits to be sent.
int session_fed_state(int *ack_pending);
// Forgets every address's pause (a fresh start of the plug-in's memory of guessers).
void session_forget_guessers();
