// The session loop: the session thread's body. It serves one client at a time: hello, a
// three-second window to authenticate, then on every pass it sends what the rest of the
// plug-in queued, in a fixed order, and reads the client's request lines.
//
// Sections: capacities and state; sending; line handling; passes and sessions; thread body.
#include <cstring>
#include <initializer_list>

#include "diagnostics/disc.h"
#include "diagnostics/disc_notes.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "protocol/protocol.h"
#include "telemetry/tel_store.h"
#include "transport/session.h"
#include "platform/clock.h"
#include "util/deflate.h"

// ---- capacities and state ----

constexpr uint64_t SESSION_AUTH_WINDOW_NS = 3000000000ull;
// Guessing costs time, and the time is the guesser's own: after a wrong token the next guess
// from the same peer address is judged only once a pause is over, a pause that doubles from
// 250 ms up to 5 s with each wrong guess and halves for every 30 s the address keeps quiet.
// A guess that comes during its address's pause is refused unjudged, at once. The plug-in
// listens on every interface; this keeps a peer on the network from trying thousands of
// tokens a second without letting it keep anybody else out.
constexpr int64_t SESSION_AUTH_PAUSE_FIRST_MS = 250;
constexpr int64_t SESSION_AUTH_PAUSE_MAX_MS = 5000;
constexpr uint64_t SESSION_AUTH_PAUSE_HALVING_NS = 30000000000ull;
// Addresses that guessed wrong lately; when more guess, the one quiet the longest is forgotten.
constexpr int32_t SESSION_GUESSERS_MAX = 64;
constexpr int32_t SESSION_RECV_CAP = 2048;
constexpr int32_t SESSION_LINE_CAP = 32768; // a line keeps its first 32767 bytes and a NUL
constexpr int32_t SESSION_HELLO_CAP = 256;
constexpr int32_t SESSION_FILTER_CAP = 256;
constexpr int32_t SESSION_TEL_CAP = 32768;
constexpr int32_t SESSION_EVT_CAP = 512;
constexpr int32_t SESSION_DISC_CAP = 32768;
constexpr int32_t SESSION_PROF_CAP = 8192;
constexpr int32_t SESSION_MSG_CAP = 32768; // one buffer serves tel, evt, disc and prof in turn

static_assert(SESSION_TEL_CAP <= SESSION_MSG_CAP && SESSION_EVT_CAP <= SESSION_MSG_CAP &&
                  SESSION_DISC_CAP <= SESSION_MSG_CAP && SESSION_PROF_CAP <= SESSION_MSG_CAP,
              "every message fits the shared message buffer");

// A disc page must always fit, so no listing is lost for its names' or descriptions' length.
// The builder keeps every entry (a comma, {"n":"...","ty":N,"w":N} with a name of up to 255
// bytes and two 32-bit numbers, its units and the description it cuts to fit) within
// PROTO_DISC_ENTRY_MAX bytes; the head is {"t":"disc","more":1,"refs":[ and the tail ]} with
// a line feed.
constexpr int32_t SESSION_DISC_HEAD_MAX = 29;
constexpr int32_t SESSION_DISC_TAIL_MAX = 3;
static_assert(SESSION_DISC_HEAD_MAX + DISC_PAGE_MAX * PROTO_DISC_ENTRY_MAX + SESSION_DISC_TAIL_MAX <
                  SESSION_DISC_CAP,
              "a page of 64 discovery entries fits the disc message");
// A tel line's head, a stamp included: {"t":"tel","kf":1,"ep":N,"st":G17,"pass":N,"v":{
constexpr int32_t SESSION_TEL_HEAD_MAX = 100;
static_assert(SESSION_TEL_CAP >= SESSION_TEL_HEAD_MAX + 2 * CONFIG_FIELDS_MAX * 34 + 3, "a tel line for every id fits");
// A text field sends one text in place of a value and a peak.
static_assert(SESSION_TEL_CAP >= SESSION_TEL_HEAD_MAX + 2 * (CONFIG_FIELDS_MAX - TEXT_FIELDS_MAX) * 34 +
                                     TEXT_FIELDS_MAX * PROTO_TEL_TEXT_RECORD_MAX + 3,
              "a tel line with the most texts fits");
static_assert(SESSION_PROF_CAP > 18 + PROF_PAGE_MAX * 40 + 3, "a page of 64 profile results fits");

