// The stores the two threads share, on their own: frame store, event ring, discovery and
// profiler hand-over and paging, and each store drained by a second thread while filled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/disc.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "telemetry/tel_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sizes the buffer to TEL_STORE_CAP so that one take can hold the whole store, then shrinks the
// vector to the count that tel_take returns; kf receives the keyframe flag.
std::vector<tel_sample> take_all(int32_t *kf) {
    std::vector<tel_sample> out(TEL_STORE_CAP);
    int32_t n = tel_take(out.data(), TEL_STORE_CAP, kf);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Zero-initialising first leaves every field that is not set here at zero; snprintf cuts text that
// is too long to fit e.text and always ends it with a terminator.
sim_event make_event(int32_t kind, int32_t epoch, const char *text) {
    sim_event e{};
    e.kind = kind;
    e.epoch = epoch;
    std::snprintf(e.text, sizeof e.text, "%s", text);
    return e;
}

// ---------------------------------------------------------------- frame store

TEST(FrameStore, MergesByIdKeepingFirstPositionAndLatestValue) {
    // The frame store is state shared across tests, so each test first brings it back to empty
    // with tel_init.
    tel_init();
    const tel_sample a[] = {{0, 1.0}, {1, 2.0}};
    const tel_sample b[] = {{0, 3.0}};
    tel_publish(a, 2, 0);
    // Id 0 keeps the slot it got from batch a, while its value comes from b, giving the order 0
    // then 1 with values 3.0 and 2.0.
    tel_publish(b, 1, 0);
    // kf starts at -1 so that the check below proves the take wrote it, since both batches passed
    // 0.
    int32_t kf = -1;
    auto got = take_all(&kf);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0);
    EXPECT_EQ(got[0].value, 3.0);
    EXPECT_EQ(got[1].id, 1);
    EXPECT_EQ(got[1].value, 2.0);
    EXPECT_EQ(kf, 0);

    // Twice in one batch, and a value beside its own peak report.
    const tel_sample c[] = {{5, 1.0}, {100005, 9.0}, {5, 2.0}};
    // Id 5 appears twice in one batch and leaves one record holding the later 2.0, still ahead of
    // 100005, which stays a record of its own.
    tel_publish(c, 3, 0);
    got = take_all(&kf);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 5);
    EXPECT_EQ(got[0].value, 2.0);
    EXPECT_EQ(got[1].id, 100005);

    // The take emptied the store.
    EXPECT_TRUE(take_all(&kf).empty());
    EXPECT_EQ(kf, 0);
}

// A text source keyed by slot: 0 maps to one string and any other slot to "C172".
const char *store_test_text(int32_t slot) { return slot == 0 ? "N172SP" : "C172"; }

TEST(FrameStore, TextReportsCarryTheirTextAndMergeById) {
    tel_init();
    const tel_sample a[] = {{TEXT_ID_OFFSET + 3, 0}, {1, 2.0}};
    const tel_sample b[] = {{TEXT_ID_OFFSET + 3, 1}};
    // The value of a text report picks the slot, so a holds slot 0 and b below holds slot 1 for
    // the same id.
    tel_publish_texts(a, 2, 0, store_test_text);
    tel_publish_texts(b, 1, 0, store_test_text);
    tel_publish(a, 1, 0); // without a text source a text report is dropped
    tel_sample out[TEL_STORE_CAP];
    // Static storage keeps the TEXT_FIELDS_MAX by TEXT_CAP table off the test's stack.
    static char texts[TEXT_FIELDS_MAX][TEXT_CAP];
    int32_t kf = 0;
    // Two records: the text id merged from a and b, and id 1; the plain tel_publish added nothing.
    ASSERT_EQ(tel_take_texts(out, TEL_STORE_CAP, &kf, texts), 2);
    EXPECT_EQ(out[0].id, TEXT_ID_OFFSET + 3);
    // The merged record's value is 1, from b, so its text is slot 1's "C172" and not a's "N172SP".
    EXPECT_STREQ(texts[static_cast<int32_t>(out[0].value)], "C172");
    EXPECT_EQ(out[1].id, 1);
    tel_destroy();
}

