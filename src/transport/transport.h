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
int32_t transport_port();

void transport_post_cfgack(const char *msg, int32_t len);
void transport_post_ident(const char *msg, int32_t len);
void transport_post_error(const char *msg, int32_t len);

// -1 when no configuration is pending (command count 0); else the field records copied.
int32_t transport_take_config(field_def *defs, int32_t defs_cap, char (*commands)[NAME_CAP],
                              int32_t commands_cap, int32_t *command_count);

// How many configurations the session loop has stored since the plug-in was loaded (taken or
// not); lets a caller see that a config line has been handled. Any thread.
int64_t transport_configs_stored();