namespace {
// A peer address that guessed wrong, with its current pause.
struct session_guesser {
    uint32_t addr;
    int64_t pause_ms;       // 0: the entry is free
    uint64_t last_wrong_ns; // when it last guessed wrong
};

// One copied mailbox message, sent after the transport lock has been released.
struct session_outgoing {
    char text[TRANSPORT_MAILBOX_CAP];
    int32_t len; // 0 when there is nothing to send
};
} // namespace

// All of it is the session thread's own; nothing here is shared.
static struct {
    char hello[SESSION_HELLO_CAP];
    int hello_len;

    net_socket client;
    uint32_t peer; // the client's IPv4 address, host order; 0 when unknown
    int authenticated;
    int ack_pending; // the accepted auth asked to be answered; sent first on the next pass
    int compact;     // the connection's last configuration asked for the shortest numbers
    int stamps;      // and for the simulator's time and the pass on every line
    proto_stamp stamp;
    int deflating;   // everything after the accepted auth line goes out as one deflate stream
    unsigned char packed[DEFLATE_OUT_MAX];
    int closing; // a guess was refused or wrong: the session ends, nothing more is read
    uint64_t deadline_ns;
    int32_t ident_seen;
    char line[SESSION_LINE_CAP];
    int32_t line_len;

    // Kept across connections: each address's pause outlives its connections.
    session_guesser guessers[SESSION_GUESSERS_MAX];
    uint64_t fake_now_ns; // the fuzz target's clock; 0 means the monotonic clock

    char recv_buf[SESSION_RECV_CAP];
    int32_t recv_len; // bytes of the last receive
    int32_t recv_pos; // the first of them not yet taken
    char token[TRANSPORT_TOKEN_CAP];
    char filter[SESSION_FILTER_CAP];
    session_outgoing cfgack;
    session_outgoing ident;
    session_outgoing error;
    config_request config; // a configuration parsed here, outside the transport lock
    tel_sample samples[TEL_STORE_CAP];
    char texts[TEXT_FIELDS_MAX][TEXT_CAP];
    sim_event event;
    disc_entry disc_page[DISC_PAGE_MAX];
    prof_result prof_page[PROF_PAGE_MAX];
    char msg[SESSION_MSG_CAP];
} session;

// ---- sending ----

// Sends one whole message in one send call: as it is, or, on a connection that asked for the
// deflated stream, compressed and flushed so the client can decode it at once. 0 when it went
// out whole, -1 when the session must end (a line cut short cannot be followed by another).
static int session_send(const char *bytes, int32_t len) {
    if (session.deflating == 0) return net_send(session.client, bytes, len) == len ? 0 : -1;
    const int32_t packed = deflate_message(bytes, len, session.packed);
    if (packed < 0) return -1;
    return net_send(session.client, reinterpret_cast<const char *>(session.packed), packed) == packed ? 0 : -1;
}

// Takes the pending mailbox messages under the transport lock and sends them after it is
// released, so a slow client never holds up a post or a take on the main thread. They count
// as sent whatever the sends return. -1 when a send failed or was cut short: the session
// must end there, since the next line would be glued onto a partial one.
static int session_send_mailboxes() {
    session.cfgack.len = 0;
    session.ident.len = 0;
    session.error.len = 0;
    mutex_lock(&transport.lock);
    if (transport.cfgack.pending) {
        std::memcpy(session.cfgack.text, transport.cfgack.text, static_cast<size_t>(transport.cfgack.len));
        session.cfgack.len = transport.cfgack.len;
        transport.cfgack.pending = 0;
    }
    if (transport.ident.len > 0 && transport.ident_generation != session.ident_seen) {
        std::memcpy(session.ident.text, transport.ident.text, static_cast<size_t>(transport.ident.len));
        session.ident.len = transport.ident.len;
        session.ident_seen = transport.ident_generation;
    }
    if (transport.error.pending) {
        std::memcpy(session.error.text, transport.error.text, static_cast<size_t>(transport.error.len));
        session.error.len = transport.error.len;
        transport.error.pending = 0;
    }
    mutex_unlock(&transport.lock);

    for (const session_outgoing *m : {&session.cfgack, &session.ident, &session.error}) {
        if (m->len > 0 && session_send(m->text, m->len) != 0) return -1;
    }
    return 0;
}

// Sends one built message; 0 when it went out or there was nothing to send (a message that
// did not fit is dropped), -1 when the send failed and the session must end.
static int session_send_built(int len) {
    if (len <= 0) return 0;
    return session_send(session.msg, len);
}