TEST(FrameStore, KeyframeFlagRidesWithTheNextTakeEvenWithoutRecords) {
    tel_init();
    // A null batch with count 0 still records the keyframe flag.
    tel_publish(nullptr, 0, 1);
    int32_t kf = 0;
    EXPECT_TRUE(take_all(&kf).empty());
    EXPECT_EQ(kf, 1);
    // The take cleared the flag, so a second empty take reports 0.
    EXPECT_TRUE(take_all(&kf).empty());
    EXPECT_EQ(kf, 0);

    // Set by any batch since the last take, not only the latest one.
    const tel_sample s[] = {{2, 0.5}};
    tel_publish(s, 1, 1);
    // This later batch passes 0, yet the take below still reports 1 because the flag from the
    // batch before stays set until taken.
    tel_publish(s, 1, 0);
    EXPECT_EQ(take_all(&kf).size(), 1u);
    EXPECT_EQ(kf, 1);
    // A null buffer, zero capacity and no place for the flag still return 0 without failing.
    EXPECT_EQ(tel_take(nullptr, 0, nullptr), 0); // no kf place: still empties quietly
}

TEST(FrameStore, KeyframeRequestsCoalesce) {
    tel_init();
    EXPECT_EQ(tel_take_keyframe_request(), 0);
    tel_request_keyframe();
    tel_request_keyframe();
    // Two requests before a take come back as one 1; the next take sees none.
    EXPECT_EQ(tel_take_keyframe_request(), 1);
    EXPECT_EQ(tel_take_keyframe_request(), 0);
}

TEST(FrameStore, InitEmptiesEverythingButTheEpoch) {
    tel_init();
    tel_set_epoch(7);
    const tel_sample s[] = {{1, 1.0}};
    tel_publish(s, 1, 1);
    tel_request_keyframe();
    // Destroy followed by init must clear the records, the flag and the request, yet keep the
    // epoch at 7.
    tel_destroy();
    tel_init();
    int32_t kf = -1;
    EXPECT_TRUE(take_all(&kf).empty());
    EXPECT_EQ(kf, 0);
    EXPECT_EQ(tel_take_keyframe_request(), 0);
    EXPECT_EQ(tel_epoch(), 7);
}

TEST(FrameStore, UsableAfterDestroy) {
    tel_init();
    tel_destroy();
    const tel_sample s[] = {{3, 4.0}};
    // Publishing and setting the epoch after destroy must still work; the tel_init at the end
    // returns the store to its starting state.
    tel_publish(s, 1, 0);
    tel_set_epoch(2);
    EXPECT_EQ(tel_epoch(), 2);
    int32_t kf = -1;
    auto got = take_all(&kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 3);
    tel_init();
}

TEST(FrameStore, FullStoreDropsNewIdsButUpdatesPresentOnes) {
    tel_init();
    std::vector<tel_sample> batch;
    // TEL_STORE_CAP + 1 distinct ids, then id 0 again: the store fills with ids 0 to TEL_STORE_CAP
    // - 1, drops id TEL_STORE_CAP, and still updates id 0 to 5.0.
    for (int32_t i = 0; i < TEL_STORE_CAP + 1; i++) batch.push_back({i, 1.0});
    batch.push_back({0, 5.0});
    tel_publish(batch.data(), static_cast<int32_t>(batch.size()), 0);
    int32_t kf = 0;
    auto got = take_all(&kf);
    ASSERT_EQ(got.size(), static_cast<size_t>(TEL_STORE_CAP));
    EXPECT_EQ(got[0].value, 5.0);
    EXPECT_EQ(got.back().id, TEL_STORE_CAP - 1);
}

// The flight loop publishes rounds while the session thread takes: every take holds each id
// at most once, values per id never go back, and the last round arrives whole.
TEST(FrameStore, SessionThreadTakesWhileTheMainThreadPublishes) {
    tel_init();
    constexpr int32_t ids = 40, rounds = 3000;
    std::atomic<bool> ok{true};
    std::thread session([&] {
        std::vector<double> last(ids, 0.0);
        std::vector<tel_sample> buf(TEL_STORE_CAP);
        int32_t done = 0;
        // The deadline keeps a lost final round from hanging the test; it then ends with done
        // short of ids and fails.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (done < ids && Clock::now() < deadline) {
            int32_t kf = 0;
            int32_t n = tel_take(buf.data(), TEL_STORE_CAP, &kf);
            std::vector<int> seen(ids, 0);
            for (int32_t i = 0; i < n; i++) {
                int32_t id = buf[static_cast<size_t>(i)].id;
                double v = buf[static_cast<size_t>(i)].value;
                // Fails on an id out of range, an id seen twice in this take, or a value lower
                // than the last one seen for that id.
                if (id < 0 || id >= ids || seen[static_cast<size_t>(id)]++ || v < last[static_cast<size_t>(id)]) ok = false;
                last[static_cast<size_t>(id)] = v;
                // Only the final round publishes the value rounds, so done reaches ids once every
                // id has shown that value.
                if (v == rounds) done++;
            }
            (void)tel_epoch();
            std::this_thread::yield();
        }
        if (done != ids) ok = false;
    });
    std::vector<tel_sample> batch(ids);
    for (int32_t r = 1; r <= rounds; r++) {
        for (int32_t i = 0; i < ids; i++) batch[static_cast<size_t>(i)] = {i, static_cast<double>(r)};
        // The keyframe flag is set every 100th round and a request is made every 10th, so both
        // happen often while the session thread takes.
        tel_publish(batch.data(), ids, r % 100 == 0);
        if (r % 10 == 0) tel_request_keyframe();
        (void)tel_take_keyframe_request();
    }
    session.join();
    EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------- event ring

