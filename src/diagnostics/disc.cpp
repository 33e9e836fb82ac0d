// Dataref discovery: a client's listing request waits here for the flight loop, the listing
// runs on the main thread, and the session thread takes the result list page by page.
//
// The listing comes from the simulator's dataref enumeration when the running simulator
// has it, else from the dataref list file the simulator ships. It is spread over ticks, a
// fixed number of datarefs examined per tick, and hands its entries over a page at a time,
// always holding the last one back until the listing ends: so the session pages it exactly
// as a listing made in one go (full pages, `more` set on every page but the last). The
// entries carry names, types and flags only: units and descriptions are the session thread's
// to attach, page by page, from the list file (disc_notes.cpp).
#include "diagnostics/disc.h"

#include <cstdio>
#include <cstring>

#include "diagnostics/disc_notes.h"
#include "sdk/xplm.h"
#include "platform/mutex.h"
#include "util/fmt.h"
#include "util/paging.h"
#include "util/prefault.h"
#include "util/text.h"

constexpr int32_t DISC_BATCH_MAX = 256;      // handles fetched per enumeration call
constexpr size_t DISC_SYSTEM_PATH_CAP = 1024; // what the simulator may write for its folder
constexpr size_t DISC_FILE_PATH_CAP = DISC_NOTES_PATH_CAP;
constexpr int DISC_LINE_CAP = 1024;
constexpr size_t DISC_TOKEN_MAX = NAME_CAP - 1;

static_assert(DISC_FILE_PATH_CAP > DISC_SYSTEM_PATH_CAP + sizeof "Resources/plugins/DataRefs.txt",
              "the list file's path fits whatever folder the simulator reports");

// Shared with the session thread under the lock.
static struct {
    plat_mutex lock;
    int32_t lock_created;
    int32_t pending;
    char filter[NAME_CAP];
    disc_entry entries[DISC_ENTRIES_MAX]; // about 1.5 MB; static, never allocated
    int32_t count;
    int32_t cursor;    // next entry to hand out
    int32_t gathering; // a listing is running: more entries are still to come
    // Raised by every request: a listing started for an earlier one hands over nothing more.
    int32_t generation;
} disc;

enum disc_source : int32_t { DISC_SOURCE_NONE, DISC_SOURCE_ENUMERATION, DISC_SOURCE_FILE };

// The listing in progress: main thread only. Entries wait in `staged` until a page and one
// more have gathered (or the listing ends), then a page goes over under one lock.
static struct {
    disc_source source;
    char filter[NAME_CAP];
    int32_t total;        // enumeration: datarefs the simulator has
    int32_t next_index;   // enumeration: the next dataref to examine
    std::FILE *file;      // list file: open while the listing reads it
    int header_skipped;
    disc_entry staged[DISC_PAGE_MAX + 1];
    int32_t staged_count;
    int32_t generation; // the request this listing serves
} disc_work;

// Main thread only: the enumeration functions, looked up once per plug-in load.
static struct {
    int32_t looked_up;
    XPLMCountDataRefs_f count_datarefs;
    XPLMGetDataRefsByIndex_f datarefs_by_index;
    XPLMGetDataRefInfo_f dataref_info;
} disc_sim;

static void disc_stop_listing() {
    if (disc_work.file != nullptr) std::fclose(disc_work.file);
    disc_work.file = nullptr;
    disc_work.source = DISC_SOURCE_NONE;
    disc_work.staged_count = 0;
}

void disc_end() { disc_stop_listing(); }

void disc_init() {
    if (disc.lock_created == 0) {
        (void)mutex_create(&disc.lock);
        disc.lock_created = 1;
    }
    disc_stop_listing();
    disc_notes_init();
    mutex_guard guard(&disc.lock);
    disc.pending = 0;
    disc.filter[0] = '\0';
    disc.count = 0;
    disc.cursor = 0;
    disc.gathering = 0;
}

void disc_prepare() {
    // The list is 1.5 MB of static storage that the first listing would otherwise fault in,
    // page by page, inside a tick. Its contents past the count mean nothing, but the session
    // thread may be reading a page of it, so it is touched under the lock.
    prefault(&disc_work, sizeof disc_work);
    mutex_guard guard(&disc.lock);
    prefault(disc.entries, sizeof disc.entries);
}

void disc_forget_symbols() {
    disc_sim.looked_up = 0;
    disc_sim.count_datarefs = nullptr;
    disc_sim.datarefs_by_index = nullptr;
    disc_sim.dataref_info = nullptr;
}