// The queued records: telemetry, every event, then one discovery page and one profile page.
// -1 when a send failed.
static int session_send_records() {
    int32_t keyframe = 0;
    int32_t n = tel_take_stamped(session.samples, TEL_STORE_CAP, &keyframe, session.texts, &session.stamp);
    if (n > 0 || keyframe) {
        int32_t epoch = tel_epoch();
        int len = proto_build_tel_texts(session.msg, SESSION_TEL_CAP, keyframe, epoch, session.samples, n,
                                        session.texts, session.compact, session.stamps ? &session.stamp : nullptr);
        if (session_send_built(len) != 0) return -1;
    }

    while (events_pop(&session.event)) {
        int len = proto_build_evt(session.msg, SESSION_EVT_CAP, proto_event_kind_name(session.event.kind),
                                  session.event.epoch, session.event.text, session.event.acf,
                                  session.stamps ? &session.event.st : nullptr);
        if (session_send_built(len) != 0) return -1;
    }

    int32_t more = 0;
    n = disc_take_page(session.disc_page, DISC_PAGE_MAX, &more);
    if (n > 0) {
        // Units and descriptions are read from the simulator's list file here, on this thread.
        const disc_note *notes = disc_notes_for_page(session.disc_page, n);
        int len = proto_build_disc(session.msg, SESSION_DISC_CAP, more, session.disc_page, n, notes);
        if (session_send_built(len) != 0) return -1;
    }

    int32_t prof_more = 0; // a prof message carries no more flag
    n = prof_take_page(session.prof_page, PROF_PAGE_MAX, &prof_more);
    if (n > 0) {
        int len = proto_build_prof(session.msg, SESSION_PROF_CAP, session.prof_page, n);
        if (session_send_built(len) != 0) return -1;
    }
    return 0;
}

// ---- line handling ----

// Equal when the guess holds the same bytes as the configured token. Both are NUL-padded to
// the same capacity and every byte is compared whatever the first difference, so the time
// taken tells nothing about how much of a guess was right; the lengths are compared as
// numbers, which tells nothing about the content.
static int session_token_matches(const char *guess) {
    unsigned diff = static_cast<unsigned>(std::strlen(guess)) ^ static_cast<unsigned>(transport.session_token_len);
    for (int32_t i = 0; i < TRANSPORT_TOKEN_CAP; i++) {
        diff |= static_cast<unsigned>(static_cast<unsigned char>(guess[i]) ^
                                      static_cast<unsigned char>(transport.session_token[i]));
    }
    return diff == 0;
}

static uint64_t session_now_ns() { return session.fake_now_ns != 0 ? session.fake_now_ns : clock_now_ns(); }

static session_guesser *session_guesser_of(uint32_t addr) {
    for (session_guesser &g : session.guessers) {
        if (g.pause_ms != 0 && g.addr == addr) return &g;
    }
    return nullptr;
}

// The pause an address has earned, less the halvings of its quiet time since.
static int64_t session_pause_now_ms(const session_guesser *g, uint64_t now_ns) {
    if (g == nullptr) return 0;
    const uint64_t quiet_ns = now_ns > g->last_wrong_ns ? now_ns - g->last_wrong_ns : 0;
    const uint64_t halvings = quiet_ns / SESSION_AUTH_PAUSE_HALVING_NS;
    const int64_t pause = halvings >= 16 ? 0 : g->pause_ms >> halvings;
    return pause >= SESSION_AUTH_PAUSE_FIRST_MS ? pause : 0;
}

// Whether a guess from the address may be judged now, or its pause still runs.
static int session_guess_allowed(uint32_t addr, uint64_t now_ns) {
    const session_guesser *g = session_guesser_of(addr);
    if (g == nullptr) return 1;
    return now_ns >= g->last_wrong_ns + static_cast<uint64_t>(g->pause_ms) * 1000000ull ? 1 : 0;
}

static void session_guessed_wrong(uint32_t addr, uint64_t now_ns) {
    session_guesser *g = session_guesser_of(addr);
    int64_t pause = session_pause_now_ms(g, now_ns);
    if (g == nullptr) {
        // A free entry, or the one whose last wrong guess is the oldest.
        g = &session.guessers[0];
        for (session_guesser &candidate : session.guessers) {
            if (candidate.pause_ms == 0) {
                g = &candidate;
                break;
            }
            if (candidate.last_wrong_ns < g->last_wrong_ns) g = &candidate;
        }
        pause = 0;
    }
    pause = pause == 0 ? SESSION_AUTH_PAUSE_FIRST_MS : 2 * pause;
    g->addr = addr;
    g->pause_ms = pause < SESSION_AUTH_PAUSE_MAX_MS ? pause : SESSION_AUTH_PAUSE_MAX_MS;
    g->last_wrong_ns = now_ns;
}