TEST(EventRing, FullRingKeepsTheNewest64InOrder) {
    events_init();
    // 65 pushes into a ring holding 64: every push still returns 1, and the 65th drops epoch 1.
    for (int32_t i = 1; i <= 65; i++) {
        sim_event e = make_event(EVENT_CRASHED, i, "");
        EXPECT_EQ(events_push(&e), 1);
    }
    sim_event out{};
    // Pops must come back as epochs 2 through 65 in push order, then the ring is empty.
    for (int32_t want = 2; want <= 65; want++) {
        ASSERT_EQ(events_pop(&out), 1);
        EXPECT_EQ(out.epoch, want);
    }
    EXPECT_EQ(events_pop(&out), 0);
}

TEST(EventRing, PopOnEmptyLeavesTheRecordUntouched) {
    events_init();
    // Preset fields show that a failed pop writes nothing into the record.
    sim_event out = make_event(EVENT_LIVERY_LOADED, 42, "keep me");
    EXPECT_EQ(events_pop(&out), 0);
    EXPECT_EQ(out.kind, EVENT_LIVERY_LOADED);
    EXPECT_EQ(out.epoch, 42);
    EXPECT_STREQ(out.text, "keep me");
}

TEST(EventRing, CopiesWholeRecordsAndInitDiscardsQueuedEvents) {
    events_init();
    sim_event in = make_event(EVENT_COMMAND, 3, "sim/operation/pause_toggle");
    events_push(&in);
    // The memset changes every byte but the last, so the text stays terminated; the pop still
    // giving the command string shows the ring kept a copy of its own.
    std::memset(in.text, 'x', sizeof in.text - 1); // the ring holds its own copy
    sim_event out{};
    ASSERT_EQ(events_pop(&out), 1);
    EXPECT_EQ(out.kind, EVENT_COMMAND);
    EXPECT_STREQ(out.text, "sim/operation/pause_toggle");

    events_push(&in);
    // Init drops the event that is still queued.
    events_init();
    EXPECT_EQ(events_pop(&out), 0);
}

// Pushes on the main thread, pops on the session thread: order holds, nothing repeats, and
// the last event always arrives (the ring drops only the oldest).
TEST(EventRing, SessionThreadPopsWhileTheMainThreadPushes) {
    events_init();
    constexpr int32_t total = 20000;
    std::atomic<bool> ok{true};
    std::thread session([&] {
        int32_t last = -1;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (last != total - 1 && Clock::now() < deadline) {
            sim_event e{};
            while (events_pop(&e) == 1) {
                // Epochs must rise strictly and keep their kind; gaps are allowed because a full
                // ring drops the oldest.
                if (e.epoch <= last || e.kind != EVENT_UNLOADED) ok = false;
                last = e.epoch;
            }
            std::this_thread::yield();
        }
        // The newest event is never the one dropped, so epoch total - 1 must arrive before the
        // deadline.
        if (last != total - 1) ok = false;
    });
    for (int32_t i = 0; i < total; i++) {
        sim_event e = make_event(EVENT_UNLOADED, i, "");
        events_push(&e);
    }
    session.join();
    EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------- discovery store

std::string numbered(const char *prefix, int i) { return std::string(prefix) + std::to_string(i); }

TEST(DiscoveryStore, PagesOf64WithMoreFlags) {
    disc_init();
    // 150 entries with type 2, where writable alternates with i % 2 and the filter is empty.
    for (int i = 0; i < 150; i++) disc_add(numbered("sim/test/ref_", i).c_str(), 2, i % 2, "");
    static disc_entry page[DISC_PAGE_MAX];
    // 150 entries split 64 + 64 + 22; more is 1 while entries remain after the page.
    const int32_t want_n[] = {64, 64, 22}, want_more[] = {1, 1, 0};
    int next = 0;
    for (int p = 0; p < 3; p++) {
        int32_t more = -1;
        ASSERT_EQ(disc_take_page(page, DISC_PAGE_MAX, &more), want_n[p]) << "page " << p;
        EXPECT_EQ(more, want_more[p]) << "page " << p;
        for (int32_t i = 0; i < want_n[p]; i++, next++) {
            EXPECT_EQ(page[i].name, numbered("sim/test/ref_", next));
            EXPECT_EQ(page[i].type, 2);
            EXPECT_EQ(page[i].writable, next % 2);
        }
    }
    int32_t more = -1;
    // Once drained, a take returns 0 and sets more to 0.
    EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, &more), 0);
    EXPECT_EQ(more, 0);
    // Once the last entry is handed out the list starts over from the front.
    disc_add("sim/again", 1, 0, "");
    // After the last entry was handed out, a new add is the whole next page, so the list restarted
    // rather than kept old entries.
    ASSERT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 1);
    EXPECT_STREQ(page[0].name, "sim/again");
}