void disc_request(const char *filter) {
    mutex_guard guard(&disc.lock);
    text_copy(disc.filter, sizeof disc.filter, filter);
    disc.pending = 1;
    // The client asked for another list: whatever of the previous one it has not received
    // is dropped now, not after the next tick has started the new listing.
    disc.count = 0;
    disc.cursor = 0;
    disc.gathering = 0;
    disc.generation++;
}

int disc_take_request(char *filter_out, size_t cap) {
    mutex_guard guard(&disc.lock);
    if (disc.pending == 0) return 0;
    text_copy(filter_out, cap, disc.filter);
    disc.pending = 0;
    return 1;
}

static void disc_look_up_symbols() {
    if (disc_sim.looked_up != 0) return;
    disc_sim.looked_up = 1;
    // Older simulators lack these; the plug-in must still load there, so they are found by
    // name at run time rather than linked.
    disc_sim.count_datarefs = reinterpret_cast<XPLMCountDataRefs_f>(XPLMFindSymbol("XPLMCountDataRefs"));
    disc_sim.datarefs_by_index =
        reinterpret_cast<XPLMGetDataRefsByIndex_f>(XPLMFindSymbol("XPLMGetDataRefsByIndex"));
    disc_sim.dataref_info = reinterpret_cast<XPLMGetDataRefInfo_f>(XPLMFindSymbol("XPLMGetDataRefInfo"));
}

static int disc_matches(const char *name, const char *filter) {
    return filter[0] == '\0' || std::strncmp(name, filter, std::strlen(filter)) == 0;
}

// Moves up to `n` staged entries to the shared list, which takes them while it holds fewer
// than 6000; when `last` is set the listing ends in the same step, so the session sees the
// final entries and the end together. 1 when the session has anything new.
static int disc_hand_over(int32_t n, int last) {
    mutex_guard guard(&disc.lock);
    int32_t moved = 0;
    // A listing overtaken by a newer request hands over nothing; the request's tick stops it.
    if (disc_work.generation != disc.generation) {
        disc_work.staged_count = 0;
        return 0;
    }
    for (; moved < n && disc.count < DISC_ENTRIES_MAX; moved++) disc.entries[disc.count++] = disc_work.staged[moved];
    int32_t kept = disc_work.staged_count - n;
    for (int32_t i = 0; i < kept; i++) disc_work.staged[i] = disc_work.staged[n + i];
    disc_work.staged_count = kept;
    if (last) disc.gathering = 0;
    return moved > 0 ? 1 : 0;
}

// Stages one matching dataref. A page goes over only once one more entry is behind it, so
// the page that ends the listing always comes with the end and says there is no more.
static int disc_gather(const char *name, int32_t type, int32_t writable) {
    if (name == nullptr || !disc_matches(name, disc_work.filter)) return 0;
    disc_entry &e = disc_work.staged[disc_work.staged_count++];
    text_copy(e.name, sizeof e.name, name);
    e.type = type;
    e.writable = writable;
    if (disc_work.staged_count <= DISC_PAGE_MAX) return 0;
    return disc_hand_over(DISC_PAGE_MAX, 0);
}

static int32_t disc_full() {
    mutex_guard guard(&disc.lock);
    return disc.count + disc_work.staged_count >= DISC_ENTRIES_MAX ? 1 : 0;
}

// The first whitespace-delimited token of a line, cut to 255 bytes; empty when none.
static void disc_first_token(const char *line, char *token, size_t cap) {
    while (*line != '\0' && text_is_space(*line) != 0) line++;
    size_t n = 0;
    while (line[n] != '\0' && text_is_space(line[n]) == 0) n++;
    text_copy_n(token, cap, line, n);
}

// The simulator's list file; an empty path when the simulator names no folder.
static void disc_file_path(char *path, size_t cap) {
    path[0] = '\0';
    char root[DISC_SYSTEM_PATH_CAP];
    root[0] = '\0';
    XPLMGetSystemPath(root);
    root[sizeof root - 1] = '\0';
    if (root[0] == '\0') return;

    fmt_writer w;
    fmt_begin(&w, path, cap);
    fmt_str(&w, root);
    fmt_str(&w, "Resources/plugins/DataRefs.txt");
    if (fmt_end(&w) < 0) path[0] = '\0';
}

