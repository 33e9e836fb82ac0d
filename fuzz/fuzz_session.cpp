// The session's side of a connection fed raw bytes: line assembly and request dispatch as the
// session thread runs them (authenticated or not, as the first byte says), then flight-loop
// ticks on the stand-in simulator that take what was requested, and the messages the session
// would send built from every store: cfgack, tel, evt, disc and prof lines are whole or
// refused, and the stores hand out no more than their pages hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/disc.h"
#include "diagnostics/disc_notes.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "fuzz_check.h"
#include "fuzz_standin.h"
#include "plugin/plugin.h"
#include "protocol/protocol.h"
#include "telemetry/tel_store.h"
#include "transport/session.h"
#include "util/text.h"

namespace {
constexpr size_t MSG_CAP = 32768;
constexpr int32_t TICKS = 3;
// Profile runs are as long as the client asks; a fuzzer would spend its time in them.
constexpr int32_t PROFILE_ITERATIONS_MAX = 50;

struct session_scratch {
    tel_sample samples[TEL_STORE_CAP];
    char texts[TEXT_FIELDS_MAX][TEXT_CAP];
    disc_entry disc[DISC_PAGE_MAX];
    prof_result prof[PROF_PAGE_MAX];
    sim_event event;
    char msg[MSG_CAP];
};
session_scratch ss;

// What one session pass would send, built from every store.
void drain_stores() {
    int32_t keyframe = 0;
    int32_t n = tel_take_texts(ss.samples, TEL_STORE_CAP, &keyframe, ss.texts);
    fuzz_check(n >= 0 && n <= TEL_STORE_CAP, "tel take within capacity");
    if (n > 0 || keyframe) {
        fuzz_check_line(ss.msg, proto_build_tel_texts(ss.msg, MSG_CAP, keyframe, tel_epoch(), ss.samples, n, ss.texts),
                   MSG_CAP, "{\"t\":\"tel\",");
    }
    while (events_pop(&ss.event)) {
        int len = proto_build_evt(ss.msg, 512, proto_event_kind_name(ss.event.kind), ss.event.epoch, ss.event.text, ss.event.acf);
        fuzz_check(len > 0, "every evt line fits its 512 bytes");
        fuzz_check_line(ss.msg, len, 512, "{\"t\":\"evt\",");
    }
    for (int32_t more = 1; more;) {
        more = 0;
        n = disc_take_page(ss.disc, DISC_PAGE_MAX, &more);
        fuzz_check(n >= 0 && n <= DISC_PAGE_MAX, "disc page within capacity");
        if (n == 0) break;
        int len = proto_build_disc(ss.msg, MSG_CAP, more, ss.disc, n, disc_notes_for_page(ss.disc, n));
        fuzz_check(len > 0, "a page of discovery entries fits the disc line");
        fuzz_check_line(ss.msg, len, MSG_CAP, "{\"t\":\"disc\",");
    }
    for (;;) {
        int32_t more = 0;
        n = prof_take_page(ss.prof, PROF_PAGE_MAX, &more);
        fuzz_check(n >= 0 && n <= PROF_PAGE_MAX, "prof page within capacity");
        if (n == 0) break;
        int len = proto_build_prof(ss.msg, 8192, ss.prof, n);
        fuzz_check(len > 0, "a page of profile results fits the prof line");
        fuzz_check_line(ss.msg, len, 8192, "{\"t\":\"prof\",");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_standin_once();
    if (transport.session_token_len == 0) {
        transport.session_token_len = static_cast<int32_t>(
            text_copy(transport.session_token, sizeof transport.session_token, "qtn-vb-4Hw8Ys2LcR6f"));
    }
    if (size == 0) return 0;
    // Connections one after another, split at 0xff bytes: a flags byte (bit 0: authenticated
    // from the start; bits 1-2: which of four peer addresses), a byte of time passing since
    // the previous one in steps of 20 ms, then the bytes the peer sent. The plug-in's memory of
    // wrong guesses carries from one to the next, as between real connections.
    session_forget_guessers();
    uint64_t now_ns = 1000000000ull;
    const uint8_t *at = data, *end = data + size;
    while (at < end) {
        const uint8_t flags = *at++;
        if (at < end) now_ns += static_cast<uint64_t>(*at++) * 20000000ull;
        const uint8_t *stop = static_cast<const uint8_t *>(std::memchr(at, 0xff, static_cast<size_t>(end - at)));
        if (stop == nullptr) stop = end;
        const uint32_t peer = 0x7f000001u + ((flags >> 1) & 3u);
        session_feed(reinterpret_cast<const char *>(at), static_cast<int32_t>(stop - at), flags & 1, peer, now_ns);
        // Whatever those peers did, a right token from an address that never guessed is taken
        // at once, and its acknowledgement asked for is owed.
        static const char right[] = "{\"auth\":1,\"token\":\"qtn-vb-4Hw8Ys2LcR6f\",\"ack\":1}\n";
        int ack = 0;
        session_feed(right, static_cast<int32_t>(sizeof right - 1), 0, 0x7f0000feu, now_ns);
        fuzz_check(session_fed_state(&ack) == 1 && ack == 1, "a right token from another address is taken at once");
        at = stop < end ? stop + 1 : end;
    }

    int32_t iterations = 0;
    if (prof_take_request(&iterations) == 1) {
        prof_request(iterations < PROFILE_ITERATIONS_MAX ? iterations : PROFILE_ITERATIONS_MAX);
    }
    for (int32_t t = 0; t < TICKS; t++) {
        fuzz_standin_move(static_cast<uint32_t>(size) + static_cast<uint32_t>(t));
        (void)flight_loop_tick(0.05f, 0.05f, t, nullptr);
        drain_stores();
    }
    {
        mutex_guard hold(&transport.lock);
        if (transport.cfgack.pending) {
            // A mailbox holds the message's bytes without a NUL.
            int len = static_cast<int>(text_copy_n(ss.msg, MSG_CAP, transport.cfgack.text,
                                                    static_cast<size_t>(transport.cfgack.len)));
            fuzz_check(len == transport.cfgack.len, "the cfgack fits its mailbox");
            fuzz_check_line(ss.msg, len, MSG_CAP, "{\"t\":\"cfgack\",");
            transport.cfgack.pending = 0;
        }
    }
    return 0;
}
