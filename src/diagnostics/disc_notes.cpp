// Units and descriptions for a listing's pages, from the simulator's dataref list file.
//
// The file (Resources/plugins/DataRefs.txt, about 700 KB and 5,600 lines in X-Plane 12) gives
// each dataref's units and description. Carrying them in the listed entries would cost every
// one of the 6000 entries 576 more bytes (3.4 MB) and have the main thread read the file
// during a listing, though only the 64 entries of the page being sent need them. So the
// session thread, which may wait on a file without holding up the simulator, attaches them as
// it formats a page:
//
// - once per plug-in run (and again when the file's size changes) it reads the file through
//   and keeps, for each dataref's line, a hash of the name and where the line starts (8 bytes
//   a line, 128 KB for 16384 lines), sorted by hash; the path comes from the main thread,
//   which alone may ask the simulator for it;
// - for each page it opens the file, finds each name's line by its hash, reads that line
//   alone, and takes the texts only when the line's name is the entry's name, so a hash that
//   two names share, or a file changed since, never gives a dataref another one's texts;
// - the file is opened per page and closed before the page goes out, so no file stays open
//   between pages, after a disable, or against a simulator update on Windows.
//
// The file is read through platform/reader.h, at offsets and in binary: offsets are exact on
// every platform, a line ending in CR LF loses its CR with the other trailing white space,
// and opening and reading allocate nothing (the C library's streams would, for every page).
// The lines of a page mostly lie close together in the file, so one read of a window serves
// several look-ups.
//
// Sections: state; parsing a line; the index; lookup.
#include "diagnostics/disc_notes.h"

#include <algorithm>
#include <cstring>

#include "diagnostics/disc.h"
#include "platform/mutex.h"
#include "platform/reader.h"
#include "util/text.h"

// ---- state ----

constexpr size_t DISC_NOTES_LINE_CAP = 2048;    // a looked-up line: name, type, flag, units, description
constexpr size_t DISC_NOTES_WINDOW_CAP = 16384; // the index is built, and lines looked up, reading this much
constexpr int64_t DISC_NOTES_FILE_MAX = 0x7fffffffLL; // offsets are 32-bit; a larger file has no notes

static_assert(DISC_NOTES_LINE_CAP > NAME_CAP + 32 + DISC_UNITS_CAP + DISC_DESCRIPTION_CAP,
              "a looked-up line holds the longest name, type, flag, units and description");
static_assert(DISC_NOTES_WINDOW_CAP >= 2 * DISC_NOTES_LINE_CAP, "a window holds a whole looked-up line and more");

namespace {
// One dataref's line in the file, found by its name's hash.
struct disc_notes_line {
    uint32_t hash;
    uint32_t offset;
};
} // namespace

// Shared with the main thread under the lock: which file the listing's simulator has.
static struct {
    plat_mutex lock;
    int32_t lock_created;
    char path[DISC_NOTES_PATH_CAP];
    uint32_t serial; // raised at every enable and whenever the path changes
} notes_shared;

// The session thread's own.
static struct {
    uint32_t serial;     // of the path the index was built from
    int32_t built;       // the index stands for the path and size below
    int64_t size;        // the file's size when it was indexed
    char path[DISC_NOTES_PATH_CAP];
    int32_t count;
    disc_notes_line index[DISC_NOTES_INDEXED_MAX];
    disc_note page[DISC_PAGE_MAX];
    char line[DISC_NOTES_LINE_CAP];
    // The bytes of the file from window_start on, as last read; emptied for every page.
    char window[DISC_NOTES_WINDOW_CAP];
    uint64_t window_start;
    size_t window_len;
} notes;

void disc_notes_init() {
    if (notes_shared.lock_created == 0) {
        (void)mutex_create(&notes_shared.lock);
        notes_shared.lock_created = 1;
    }
    mutex_guard guard(&notes_shared.lock);
    notes_shared.serial++;
}

void disc_notes_set_file(const char *path) {
    if (path == nullptr) path = "";
    mutex_guard guard(&notes_shared.lock);
    if (std::strcmp(notes_shared.path, path) == 0) return;
    text_copy(notes_shared.path, sizeof notes_shared.path, path);
    notes_shared.serial++;
}