// Examines the next batches of the simulator's datarefs; 1 when the listing is done.
static int disc_step_enumerated(int *handed) {
    for (int32_t examined = 0; examined < DISC_EXAMINED_PER_TICK; examined += DISC_BATCH_MAX) {
        if (disc_work.next_index >= disc_work.total) return 1;
        int32_t start = disc_work.next_index;
        int32_t batch = disc_work.total - start < DISC_BATCH_MAX ? disc_work.total - start : DISC_BATCH_MAX;
        XPLMDataRef handles[DISC_BATCH_MAX] = {};
        disc_sim.datarefs_by_index(start, batch, handles);
        for (int32_t i = 0; i < batch; i++) {
            XPLMDataRefInfo_t info{};
            info.structSize = static_cast<int>(sizeof info);
            disc_sim.dataref_info(handles[i], &info);
            *handed |= disc_gather(info.name, info.type, info.writable);
        }
        disc_work.next_index = start + batch;
        if (disc_full() != 0) return 1;
    }
    return disc_work.next_index >= disc_work.total ? 1 : 0;
}

// Reads the next lines of the list file; 1 when the listing is done.
static int disc_step_file(int *handed) {
    // Lines longer than the buffer arrive in chunks, each read as a line of its own.
    char line[DISC_LINE_CAP];
    char token[DISC_TOKEN_MAX + 1];
    for (int32_t examined = 0; examined < DISC_EXAMINED_PER_TICK; examined++) {
        if (std::fgets(line, sizeof line, disc_work.file) == nullptr) return 1;
        if (disc_work.header_skipped == 0) {
            disc_work.header_skipped = 1; // the file's first line names its format, never a dataref
            continue;
        }
        disc_first_token(line, token, sizeof token);
        if (token[0] == '\0' || std::strchr(token, '/') == nullptr) continue;
        if (!disc_matches(token, disc_work.filter)) continue;
        *handed |= disc_gather(token, 0, 0);
        if (disc_full() != 0) return 1;
    }
    return 0;
}

void disc_start(const char *filter) {
    disc_stop_listing();
    {
        mutex_guard guard(&disc.lock);
        disc.count = 0;
        disc.cursor = 0;
        disc.gathering = 1;
        disc_work.generation = disc.generation;
    }
    text_copy(disc_work.filter, sizeof disc_work.filter, filter != nullptr ? filter : "");
    // Both sources take units and descriptions from the list file: the session thread reads
    // them there as it sends each page.
    char path[DISC_FILE_PATH_CAP];
    disc_file_path(path, sizeof path);
    disc_notes_set_file(path);
    disc_look_up_symbols();
    if (disc_sim.count_datarefs != nullptr && disc_sim.datarefs_by_index != nullptr &&
        disc_sim.dataref_info != nullptr) {
        disc_work.source = DISC_SOURCE_ENUMERATION;
        disc_work.total = disc_sim.count_datarefs();
        disc_work.next_index = 0;
    } else {
        disc_work.file = path[0] != '\0' ? std::fopen(path, "r") : nullptr;
        disc_work.header_skipped = 0;
        disc_work.source = disc_work.file != nullptr ? DISC_SOURCE_FILE : DISC_SOURCE_NONE;
    }
    if (disc_work.source == DISC_SOURCE_NONE) (void)disc_hand_over(0, 1); // nothing to list
}

int disc_step() {
    if (disc_work.source == DISC_SOURCE_NONE) return 0;
    int handed = 0;
    int done = disc_work.source == DISC_SOURCE_ENUMERATION ? disc_step_enumerated(&handed) : disc_step_file(&handed);
    if (done) {
        handed |= disc_hand_over(disc_work.staged_count, 1);
        disc_stop_listing();
    }
    return handed;
}

void disc_run(const char *filter) {
    disc_start(filter);
    while (disc_work.source != DISC_SOURCE_NONE) (void)disc_step();
}

void disc_add(const char *name, int32_t type, int32_t writable, const char *filter) {
    if (name == nullptr) return;
    if (filter != nullptr && !disc_matches(name, filter)) return;
    disc_entry e;
    text_copy(e.name, sizeof e.name, name);
    e.type = type;
    e.writable = writable;
    mutex_guard guard(&disc.lock);
    if (disc.count < DISC_ENTRIES_MAX) disc.entries[disc.count++] = e;
}

int32_t disc_take_page(disc_entry *out, int32_t max, int32_t *more) {
    mutex_guard guard(&disc.lock);
    int32_t n = paging_take(disc.entries, &disc.count, &disc.cursor, out, max, more);
    // While a listing runs, its held-back entries are still to come.
    if (more != nullptr && n > 0 && disc.gathering) *more = 1;
    return n;
}