TEST(DiscoveryStore, FilterIsAByteExactCaseSensitivePrefix) {
    struct {
        const char *filter, *name;
        bool listed;
    } cases[] = {
        {"", "sim/aircraft/view/acf_ICAO", true},
        {"sim/aircraft/", "sim/aircraft/view/acf_ICAO", true},
        {"sim/aircraft/", "sim/aircraft/", true},
        {"sim/aircraft/", "sim/aircraft", false}, // shorter than the filter
        {"Sim/aircraft/", "sim/aircraft/view/acf_ICAO", false},
        {"sim/aircraft/", "sim/flightmodel/position/elevation", false},
        {"sim/aircraft/", " sim/aircraft/x", false},
        {"sim/aircraft/", nullptr, false},
    };
    static disc_entry page[DISC_PAGE_MAX];
    for (const auto &c : cases) {
        disc_init();
        // The filter passed with each add decides whether the name is kept; only a name that
        // starts with those exact bytes is listed, and a null name never is.
        disc_add(c.name, 4, 1, c.filter);
        EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), c.listed ? 1 : 0)
            << "filter '" << c.filter << "' name '" << (c.name ? c.name : "(null)") << "'";
    }
}

TEST(DiscoveryStore, HoldsAtMost6000EntriesAndCutsLongNames) {
    disc_init();
    std::string long_name = "sim/" + std::string(296, 'a');
    // A 300-character name, which the store cuts to its first 255 characters.
    disc_add(long_name.c_str(), 1, 0, "");
    // With the long name this adds DISC_ENTRIES_MAX + 9 entries; only the first DISC_ENTRIES_MAX
    // are kept, the last being sim/n/ followed by DISC_ENTRIES_MAX - 1.
    for (int i = 1; i < DISC_ENTRIES_MAX + 10; i++) disc_add(numbered("sim/n/", i).c_str(), 1, 0, "");
    static disc_entry page[DISC_PAGE_MAX];
    int32_t total = 0, n = 0, more = 0;
    std::string last;
    while ((n = disc_take_page(page, DISC_PAGE_MAX, &more)) > 0) {
        if (total == 0) {
            EXPECT_EQ(std::string(page[0].name), long_name.substr(0, 255));
        }
        total += n;
        last = page[n - 1].name;
    }
    EXPECT_EQ(total, DISC_ENTRIES_MAX);
    EXPECT_EQ(last, numbered("sim/n/", DISC_ENTRIES_MAX - 1));
}

TEST(DiscoveryStore, LaterRequestReplacesAPendingOne) {
    disc_init();
    char filter[256] = "untouched";
    EXPECT_EQ(disc_take_request(filter, sizeof filter), 0);
    disc_request("sim/aircraft/");
    // A second request before a take replaces the first, and the take returns it only once.
    disc_request("sim/cockpit/");
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    EXPECT_STREQ(filter, "sim/cockpit/");
    EXPECT_EQ(disc_take_request(filter, sizeof filter), 0);

    // A null filter is stored as the empty string.
    disc_request(nullptr);
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    EXPECT_STREQ(filter, "");

    std::string long_filter(300, 'f');
    disc_request(long_filter.c_str());
    char small[8];
    disc_request(long_filter.c_str());
    // An 8-byte buffer receives the first 7 characters and a terminator.
    ASSERT_EQ(disc_take_request(small, sizeof small), 1);
    EXPECT_STREQ(small, "fffffff");
    disc_request(long_filter.c_str());
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    // The store itself keeps at most 255 characters of a filter.
    EXPECT_EQ(std::string(filter), long_filter.substr(0, 255));

    disc_request("sim/");
    disc_add("sim/x", 1, 0, "");
    disc_init(); // every enable starts idle
    EXPECT_EQ(disc_take_request(filter, sizeof filter), 0);
    // A null page with zero capacity returns 0 without failing.
    EXPECT_EQ(disc_take_page(nullptr, 0, nullptr), 0);
    static disc_entry page[DISC_PAGE_MAX];
    EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 0);
}