// ---- parsing a line ----

// FNV-1a: spreads names that differ only near their end, as dataref names do.
static uint32_t disc_notes_hash(const char *s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 16777619u;
    }
    return h;
}

static int disc_notes_ends_line(char c) { return c == '\0' || c == '\n'; }

// Copies [from, to) without the white space at either end, cut to cap - 1 bytes.
static void disc_notes_copy_trimmed(char *dst, size_t cap, const char *from, const char *to) {
    while (from < to && text_is_space(*from) != 0) from++;
    while (to > from && text_is_space(to[-1]) != 0) to--;
    text_copy_n(dst, cap, from, static_cast<size_t>(to - from));
}

int disc_notes_parse_line(const char *line, char *name, size_t name_cap, disc_note *note) {
    note->units[0] = '\0';
    note->description[0] = '\0';
    const char *p = line;
    // The name as the listing takes it: the first word, whatever white space stands before.
    while (!disc_notes_ends_line(*p) && text_is_space(*p) != 0) p++;
    const char *word = p;
    while (!disc_notes_ends_line(*p) && text_is_space(*p) == 0) p++;
    text_copy_n(name, name_cap, word, static_cast<size_t>(p - word));
    if (std::memchr(word, '/', static_cast<size_t>(p - word)) == nullptr) return 0;

    // After the name, tab-separated: type, writable flag, units, description. A line without
    // tabs there (names and words separated by blanks) has no units or description.
    const char *field[5] = {p, nullptr, nullptr, nullptr, nullptr};
    const char *field_end[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int fields = 1;
    for (;; p++) {
        if (!disc_notes_ends_line(*p) && *p != '\t') continue;
        field_end[fields - 1] = p;
        if (disc_notes_ends_line(*p) || fields == 5) break;
        field[fields++] = p + 1;
    }
    if (fields >= 4) disc_notes_copy_trimmed(note->units, sizeof note->units, field[3], field_end[3]);
    if (fields >= 5) disc_notes_copy_trimmed(note->description, sizeof note->description, field[4], field_end[4]);
    return 1;
}

// ---- the index ----

static bool disc_notes_line_less(const disc_notes_line &a, const disc_notes_line &b) {
    return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset;
}

// Reads the file through from its start and indexes every dataref's line: the name is the
// first word of a line, as the listing takes it, cut to 255 bytes; the first line is the
// file's header. Lines past the index's capacity are left out.
static void disc_notes_build(const reader_file *f) {
    notes.count = 0;
    char name[NAME_CAP];
    size_t name_len = 0;
    enum { BEFORE_NAME, IN_NAME, AFTER_NAME } at = BEFORE_NAME;
    int name_has_slash = 0;
    int header = 1;
    uint64_t line_start = 0;
    uint64_t offset = 0;
    auto end_line = [&]() {
        if (header == 0 && name_len > 0 && name_has_slash != 0 && notes.count < DISC_NOTES_INDEXED_MAX) {
            notes.index[notes.count++] = {disc_notes_hash(name, name_len), static_cast<uint32_t>(line_start)};
        }
        header = 0;
        name_len = 0;
        name_has_slash = 0;
        at = BEFORE_NAME;
    };
    int64_t got = 0;
    // As far as the size it had when opened: a file that grows meanwhile is read again later.
    while (static_cast<int64_t>(offset) < notes.size &&
           (got = reader_read_at(f, offset, notes.window, sizeof notes.window)) > 0) {
        if (got > notes.size - static_cast<int64_t>(offset)) got = notes.size - static_cast<int64_t>(offset);
        for (int64_t i = 0; i < got; i++, offset++) {
            const char c = notes.window[i];
            if (c == '\n') {
                end_line();
                line_start = offset + 1;
                continue;
            }
            if (at == AFTER_NAME) continue;
            const int space = text_is_space(c) != 0 || c == '\0';
            if (at == BEFORE_NAME && space) continue;
            if (space) {
                at = AFTER_NAME;
                continue;
            }
            at = IN_NAME;
            if (name_len < sizeof name - 1) {
                name[name_len++] = c;
                if (c == '/') name_has_slash = 1;
            }
        }
    }
    if (offset > line_start) end_line();
    std::sort(notes.index, notes.index + notes.count, disc_notes_line_less);
}

// ---- lookup ----

// Puts the line that starts at offset into notes.line, up to its line feed and at most
// DISC_NOTES_LINE_CAP - 1 bytes, from the window when it holds the line, else from a new
// window read there. 0 when nothing can be read there.
static int disc_notes_read_line(const reader_file *f, uint64_t offset) {
    const uint64_t window_end = notes.window_start + notes.window_len;
    const int in_window = offset >= notes.window_start && offset < window_end &&
                          (window_end - offset >= DISC_NOTES_LINE_CAP - 1 ||
                           static_cast<int64_t>(window_end) >= notes.size ||
                           std::memchr(notes.window + (offset - notes.window_start), '\n',
                                       static_cast<size_t>(window_end - offset)) != nullptr);
    if (!in_window) {
        const int64_t got = reader_read_at(f, offset, notes.window, sizeof notes.window);
        notes.window_start = offset;
        notes.window_len = got > 0 ? static_cast<size_t>(got) : 0;
        if (got <= 0) return 0;
    }
    const char *from = notes.window + (offset - notes.window_start);
    size_t n = static_cast<size_t>(notes.window_start + notes.window_len - offset);
    if (n > DISC_NOTES_LINE_CAP - 1) n = DISC_NOTES_LINE_CAP - 1;
    const char *feed = static_cast<const char *>(std::memchr(from, '\n', n));
    if (feed != nullptr) n = static_cast<size_t>(feed - from);
    std::memcpy(notes.line, from, n);
    notes.line[n] = '\0';
    return 1;
}

// The note of one name: each line indexed under its hash is read and taken when its name is
// the same.
static void disc_notes_look_up(const reader_file *f, const char *entry_name, disc_note *out) {
    const size_t len = std::strlen(entry_name);
    const disc_notes_line key = {disc_notes_hash(entry_name, len), 0};
    const disc_notes_line *it = std::lower_bound(notes.index, notes.index + notes.count, key, disc_notes_line_less);
    char name[NAME_CAP];
    for (; it < notes.index + notes.count && it->hash == key.hash; ++it) {
        if (disc_notes_read_line(f, it->offset) == 0) break;
        if (disc_notes_parse_line(notes.line, name, sizeof name, out) == 1 && std::strcmp(name, entry_name) == 0) return;
    }
    out->units[0] = '\0';
    out->description[0] = '\0';
}

const disc_note *disc_notes_for_page(const disc_entry *page, int32_t n) {
    if (n > DISC_PAGE_MAX) n = DISC_PAGE_MAX;
    for (int32_t i = 0; i < n; i++) {
        notes.page[i].units[0] = '\0';
        notes.page[i].description[0] = '\0';
    }
    uint32_t serial = 0;
    {
        mutex_guard guard(&notes_shared.lock);
        serial = notes_shared.serial;
        if (serial != notes.serial) {
            text_copy(notes.path, sizeof notes.path, notes_shared.path);
            notes.built = 0;
        }
    }
    notes.serial = serial;
    if (n <= 0 || notes.path[0] == '\0') return notes.page;

    reader_file f;
    if (reader_open(&f, notes.path) != 0) return notes.page;
    const int64_t size = reader_size(&f);
    if (size >= 0 && size <= DISC_NOTES_FILE_MAX) {
        // Indexed afresh at the first page of a run, and when the file changed its size
        // meanwhile (the simulator was updated, or a test wrote another list).
        if (notes.built == 0 || notes.size != size) {
            notes.size = size;
            disc_notes_build(&f);
            notes.built = 1;
        }
        notes.window_len = 0; // read afresh: the file may have changed since the last page
        for (int32_t i = 0; i < n; i++) disc_notes_look_up(&f, page[i].name, &notes.page[i]);
    }
    reader_close(&f);
    return notes.page;
}
