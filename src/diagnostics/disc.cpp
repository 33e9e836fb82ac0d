// Dataref discovery: a client's listing request waits here for the flight loop, the listing
// runs on the main thread, and the session thread takes the result list page by page.
//
// The listing comes from the simulator's dataref enumeration when the running simulator
// has it, else from the dataref list file the simulator ships.
#include "diagnostics/disc.h"

#include <cstdio>
#include <cstring>

#include "sdk/xplm.h"
#include "platform/mutex.h"
#include "util/fmt.h"
#include "util/paging.h"
#include "util/text.h"

constexpr int32_t DISC_BATCH_MAX = 256;      // handles fetched per enumeration call
constexpr size_t DISC_SYSTEM_PATH_CAP = 1024; // what the simulator may write for its folder
constexpr size_t DISC_FILE_PATH_CAP = 1200;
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
    int32_t cursor; // next entry to hand out
} disc;

// Main thread only: the enumeration functions, looked up once per plug-in load.
static struct {
    int32_t looked_up;
    XPLMCountDataRefs_f count_datarefs;
    XPLMGetDataRefsByIndex_f datarefs_by_index;
    XPLMGetDataRefInfo_f dataref_info;
} disc_sim;

void disc_init() {
    if (disc.lock_created == 0) {
        (void)mutex_create(&disc.lock);
        disc.lock_created = 1;
    }
    mutex_guard guard(&disc.lock);
    disc.pending = 0;
    disc.filter[0] = '\0';
    disc.count = 0;
    disc.cursor = 0;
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
}

int disc_take_request(char *filter_out, size_t cap) {
    mutex_guard guard(&disc.lock);
    if (disc.pending == 0) return 0;
    text_copy(filter_out, cap, disc.filter);
    disc.pending = 0;
    return 1;
}

static int32_t disc_full() {
    mutex_guard guard(&disc.lock);
    return disc.count >= DISC_ENTRIES_MAX ? 1 : 0;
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

static void disc_list_enumerated(const char *filter) {
    int32_t total = disc_sim.count_datarefs();
    for (int32_t start = 0; start < total; start += DISC_BATCH_MAX) {
        int32_t batch = total - start < DISC_BATCH_MAX ? total - start : DISC_BATCH_MAX;
        XPLMDataRef handles[DISC_BATCH_MAX] = {};
        disc_sim.datarefs_by_index(start, batch, handles);
        for (int32_t i = 0; i < batch; i++) {
            XPLMDataRefInfo_t info{};
            info.structSize = static_cast<int>(sizeof info);
            disc_sim.dataref_info(handles[i], &info);
            disc_add(info.name, info.type, info.writable, filter);
        }
        if (disc_full() != 0) return;
    }
}

// The first whitespace-delimited token of a line, cut to 255 bytes; empty when none.
static void disc_first_token(const char *line, char *token, size_t cap) {
    while (*line != '\0' && text_is_space(*line) != 0) line++;
    size_t n = 0;
    while (line[n] != '\0' && text_is_space(line[n]) == 0) n++;
    text_copy_n(token, cap, line, n);
}

static void disc_list_file(const char *filter) {
    char root[DISC_SYSTEM_PATH_CAP];
    root[0] = '\0';
    XPLMGetSystemPath(root);
    root[sizeof root - 1] = '\0';
    if (root[0] == '\0') return;

    char path[DISC_FILE_PATH_CAP];
    fmt_writer w;
    fmt_begin(&w, path, sizeof path);
    fmt_str(&w, root);
    fmt_str(&w, "Resources/plugins/DataRefs.txt");
    if (fmt_end(&w) < 0) return;

    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return;
    // Lines longer than the buffer arrive in chunks, each read as a line of its own.
    char line[DISC_LINE_CAP];
    char token[DISC_TOKEN_MAX + 1];
    bool header = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (header) {
            header = false; // the file's first line names its format, never a dataref
            continue;
        }
        disc_first_token(line, token, sizeof token);
        if (token[0] == '\0' || std::strchr(token, '/') == nullptr) continue;
        disc_add(token, 0, 0, filter);
        if (disc_full() != 0) break;
    }
    std::fclose(f);
}

void disc_run(const char *filter) {
    if (filter == nullptr) filter = "";
    {
        mutex_guard guard(&disc.lock);
        disc.count = 0;
        disc.cursor = 0;
    }
    disc_look_up_symbols();
    if (disc_sim.count_datarefs != nullptr && disc_sim.datarefs_by_index != nullptr &&
        disc_sim.dataref_info != nullptr) {
        disc_list_enumerated(filter);
    } else {
        disc_list_file(filter);
    }
}

void disc_add(const char *name, int32_t type, int32_t writable, const char *filter) {
    if (name == nullptr) return;
    if (filter != nullptr && filter[0] != '\0' && std::strncmp(name, filter, std::strlen(filter)) != 0) return;
    disc_entry e;
    text_copy(e.name, sizeof e.name, name);
    e.type = type;
    e.writable = writable;
    mutex_guard guard(&disc.lock);
    if (disc.count < DISC_ENTRIES_MAX) disc.entries[disc.count++] = e;
}

int32_t disc_take_page(disc_entry *out, int32_t max, int32_t *more) {
    mutex_guard guard(&disc.lock);
    return paging_take(disc.entries, &disc.count, &disc.cursor, out, max, more);
}