// The listing appends while the session thread takes pages: entries arrive once each and in
// order. A list that fills up drops the newest additions, so only the first 6000 are certain.
TEST(DiscoveryStore, SessionThreadPagesWhileTheMainThreadLists) {
    disc_init();
    constexpr int total = 20000;
    std::atomic<bool> listing_done{false}, ok{true};
    std::atomic<int> received{0};
    std::thread session([&] {
        static disc_entry page[DISC_PAGE_MAX];
        int last = -1;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // Reading the flag before taking the page means an empty page seen after the flag was
            // set cannot miss entries added in between.
            bool finished = listing_done.load();
            int32_t n = disc_take_page(page, DISC_PAGE_MAX, nullptr);
            for (int32_t i = 0; i < n; i++) {
                // Skips the six characters of "sim/n/" to read the entry's number, which must rise
                // strictly.
                int v = std::atoi(page[i].name + 6);
                if (v <= last) ok = false;
                last = v;
            }
            received += n;
            if (n == 0 && finished) break;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < total; i++) disc_add(numbered("sim/n/", i).c_str(), 1, 0, "sim/");
    listing_done = true;
    session.join();
    EXPECT_TRUE(ok);
    // At least DISC_ENTRIES_MAX must arrive, since only additions past a full list are dropped,
    // and never more than were added.
    EXPECT_GE(received.load(), DISC_ENTRIES_MAX);
    EXPECT_LE(received.load(), total);
}

// ---------------------------------------------------------------- profiler store

TEST(ProfilerStore, RequestCountsAreAtLeastOneAndTheLaterWins) {
    prof_init();
    int32_t n = -7;
    // With no request pending the take returns 0 and leaves n unchanged.
    EXPECT_EQ(prof_take_request(&n), 0);
    EXPECT_EQ(n, -7);
    const int32_t asked[] = {200, 1, 0, -5};
    // Counts below 1, such as 0 and -5, come back as 1; counts of 1 and above pass through.
    const int32_t given[] = {200, 1, 1, 1};
    for (size_t i = 0; i < 4; i++) {
        prof_request(asked[i]);
        ASSERT_EQ(prof_take_request(&n), 1);
        EXPECT_EQ(n, given[i]) << "asked " << asked[i];
    }
    prof_request(5);
    prof_request(9);
    ASSERT_EQ(prof_take_request(&n), 1);
    // Of 5 then 9 before a take, only 9 is returned.
    EXPECT_EQ(n, 9);
    EXPECT_EQ(prof_take_request(&n), 0);

    prof_request(3);
    // Init drops the pending request, and an empty page reports 0 entries with more at 0.
    prof_init();
    EXPECT_EQ(prof_take_request(&n), 0);
    static prof_result page[PROF_PAGE_MAX];
    int32_t more = -1;
    EXPECT_EQ(prof_take_page(page, PROF_PAGE_MAX, &more), 0);
    EXPECT_EQ(more, 0);
}

// Requests cross from the session thread to the main thread: every take sees a count that
// some request stored, and the last request is never lost.
TEST(ProfilerStore, RequestsCrossThreads) {
    prof_init();
    constexpr int32_t total = 5000;
    std::atomic<bool> ok{true};
    std::thread session([&] {
        for (int32_t i = 1; i <= total; i++) prof_request(i);
    });
    int32_t last = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (last != total && Clock::now() < deadline) {
        int32_t n = 0;
        if (prof_take_request(&n) == 1) {
            // Counts seen on this thread must rise strictly and stay within 1 to total, and the
            // loop runs until it sees total or the deadline passes.
            if (n <= last || n > total) ok = false;
            last = n;
        }
        std::this_thread::yield();
    }
    session.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(last, total);
}

} // namespace
