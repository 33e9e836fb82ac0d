// The network side outside the session loop: socket library, listening port, the session
// thread, and the mailboxes and pending configuration the two threads exchange.
#pragma once

#include <cstdint>

#include "protocol/records.h"

constexpr int32_t TRANSPORT_PORT_COUNT = 10;
constexpr int32_t TRANSPORT_MAILBOX_CAP = 32768;
constexpr int32_t CONFIG_FIELDS_MAX = 256;
constexpr int32_t CONFIG_COMMANDS_MAX = 32;

// Main thread. 0 when listening with the session thread running; -1 when it failed.
// The session token is read from CORVANE_SESSION_TOKEN here (default built in).
int transport_start(int32_t base_port, int loopback_only, const char *plugin_version,
                    const char *build_id, const char *xplane_version, const char *arch);
void transport_stop();
// Work the session thread does first, before it serves anyone, at every start: mapping the
// plug-in's static tables ahead of the flight loop, which enable must not pay for. Set before
// transport_start; null for none.
void transport_set_warm_up(void (*warm_up)());
int32_t transport_port();

void transport_post_cfgack(const char *msg, int32_t len);
// Writes the next pages of the cfgack and error mailboxes ahead of their first post, at most
// max_pages, under the transport lock; returns the pages written, 0 once all were. Main
// thread, while the transport runs.
int32_t transport_warm_step(int32_t max_pages);
void transport_post_ident(const char *msg, int32_t len);
void transport_post_error(const char *msg, int32_t len);

// -1 when no configuration is pending (command count 0); else the field records copied.
int32_t transport_take_config(field_def *defs, int32_t defs_cap, char (*commands)[NAME_CAP],
                              int32_t commands_cap, int32_t *command_count);

// Ends the session thread's wait at once, so what was just queued for the client leaves now
// rather than at the end of the session's receive poll. Any thread; never blocks; nothing
// while the transport is stopped. A wake that finds nothing new costs one empty pass.
void transport_wake();

// The longest the session waits for client data in one pass, and for a client to connect,
// in milliseconds (25 and 200 unless changed). Tests lengthen them to show that only a wake
// ends a wait; the values hold until changed again.
void transport_set_poll_ms(int32_t recv_poll_ms, int32_t accept_poll_ms);

// How many passes the session loop has begun since the plug-in was loaded. With long polls a
// pass begins only when the session is woken or the client sends; a session blocked in a send
// begins none. Any thread.
int64_t transport_session_passes();

// How many configurations the session loop has stored since the plug-in was loaded (taken or
// not); lets a caller see that a config line has been handled. Any thread.
int64_t transport_configs_stored();