// One guess per connection: the first auth request is judged (or refused during its
// address's pause) and a wrong or refused one ends the session; nothing after it is read.
static void session_handle_auth(const char *line) {
    // Zeroed first: the comparison reads the whole buffer, past the token's NUL.
    std::memset(session.token, 0, sizeof session.token);
    if (!proto_parse_auth(line, session.token, sizeof session.token)) return;
    const uint64_t now = session_now_ns();
    if (!session_guess_allowed(session.peer, now)) {
        session.closing = 1;
        return;
    }
    if (session_token_matches(session.token)) {
        session.authenticated = 1;
        session.ack_pending = proto_auth_wants_ack(line);
        // Asked for, the stream starts with the first byte sent after this line; a stream that
        // cannot start ends the session, since the client will not read plain text now.
        if (proto_auth_wants_deflate(line)) {
            if (deflate_begin() != 0) session.closing = 1;
            session.deflating = 1;
        }
        if (session_guesser *g = session_guesser_of(session.peer)) g->pause_ms = 0;
    } else {
        session.authenticated = 0;
        session.closing = 1;
        session_guessed_wrong(session.peer, now);
    }
}

static void session_handle_request(const char *line) {
    if (proto_parse_discover(line, session.filter, sizeof session.filter)) {
        disc_request(session.filter);
        return;
    }
    int32_t iterations = 0;
    if (proto_parse_profile(line, &iterations)) {
        prof_request(iterations);
        return;
    }
    // Parsed into the session's own buffer first, so the main thread never waits for a parse;
    // under the lock only the records in use are copied into the pending configuration, which
    // the flight loop therefore never takes half written.
    config_request *mine = &session.config;
    int32_t field_count = proto_parse_fields(line, mine->fields, CONFIG_FIELDS_MAX);
    if (field_count < 0) return;
    int32_t command_count = proto_parse_commands(line, mine->commands, CONFIG_COMMANDS_MAX);
    // Per connection, as each configuration says: the next client starts with 17 digits.
    session.compact = proto_config_wants_compact(line);
    session.stamps = proto_config_wants_stamps(line);
    // Profile results still waiting name fields of the table this configuration replaces.
    prof_table_changed();
    mutex_guard hold(&transport.lock);
    config_request *c = &transport.config;
    if (field_count > 0) std::memcpy(c->fields, mine->fields, static_cast<size_t>(field_count) * sizeof(field_def));
    if (command_count > 0) std::memcpy(c->commands, mine->commands, static_cast<size_t>(command_count) * NAME_CAP);
    c->field_count = field_count;
    c->command_count = command_count;
    c->pending = 1;
    transport.configs_stored++;
}

// The line in session.line is complete: NUL-terminate it and hand it on. Whether it counts as
// an auth request or a request depends on the state when its line feed arrives.
static void session_handle_line() {
    session.line[session.line_len] = '\0';
    if (session.authenticated) {
        session_handle_request(session.line);
    } else {
        session_handle_auth(session.line);
    }
    session.line_len = 0;
}

// Assembles lines from the last receive, from where the previous call stopped. Bytes of a line
// beyond its first 32767 are dropped up to its line feed; the rest of a receive after its last
// line feed waits for the next one. Once the session is closing nothing more is taken.
static void session_take_bytes() {
    while (session.recv_pos < session.recv_len && !session.closing) {
        char b = session.recv_buf[session.recv_pos++];
        if (b == '\n') {
            session_handle_line();
        } else if (session.line_len < SESSION_LINE_CAP - 1) {
            session.line[session.line_len++] = b;
        }
    }
}

void session_feed(const char *bytes, int32_t n, int authenticated, uint32_t peer, uint64_t now_ns) {
    session.authenticated = authenticated != 0 ? 1 : 0;
    session.ack_pending = 0;
    session.deflating = 0;
    session.closing = 0;
    session.line_len = 0;
    session.peer = peer;
    session.fake_now_ns = now_ns != 0 ? now_ns : 1;
    for (int32_t at = 0; at < n && !session.closing; at += SESSION_RECV_CAP) {
        int32_t chunk = n - at < SESSION_RECV_CAP ? n - at : SESSION_RECV_CAP;
        std::memcpy(session.recv_buf, bytes + at, static_cast<size_t>(chunk));
        session.recv_len = chunk;
        session.recv_pos = 0;
        session_take_bytes();
    }
    session.recv_len = 0;
    session.recv_pos = 0;
    session.fake_now_ns = 0;
}

