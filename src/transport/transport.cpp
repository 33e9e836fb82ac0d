// The transport service: socket library, the listening port, the session thread, and the
// mailboxes and pending configuration through which the main thread and the session thread
// meet. The session loop itself lives in session.cpp and reads the state defined here.
#include "transport/transport.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics/disc.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "telemetry/tel_store.h"
#include "transport/session.h"
#include "util/assert.h"
#include "util/prefault.h"
#include "util/text.h"

// The token a client must present when none is configured through the environment.
static const char TRANSPORT_DEFAULT_TOKEN[] = "qtn-vb-4Hw8Ys2LcR6f";
static const char TRANSPORT_TOKEN_ENV[] = "CORVANE_SESSION_TOKEN";

// Static storage: everything but the listening socket starts as zero bytes, so the lock
// exists, the mailboxes are empty, nothing is pending and no thread runs.
transport_state transport;

constexpr int32_t TRANSPORT_RECV_POLL_MS = 25;
constexpr int32_t TRANSPORT_ACCEPT_POLL_MS = 200;

void transport_set_poll_ms(int32_t recv_poll_ms, int32_t accept_poll_ms) {
    transport.recv_poll_ms.store(recv_poll_ms);
    transport.accept_poll_ms.store(accept_poll_ms);
}

static void transport_load_token() {
    // An empty setting would let an auth request without a token in; treat it as unset.
    const char *configured = std::getenv(TRANSPORT_TOKEN_ENV);
    const char *token = (configured != nullptr && configured[0] != '\0') ? configured : TRANSPORT_DEFAULT_TOKEN;
    // NUL-padded, so the session can compare the whole buffer without looking at lengths.
    std::memset(transport.session_token, 0, sizeof transport.session_token);
    transport.session_token_len =
        static_cast<int32_t>(text_copy(transport.session_token, sizeof transport.session_token, token));
}

int transport_start(int32_t base_port, int loopback_only, const char *plugin_version, const char *build_id,
                    const char *xplane_version, const char *arch) {
    CORVANE_ASSERT(!transport.thread_running && "transport_start while the session thread runs");
    if (net_init() != 0) return -1;
    (void)mutex_create(&transport.lock);
    if (transport.recv_poll_ms.load() <= 0) transport_set_poll_ms(TRANSPORT_RECV_POLL_MS, TRANSPORT_ACCEPT_POLL_MS);
    tel_init();
    events_init();
    disc_init();
    prof_init();

    transport.listen_socket = NET_INVALID;
    transport.port = 0;
    for (int32_t i = 0; i < TRANSPORT_PORT_COUNT; i++) {
        net_socket s = net_listen(base_port + i, loopback_only);
        if (s != NET_INVALID) {
            transport.listen_socket = s;
            transport.port = base_port + i;
            break;
        }
    }
    if (transport.listen_socket == NET_INVALID) return -1;

    text_copy(transport.plugin_version, sizeof transport.plugin_version, plugin_version);
    text_copy(transport.build_id, sizeof transport.build_id, build_id);
    text_copy(transport.xplane_version, sizeof transport.xplane_version, xplane_version);
    text_copy(transport.arch, sizeof transport.arch, arch);
    transport_load_token();
    // A start is a fresh plug-in as far as guessing goes (and the token may have changed).
    session_forget_guessers();

    transport.stop_requested.store(0);
    // Without a wake the session still works, only later: it notices queued work and a stop
    // at the end of its polls.
    (void)wake_create(&transport.wake);
    if (thread_start(&transport.thread, session_run, nullptr) != 0) {
        net_close(transport.listen_socket);
        transport.listen_socket = NET_INVALID;
        wake_destroy(&transport.wake);
        return -1;
    }
    transport.thread_running = 1;
    return 0;
}

static void (*transport_warm_up)();

void transport_set_warm_up(void (*warm_up)()) { transport_warm_up = warm_up; }

void transport_run_warm_up() {
    if (transport_warm_up != nullptr) transport_warm_up();
}

void transport_stop() {
    transport.stop_requested.store(1);
    if (transport.thread_running) {
        // The simulator waits for this stop, so nothing the session thread is doing may hold
        // it: the wake ends an accept or receive poll, and the shutdown makes a send blocked
        // on a client that stopped reading fail at once instead of after its time-out. The
        // session thread then ends its session and closes the listening socket before it ends.
        wake_signal(&transport.wake);
        {
            mutex_guard hold(&transport.lock);
            net_shutdown(transport.client);
        }
        thread_join(&transport.thread);
        transport.thread_running = 0;
    }
    wake_destroy(&transport.wake);
    net_close(transport.listen_socket);
    transport.listen_socket = NET_INVALID;
    // Only after the join: the session thread takes both locks until it ends.
    tel_destroy();
    mutex_destroy(&transport.lock);
    net_cleanup();
}

int32_t transport_port() { return transport.port; }

int64_t transport_session_passes() { return transport.passes.load(); }

void transport_wake() { wake_signal(&transport.wake); }

int64_t transport_configs_stored() {
    mutex_guard hold(&transport.lock);
    return transport.configs_stored;
}

int32_t transport_warm_step(int32_t max_pages) {
    static size_t cfgack_at, error_at;
    mutex_guard hold(&transport.lock);
    int32_t written = prefault_write_step(transport.cfgack.text, sizeof transport.cfgack.text, &cfgack_at, max_pages);
    written += prefault_write_step(transport.error.text, sizeof transport.error.text, &error_at, max_pages - written);
    return written;
}

static void transport_post(transport_mailbox *box, const char *msg, int32_t len, int is_ident) {
    CORVANE_ASSERT(msg != nullptr && len > 0 && "posting an empty message");
    if (msg == nullptr || len <= 0) return;
    if (len > TRANSPORT_MAILBOX_CAP) len = TRANSPORT_MAILBOX_CAP;
    mutex_guard hold(&transport.lock);
    std::memcpy(box->text, msg, static_cast<size_t>(len));
    box->len = len;
    if (is_ident) {
        transport.ident_generation++;
    } else {
        box->pending = 1;
    }
    wake_signal(&transport.wake);
}

void transport_post_cfgack(const char *msg, int32_t len) { transport_post(&transport.cfgack, msg, len, 0); }

void transport_post_ident(const char *msg, int32_t len) { transport_post(&transport.ident, msg, len, 1); }

void transport_post_error(const char *msg, int32_t len) { transport_post(&transport.error, msg, len, 0); }

int32_t transport_take_config(field_def *defs, int32_t defs_cap, char (*commands)[NAME_CAP], int32_t commands_cap,
                              int32_t *command_count) {
    mutex_guard hold(&transport.lock);
    const config_request *c = &transport.config;
    if (!c->pending) {
        if (command_count != nullptr) *command_count = 0;
        return -1;
    }
    int32_t n = c->field_count < defs_cap ? c->field_count : defs_cap;
    if (n < 0) n = 0;
    if (n > 0) std::memcpy(defs, c->fields, static_cast<size_t>(n) * sizeof(field_def));
    int32_t m = c->command_count < commands_cap ? c->command_count : commands_cap;
    if (m < 0) m = 0;
    for (int32_t i = 0; i < m; i++) text_copy(commands[i], NAME_CAP, c->commands[i]);
    transport.config.pending = 0;
    if (command_count != nullptr) *command_count = m;
    return n;
}