int session_fed_state(int *ack_pending) {
    if (ack_pending != nullptr) *ack_pending = session.ack_pending;
    return session.authenticated != 0 && session.closing == 0 ? 1 : 0;
}

void session_forget_guessers() {
    for (session_guesser &g : session.guessers) g = session_guesser{};
}

// ---- passes and sessions ----

// One pass: 0 to run another, -1 when the session ends.
static int session_pass() {
    if (session.closing) return -1;
    // Before anything is taken from the stores: whatever is queued after this point signals
    // again and ends this pass's receive wait at once.
    wake_clear(&transport.wake);
    // A stop sets its flag before it signals: a signal the clear took is seen here.
    if (transport.stop_requested.load()) return -1;
    transport.passes.fetch_add(1);
    if (!session.authenticated) {
        // Only the hello ever reaches a client that has not authenticated.
        if (clock_now_ns() > session.deadline_ns) return -1;
    } else {
        if (session.ack_pending) {
            // Before anything else, so a client that asked knows its token was taken.
            session.ack_pending = 0;
            static const char ack[] = "{\"t\":\"auth\",\"ok\":1}\n";
            const int32_t len = static_cast<int32_t>(sizeof ack - 1);
            if (session_send(ack, len) != 0) return -1;
        }
        if (session_send_mailboxes() != 0) return -1;
        if (session_send_records() != 0) return -1;
    }
    int32_t n = net_recv(session.client, session.recv_buf, SESSION_RECV_CAP, transport.recv_poll_ms.load(),
                         transport.wake.wait_end);
    if (n < 0) return -1;
    session.recv_len = n;
    session.recv_pos = 0;
    session_take_bytes();
    if (transport.stop_requested.load()) return -1;
    return 0;
}

// The client is registered with the transport for as long as it is open, so that a stop can
// shut it down; the stop flag is read after the registration, so a stop either sees the client
// or is seen here.
static void session_set_client(net_socket client) {
    mutex_guard hold(&transport.lock);
    transport.client = client;
}

static void session_serve(net_socket client) {
    session_set_client(client);
    session.client = client;
    if (session.hello_len > 0) (void)net_send(client, session.hello, session.hello_len);
    tel_request_keyframe();
    session.peer = net_peer_ipv4(client);
    session.authenticated = 0;
    session.ack_pending = 0;
    session.compact = 0;
    session.stamps = 0;
    session.deflating = 0;
    session.closing = 0;
    session.ident_seen = 0;
    session.line_len = 0;
    session.recv_len = 0;
    session.recv_pos = 0;
    // Counted from after the hello, not from the accept: a client that waited in the backlog
    // gets its full window.
    session.deadline_ns = clock_now_ns() + SESSION_AUTH_WINDOW_NS;

    if (!transport.stop_requested.load()) {
        while (session_pass() == 0) {
        }
    }

    // Nothing is said to the client; whatever was queued for it waits for the next one, and
    // the next one's first telemetry is a keyframe.
    session_set_client(NET_INVALID);
    if (session.deflating != 0) deflate_end();
    session.deflating = 0;
    net_close(client);
    session.client = NET_INVALID;
    tel_request_keyframe();
}

// ---- thread body ----

int session_run(void *arg) {
    (void)arg;
    transport_run_warm_up();
    session.hello_len = proto_build_hello(session.hello, sizeof session.hello, PROTO_VERSION, transport.plugin_version,
                                          transport.build_id, transport.xplane_version, transport.arch);
    while (!transport.stop_requested.load()) {
        // Work queued while no client is there waits for one; a wake only ends the wait early.
        wake_clear(&transport.wake);
        if (transport.stop_requested.load()) break; // the stop's signal may be the one just cleared
        net_socket client =
            net_accept(transport.listen_socket, transport.accept_poll_ms.load(), transport.wake.wait_end);
        if (client == NET_INVALID) continue;
        session_serve(client);
    }
    net_close(transport.listen_socket);
    transport.listen_socket = NET_INVALID;
    return 0;
}
