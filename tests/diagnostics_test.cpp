// Discovery listings, read-cost measurements and command subscriptions, run against the
// stand-in simulator: its dataref enumeration, a dataref list file in a simulator folder,
// its datarefs read through the field table, and its command phases.
#include <gtest/gtest.h>

#include "support/test_os.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/disc.h"
#include "diagnostics/disc_notes.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "plugin/dataref.h"
#include "protocol/protocol.h"
#include "simhost.h"
#include "telemetry/fields.h"

namespace fs = std::filesystem;

namespace {

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        // Subscriptions name the previous simulator's commands: drop them before it goes.
        events_unsubscribe_all();
        simhost_reset();
        fields_clear();
        disc_init();
        prof_init();
        events_init();
        // Each test plays a freshly loaded plug-in, which looks the enumeration up anew.
        disc_forget_symbols();
    }
    void TearDown() override {
        events_unsubscribe_all();
        EXPECT_EQ(simhost_misuse_count(), 0) << simhost_misuse_log();
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // A fresh simulator folder for this test, unique across parallel test processes.
    std::string make_root() {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = (fs::path(CORVANE_TEST_TMP) /
                 ("diagnostics-" + std::string(info->name()) + "-" + std::to_string(test_pid())))
                    .string();
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(fs::path(root_) / "Resources" / "plugins");
        simhost_set_root(root_.c_str());
        return root_;
    }

    fs::path list_file() const { return fs::path(root_) / "Resources" / "plugins" / "DataRefs.txt"; }

    void write_list_file(const std::string &text) {
        std::ofstream f(list_file(), std::ios::binary);
        f << text;
    }

    std::string root_;
};

// Every entry the listing left, taken page by page as the session loop does.
std::vector<disc_entry> take_listing(std::vector<int32_t> *page_sizes = nullptr) {
    std::vector<disc_entry> all;
    static disc_entry page[DISC_PAGE_MAX];
    int32_t n = 0;
    while ((n = disc_take_page(page, DISC_PAGE_MAX, nullptr)) > 0) {
        all.insert(all.end(), page, page + n);
        if (page_sizes != nullptr) page_sizes->push_back(n);
    }
    return all;
}

std::vector<std::string> names_of(const std::vector<disc_entry> &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) names.emplace_back(e.name);
    return names;
}

std::string numbered(const char *prefix, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return buf;
}

// ---------------------------------------------------------------- discovery, enumerated

TEST_F(Diagnostics, EnumerationCarriesTypesAndWritableFlags) {
    simhost_dataref_add("sim/a/float_array", xplmType_Float | xplmType_FloatArray, 1);
    simhost_dataref_add("sim/a/int", xplmType_Int, 0);
    simhost_dataref_add("sim/b/bytes", xplmType_Data, 0);
    disc_run("");
    auto got = take_listing();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].name, "sim/a/float_array");
    EXPECT_EQ(got[0].type, xplmType_Float | xplmType_FloatArray);
    EXPECT_EQ(got[0].writable, 1);
    EXPECT_STREQ(got[1].name, "sim/a/int");
    EXPECT_EQ(got[1].type, xplmType_Int);
    EXPECT_EQ(got[1].writable, 0);
    EXPECT_EQ(got[2].type, xplmType_Data);

    disc_run("sim/b/");
    got = take_listing();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].name, "sim/b/bytes");

    disc_run("Sim/");
    EXPECT_TRUE(take_listing().empty());
}

TEST_F(Diagnostics, EnumerationStopsAt6000) {
    constexpr int total = 7000;
    for (int i = 0; i < total; i++) simhost_dataref_add(numbered("sim/test/ref_", i).c_str(), xplmType_Float, 0);
    disc_run("");
    std::vector<int32_t> pages;
    auto got = take_listing(&pages);
    // 23 full batches of 256 and the first 112 of the 24th.
    ASSERT_EQ(got.size(), static_cast<size_t>(DISC_ENTRIES_MAX));
    EXPECT_EQ(23 * 256 + 112, DISC_ENTRIES_MAX);
    EXPECT_EQ(got.front().name, numbered("sim/test/ref_", 0));
    EXPECT_EQ(got.back().name, numbered("sim/test/ref_", DISC_ENTRIES_MAX - 1));
    EXPECT_EQ(pages.size(), 94u); // 93 pages of 64 and one of 48
    EXPECT_EQ(pages.back(), 48);
}

TEST_F(Diagnostics, ListingPagesOf64WithMoreFlags) {
    for (int i = 0; i < 150; i++) simhost_dataref_add(numbered("sim/p/ref_", i).c_str(), xplmType_Int, 0);
    for (int i = 0; i < 20; i++) simhost_dataref_add(numbered("sim/q/ref_", i).c_str(), xplmType_Int, 0);
    disc_run("sim/p/");
    static disc_entry page[DISC_PAGE_MAX];
    const int32_t want_n[] = {64, 64, 22, 0}, want_more[] = {1, 1, 0, 0};
    for (int p = 0; p < 4; p++) {
        int32_t more = -1;
        EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, &more), want_n[p]) << "page " << p;
        EXPECT_EQ(more, want_more[p]) << "page " << p;
    }
}

TEST_F(Diagnostics, NewListingDiscardsTheUntakenRest) {
    for (int i = 0; i < 100; i++) simhost_dataref_add(numbered("sim/a/ref_", i).c_str(), xplmType_Int, 0);
    simhost_dataref_add("sim/b/only", xplmType_Int, 0);
    disc_run("");
    static disc_entry page[DISC_PAGE_MAX];
    ASSERT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 64);
    disc_run("sim/b/");
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/b/only"});
}

// A second request drops what the client has not received of the first at once, pages
// already handed to the session included, and a listing still under way for the first hands
// nothing more over (a tick that steps it before taking the new request).
TEST_F(Diagnostics, ANewRequestDropsEveryUnsentPageOfTheOldListing) {
    for (int i = 0; i < 3000; i++) simhost_dataref_add(numbered("sim/a/ref_", i).c_str(), xplmType_Int, 0);
    simhost_dataref_add("sim/b/only", xplmType_Int, 0);
    static disc_entry page[DISC_PAGE_MAX];
    // Finished, partly taken.
    disc_run("sim/a/");
    ASSERT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 64);
    disc_request("sim/b/");
    EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 0) << "nothing of the old listing after the request";
    char filter[NAME_CAP];
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    disc_run(filter);
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/b/only"});

    // Still running: one step handed pages over, the request comes, the old listing steps on.
    disc_start("sim/a/");
    ASSERT_EQ(disc_step(), 1);
    disc_request("sim/b/");
    EXPECT_EQ(disc_step(), 0);
    EXPECT_EQ(disc_take_page(page, DISC_PAGE_MAX, nullptr), 0);
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    disc_run(filter);
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/b/only"});
}

// Disabled or stopped in the middle of a listing from the list file: the file is closed.
TEST_F(Diagnostics, EndingAListingClosesTheListFile) {
    simhost_set_enumeration(0);
    make_root();
    std::string text = "2 1210 header\n";
    for (int i = 0; i < 3000; i++) text += numbered("sim/f/ref_", i) + "\tint\ty\n";
    write_list_file(text);
    disc_start("");
    ASSERT_EQ(disc_step(), 1);
    ASSERT_EQ(test_file_is_open(list_file().string()), 1) << "the listing reads on at the next tick";
    disc_end();
    EXPECT_EQ(test_file_is_open(list_file().string()), 0);
}

// Two requests before the flight loop's next tick give one listing, with the later filter.
TEST_F(Diagnostics, TwoRequestsBeforeTheTickListOnceWithTheLaterFilter) {
    simhost_dataref_add("sim/a/one", xplmType_Int, 0);
    simhost_dataref_add("sim/b/two", xplmType_Int, 0);
    disc_request("sim/a/");
    disc_request("sim/b/");
    char filter[NAME_CAP];
    ASSERT_EQ(disc_take_request(filter, sizeof filter), 1);
    disc_run(filter);
    EXPECT_EQ(disc_take_request(filter, sizeof filter), 0);
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/b/two"});
}

// ---------------------------------------------------------------- discovery, from the file

TEST_F(Diagnostics, FileListsFirstTokensWithASlashAfterTheHeader) {
    simhost_set_enumeration(0);
    simhost_dataref_add("sim/enumerated/not_listed", xplmType_Int, 1);
    make_root();
    std::string long_token = "sim/long/" + std::string(300, 'x');
    write_list_file("sim/header/looks_like_a_dataref\tfloat\ty\n"
                    "sim/cockpit/one\tint\ty\tfeet\tDescription with sim/words/in it\n"
                    "\n"
                    "   \t  \n"
                    "no_slash_here\tfloat\ty\n"
                    "  \tsim/cockpit/indented float n\n"
                    "sim/flightmodel/two[8]\tfloat[8]\tn\n" +
                    long_token + " int y\n" +
                    // A line longer than the read buffer arrives in chunks, each read as a line.
                    "sim/chunked/first" + std::string(1100, ' ') + "sim/chunked/second\tint\n" +
                    "sim/last/no_newline");
    disc_run("");
    auto got = take_listing();
    std::vector<std::string> want = {"sim/cockpit/one",   "sim/cockpit/indented", "sim/flightmodel/two[8]",
                                     long_token.substr(0, 255), "sim/chunked/first", "sim/chunked/second",
                                     "sim/last/no_newline"};
    EXPECT_EQ(names_of(got), want);
    for (const auto &e : got) {
        EXPECT_EQ(e.type, 0) << e.name;
        EXPECT_EQ(e.writable, 0) << e.name;
    }

    disc_run("sim/cockpit/");
    EXPECT_EQ(names_of(take_listing()), (std::vector<std::string>{"sim/cockpit/one", "sim/cockpit/indented"}));
}

TEST_F(Diagnostics, FileStopsAt6000) {
    simhost_set_enumeration(0);
    make_root();
    std::string text = "2 1210 header\n";
    for (int i = 0; i < 6100; i++) text += numbered("sim/f/ref_", i) + "\tint\ty\n";
    write_list_file(text);
    disc_run("sim/f/");
    auto got = take_listing();
    ASSERT_EQ(got.size(), static_cast<size_t>(DISC_ENTRIES_MAX));
    EXPECT_EQ(got.back().name, numbered("sim/f/ref_", DISC_ENTRIES_MAX - 1));
}

TEST_F(Diagnostics, NoFolderOrNoFileListsNothing) {
    simhost_set_enumeration(0);
    simhost_dataref_add("sim/a/b", xplmType_Int, 0);
    simhost_set_root("");
    disc_run("");
    EXPECT_TRUE(take_listing().empty());
    make_root(); // a folder without the list file
    disc_run("");
    EXPECT_TRUE(take_listing().empty());
}

// The enumeration functions are looked up at the first listing of a plug-in load and the
// answer holds until the plug-in is loaded again.
TEST_F(Diagnostics, EnumerationIsLookedUpOncePerLoad) {
    simhost_dataref_add("sim/enumerated/ref", xplmType_Int, 0);
    make_root();
    write_list_file("header\nsim/file/ref\tint\ty\n");

    simhost_set_enumeration(0);
    disc_run("");
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/file/ref"});
    simhost_set_enumeration(1);
    disc_run("");
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/file/ref"});

    disc_forget_symbols(); // the plug-in is loaded again
    disc_run("");
    EXPECT_EQ(names_of(take_listing()), std::vector<std::string>{"sim/enumerated/ref"});
}

// X-Plane 12's own list file, as the simulator ships it.
TEST_F(Diagnostics, RealXPlane12ListFile) {
    fs::path shipped = fs::path(CORVANE_SHARED_DIR) / "xplane-data" / "DataRefs.txt";
    if (!fs::exists(shipped)) GTEST_SKIP() << "no X-Plane data at " << shipped << " (a clone without ../shared)";
    simhost_set_enumeration(0);
    make_root();
    fs::copy_file(shipped, list_file());
    // The original is read-only, and Windows refuses to remove a read-only copy with its folder.
    fs::permissions(list_file(), fs::perms::owner_write, fs::perm_options::add);

    // What the file lists, read here independently: every line after the first whose first
    // word holds a '/'.
    std::vector<std::string> want, want_position;
    std::ifstream in(shipped);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.find('/') == std::string::npos) continue;
        want.push_back(first);
        if (first.rfind("sim/flightmodel/position/", 0) == 0) want_position.push_back(first);
    }
    ASSERT_GT(want.size(), 5000u);
    ASSERT_LT(want.size(), static_cast<size_t>(DISC_ENTRIES_MAX));
    ASSERT_FALSE(want_position.empty());

    disc_run("");
    EXPECT_EQ(names_of(take_listing()), want);
    disc_run("sim/flightmodel/position/");
    EXPECT_EQ(names_of(take_listing()), want_position);
}

// ---------------------------------------------------------------- units and descriptions

struct note_text {
    std::string units, description;
    bool operator==(const note_text &o) const { return units == o.units && description == o.description; }
};
std::ostream &operator<<(std::ostream &os, const note_text &n) { return os << "{" << n.units << " | " << n.description << "}"; }

// Every entry of the listing with the notes the session thread attaches to its page.
std::vector<std::pair<std::string, note_text>> noted_listing() {
    std::vector<std::pair<std::string, note_text>> out;
    static disc_entry page[DISC_PAGE_MAX];
    int32_t n = 0;
    while ((n = disc_take_page(page, DISC_PAGE_MAX, nullptr)) > 0) {
        const disc_note *notes = disc_notes_for_page(page, n);
        for (int32_t i = 0; i < n; i++) out.push_back({page[i].name, {notes[i].units, notes[i].description}});
    }
    return out;
}

// The shapes a line of the list file takes: X-Plane's tab-separated five fields, with CR LF
// on Windows, fewer fields, blanks instead of tabs, and texts longer than their capacities.
TEST_F(Diagnostics, ListFileLinesGiveNameUnitsAndDescription) {
    const std::string long_units(100, 'u'), long_description(600, 'd'), long_name = "sim/" + std::string(300, 'n');
    struct Case {
        std::string line;
        int listed;
        std::string name, units, description;
    } cases[] = {
        {"sim/a/b\tfloat\ty\tfeet\tHeight above ground\t\n", 1, "sim/a/b", "feet", "Height above ground"},
        {"sim/a/b\tfloat\ty\tfeet\tHeight above ground\r\n", 1, "sim/a/b", "feet", "Height above ground"},
        {"sim/a/b\tint\tn\t\"in\"\\hg\tSays \"hi\"\x01\t\n", 1, "sim/a/b", "\"in\"\\hg", "Says \"hi\"\x01"},
        {"sim/a/b\tfloat\ty\t\n", 1, "sim/a/b", "", ""},
        {"sim/a/b\tfloat\ty\tdegrees\r\n", 1, "sim/a/b", "degrees", ""},
        {"sim/a/b\tint\tn\t \t  Spaces around are none  \t\n", 1, "sim/a/b", "", "Spaces around are none"},
        {"sim/a/b\tint\tn\tm\tfirst\tsecond\n", 1, "sim/a/b", "m", "first"},
        {"  \tsim/a/b float y feet words\n", 1, "sim/a/b", "", ""},
        {"sim/a/b\tint\ty\t" + long_units + "\t" + long_description + "\n", 1, "sim/a/b",
         long_units.substr(0, DISC_UNITS_CAP - 1), long_description.substr(0, DISC_DESCRIPTION_CAP - 1)},
        {long_name + "\tint\ty\tm\tlong\n", 1, long_name.substr(0, NAME_CAP - 1), "m", "long"},
        {"no_slash\tint\ty\tm\td\n", 0, "no_slash", "", ""},
        {"\r\n", 0, "", "", ""},
        {"", 0, "", "", ""},
    };
    for (const Case &c : cases) {
        char name[NAME_CAP];
        disc_note note;
        std::memset(&note, 'x', sizeof note);
        EXPECT_EQ(disc_notes_parse_line(c.line.c_str(), name, sizeof name, &note), c.listed) << c.line;
        EXPECT_EQ(std::string(name), c.name) << c.line;
        EXPECT_EQ((note_text{note.units, note.description}), (note_text{c.units, c.description})) << c.line;
    }
}

// Both sources get the list file's texts for the names it lists, looked up page by page: the
// first line of a name counts, the header is no dataref's line, a dataref the file does not
// list gets none, and no file stays open once the page has its notes.
TEST_F(Diagnostics, BothSourcesTakeNotesFromTheListFile) {
    make_root();
    write_list_file("sim/a/header\tint\ty\tfeet\tThe header, not a dataref\r\n"
                    "\r\n"
                    "sim/a/plain\tfloat\ty\tfeet\tHeight above ground\t\r\n"
                    "sim/a/quoted\tint\tn\t\"in\"\\hg\tSays \"hi\" \\ back\x01 bell\t\n"
                    "sim/a/no_texts\tfloat\ty\t\r\n"
                    "  \tsim/a/blank_separated float y feet words\n"
                    "sim/a/long\tfloat\ty\tm\t" + std::string(5000, 'x') + "\t\n" +
                    "sim/a/utf8\tfloat\ty\t\xC2\xB0" "C\tTemperature in \xC2\xB0" "C\t\n"
                    "sim/a/plain\tfloat\ty\tmeters\tA later line of the same name\n"
                    "sim/a/last\tdouble\tn\tsec\tNo line feed at the end");
    const std::map<std::string, note_text> want = {
        {"sim/a/header", {}},
        {"sim/a/plain", {"feet", "Height above ground"}},
        {"sim/a/quoted", {"\"in\"\\hg", "Says \"hi\" \\ back\x01 bell"}},
        {"sim/a/no_texts", {}},
        {"sim/a/blank_separated", {}},
        {"sim/a/long", {"m", std::string(DISC_DESCRIPTION_CAP - 1, 'x')}},
        {"sim/a/utf8", {"\xC2\xB0" "C", "Temperature in \xC2\xB0" "C"}},
        {"sim/a/last", {"sec", "No line feed at the end"}},
        {"sim/a/unlisted", {}},
    };
    for (const auto &[name, note] : want) simhost_dataref_add(name.c_str(), xplmType_Float, 0);

    for (int enumeration : {1, 0}) {
        simhost_set_enumeration(enumeration);
        disc_forget_symbols();
        disc_run("");
        auto got = noted_listing();
        // The file lists its ten lines but the header; enumeration lists the nine datarefs.
        EXPECT_EQ(got.size(), enumeration != 0 ? 9u : 8u);
        for (const auto &[name, note] : got) {
            auto it = want.find(name);
            ASSERT_NE(it, want.end()) << name;
            EXPECT_EQ(note, it->second) << name << (enumeration != 0 ? " (enumerated)" : " (from the file)");
        }
        EXPECT_EQ(test_file_is_open(list_file().string()), 0);
    }
}

// No folder, or a folder without the list file: the entries go out as before, without texts.
TEST_F(Diagnostics, WithoutAListFileEntriesHaveNoNotes) {
    simhost_dataref_add("sim/a/b", xplmType_Int, 0);
    for (int with_folder : {0, 1}) {
        if (with_folder != 0) make_root();
        else simhost_set_root("");
        disc_run("");
        auto got = noted_listing();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second, note_text{});
    }
}

// The index is made once per run and made again when the file's size changes; a file
// rewritten to the same size before the next run moves lines under the index, and then a name
// whose line moved gets no texts rather than the texts now standing there.
TEST_F(Diagnostics, AListChangedUnderTheIndexNeverGivesAnothersTexts) {
    make_root();
    simhost_set_enumeration(0);
    const std::string a = "sim/x/a\tint\ty\tua\tabout a\n", b = "sim/x/b\tint\ty\tub\tabout b\n";
    const note_text note_a = {"ua", "about a"}, note_b = {"ub", "about b"}, none = {};
    auto listing = [] {
        disc_run("");
        std::map<std::string, note_text> got;
        for (const auto &[name, note] : noted_listing()) got[name] = note;
        return got;
    };
    write_list_file("header\n" + a + b);
    EXPECT_EQ(listing(), (std::map<std::string, note_text>{{"sim/x/a", note_a}, {"sim/x/b", note_b}}));
    write_list_file("header\n" + b + a);
    EXPECT_EQ(listing(), (std::map<std::string, note_text>{{"sim/x/a", none}, {"sim/x/b", none}}));
    write_list_file("header\n" + b + a + "\n");
    EXPECT_EQ(listing(), (std::map<std::string, note_text>{{"sim/x/a", note_a}, {"sim/x/b", note_b}}))
        << "another size: read again";
    write_list_file("header\n" + a + b + "\n");
    disc_init(); // the next run
    EXPECT_EQ(listing(), (std::map<std::string, note_text>{{"sim/x/a", note_a}, {"sim/x/b", note_b}}));
}

// A page of the longest entries fits the session's 32 KB line: the builder keeps each entry
// within PROTO_DISC_ENTRY_MAX bytes by cutting its description, at a whole escape pair and a
// whole UTF-8 character, and leaves shorter descriptions whole.
TEST_F(Diagnostics, LongestPageFitsWithDescriptionsCutToWholeCharacters) {
    static disc_entry entries[DISC_PAGE_MAX];
    static disc_note notes[DISC_PAGE_MAX];
    static char line[32768];
    const char *characters[] = {"\"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "a"};
    for (size_t name_len : {size_t{40}, size_t{253}, size_t{254}, size_t{255}}) {
        for (const char *ch : characters) {
            std::string description;
            while (description.size() + std::strlen(ch) < DISC_DESCRIPTION_CAP) description += ch;
            for (int32_t i = 0; i < DISC_PAGE_MAX; i++) {
                std::memset(entries[i].name, '"', name_len);
                entries[i].name[name_len] = '\0';
                entries[i].type = INT32_MIN;
                entries[i].writable = INT32_MIN;
                std::memset(notes[i].units, '\\', DISC_UNITS_CAP - 1);
                notes[i].units[DISC_UNITS_CAP - 1] = '\0';
                std::snprintf(notes[i].description, DISC_DESCRIPTION_CAP, "%s", description.c_str());
            }
            const int len = proto_build_disc(line, sizeof line, 1, entries, DISC_PAGE_MAX, notes);
            ASSERT_GT(len, 0) << name_len << " " << ch;
            // Each entry is the same: the first lies between the head and the second's comma.
            const std::string page(line, static_cast<size_t>(len));
            const size_t head = std::strlen("{\"t\":\"disc\",\"more\":1,\"refs\":[");
            const size_t entry_len = (page.size() - head - 3 + 1) / DISC_PAGE_MAX;
            EXPECT_LE(entry_len, static_cast<size_t>(PROTO_DISC_ENTRY_MAX)) << name_len << " " << ch;
            const std::string first = page.substr(head, entry_len - 1);
            const size_t d = first.find(",\"d\":\"");
            ASSERT_NE(d, std::string::npos) << first;
            const std::string cut = first.substr(d + 6, first.size() - d - 6 - 2);
            std::string whole;
            for (char c : description) whole += (c == '"' ? "\\\"" : std::string(1, c));
            ASSERT_EQ(whole.rfind(cut, 0), 0u) << "a prefix of the escaped description";
            ASSERT_EQ(cut.size() % (std::strcmp(ch, "\"") == 0 ? 2 : std::strlen(ch)), 0u)
                << "whole characters and escape pairs: " << name_len << " " << ch;
            if (name_len == 40 && std::strcmp(ch, "a") != 0) {
                EXPECT_GE(entry_len + std::strlen(ch) + 1, static_cast<size_t>(PROTO_DISC_ENTRY_MAX))
                    << "cut no more than a character short of the entry's size";
            }
        }
    }
    // A short description stays whole beside the longest name.
    std::memset(entries[0].name, 'n', NAME_CAP - 1);
    entries[0].name[NAME_CAP - 1] = '\0';
    std::snprintf(notes[0].description, DISC_DESCRIPTION_CAP, "%s", std::string(100, 'd').c_str());
    const int len = proto_build_disc(line, sizeof line, 0, entries, 1, notes);
    ASSERT_GT(len, 0);
    EXPECT_NE(std::string(line).find(",\"d\":\"" + std::string(100, 'd') + "\"}]}"), std::string::npos);
}

// ---------------------------------------------------------------- profiler

std::vector<prof_result> take_results(std::vector<int32_t> *page_sizes = nullptr, std::vector<int32_t> *mores = nullptr) {
    std::vector<prof_result> all;
    static prof_result page[PROF_PAGE_MAX];
    int32_t n = 0, more = 0;
    while ((n = prof_take_page(page, PROF_PAGE_MAX, &more)) > 0) {
        all.insert(all.end(), page, page + n);
        if (page_sizes != nullptr) page_sizes->push_back(n);
        if (mores != nullptr) mores->push_back(more);
    }
    return all;
}

int32_t failing_reads = 0;
int32_t failing_reader(XPLMDataRef, int32_t, int32_t, double *) {
    failing_reads++;
    return 0;
}

TEST_F(Diagnostics, ProfileTimesEveryAvailableFieldWithTheGivenCount) {
    XPLMDataRef alt = simhost_dataref_add("sim/p/alt", xplmType_Double, 0);
    XPLMDataRef gear = simhost_dataref_add("sim/p/gear", xplmType_FloatArray, 0);
    XPLMDataRef bytes = simhost_dataref_add("sim/p/bytes", xplmType_Data, 0);
    simhost_dataref_set_floats(gear, std::vector<float>{1, 2, 3}.data(), 3);
    fields_add("sim/p/alt", xplmType_Double, 20.0, 0.0, 0, 20.0);
    fields_add("sim/p/missing", xplmType_Float, 20.0, 0.0, 0, 20.0);
    fields_add("sim/p/gear[1]", xplmType_FloatArray, 20.0, 0.0, 0, 20.0);
    fields_add("sim/p/bytes", xplmType_Data, 20.0, 0.0, 0, 20.0); // reads fail, timed all the same
    fields_resolve(dr_find, dr_types);

    struct {
        int32_t asked, reads;
    } cases[] = {{200, 200}, {7, 7}, {1, 1}, {0, 0}, {-3, 0}};
    for (const auto &c : cases) {
        int64_t before[] = {simhost_dataref_reads(alt), simhost_dataref_reads(gear), simhost_dataref_reads(bytes)};
        prof_run(dr_read, c.asked);
        auto got = take_results();
        ASSERT_EQ(got.size(), 3u) << "count " << c.asked;
        const int32_t want_ids[] = {0, 2, 3};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(got[i].id, want_ids[i]);
            EXPECT_TRUE(std::isfinite(got[i].ns) && got[i].ns >= 0.0) << got[i].ns;
        }
        EXPECT_EQ(simhost_dataref_reads(alt) - before[0], c.reads) << "count " << c.asked;
        EXPECT_EQ(simhost_dataref_reads(gear) - before[1], c.reads) << "count " << c.asked;
        // The reader reads nothing of byte data, yet the field is timed like the others.
        EXPECT_EQ(simhost_dataref_reads(bytes) - before[2], 0);
    }

    // A reader whose every read fails is still called the full count for each field.
    failing_reads = 0;
    prof_run(failing_reader, 9);
    EXPECT_EQ(take_results().size(), 3u);
    EXPECT_EQ(failing_reads, 27);
}

TEST_F(Diagnostics, HundredFieldsArriveInPagesOf64And36) {
    for (int i = 0; i < 100; i++) {
        std::string name = numbered("sim/p/f_", i);
        simhost_dataref_add(name.c_str(), xplmType_Float, 0);
        fields_add(name.c_str(), xplmType_Float, 20.0, 0.0, 0, 20.0);
    }
    fields_resolve(dr_find, dr_types);
    prof_run(dr_read, 3);
    std::vector<int32_t> pages, mores;
    auto got = take_results(&pages, &mores);
    EXPECT_EQ(pages, (std::vector<int32_t>{64, 36}));
    EXPECT_EQ(mores, (std::vector<int32_t>{1, 0}));
    ASSERT_EQ(got.size(), 100u);
    for (int32_t i = 0; i < 100; i++) EXPECT_EQ(got[static_cast<size_t>(i)].id, i);
}

// A configuration stored by the session drops results not yet sent, and a measurement still
// running when it arrives hands nothing over: no result ever names an id of another table.
TEST_F(Diagnostics, ANewConfigurationDropsTheProfileOfTheOldTable) {
    for (int i = 0; i < 100; i++) {
        simhost_dataref_add(numbered("sim/p/f_", i).c_str(), xplmType_Float, 0);
        fields_add(numbered("sim/p/f_", i).c_str(), xplmType_Float, 20.0, 0.0, 0, 20.0);
    }
    fields_resolve(XPLMFindDataRef, XPLMGetDataRefTypes);
    static prof_result page[PROF_PAGE_MAX];
    prof_run(fields_read_sdk, 1);
    ASSERT_EQ(prof_take_page(page, PROF_PAGE_MAX, nullptr), 64);
    prof_table_changed();
    EXPECT_EQ(prof_take_page(page, PROF_PAGE_MAX, nullptr), 0) << "the old table's last 36 are dropped";

    prof_start(2147483647); // a millisecond a field: several ticks
    ASSERT_EQ(prof_step(fields_read_sdk), 0);
    prof_table_changed();
    // A hundred fields of a millisecond each, five a step: twenty steps finish it.
    for (int step = 0; step < 40; step++) EXPECT_EQ(prof_step(fields_read_sdk), 0) << "step " << step;
    EXPECT_EQ(prof_take_page(page, PROF_PAGE_MAX, nullptr), 0) << "measured partly under the old table";
    prof_start(1);
    prof_stop();
    EXPECT_EQ(prof_step(fields_read_sdk), 0) << "a stopped measurement is over";
}

TEST_F(Diagnostics, ProfileWithoutAvailableFieldsHasNoResultsAndReplacesOldOnes) {
    simhost_dataref_add("sim/p/x", xplmType_Int, 0);
    fields_add("sim/p/x", xplmType_Int, 20.0, 0.0, 0, 20.0);
    fields_resolve(dr_find, dr_types);
    prof_run(dr_read, 5);
    static prof_result page[PROF_PAGE_MAX];
    EXPECT_EQ(prof_take_page(page, PROF_PAGE_MAX, nullptr), 1);

    prof_run(dr_read, 5);
    fields_clear();
    fields_add("sim/p/absent", xplmType_Int, 20.0, 0.0, 0, 20.0);
    fields_resolve(dr_find, dr_types);
    prof_run(dr_read, 5); // the untaken result of the run before goes
    EXPECT_TRUE(take_results().empty());
    fields_clear();
    prof_run(dr_read, 5);
    EXPECT_TRUE(take_results().empty());
}

// ---------------------------------------------------------------- command subscriptions

std::vector<sim_event> drain_events() {
    std::vector<sim_event> all;
    sim_event e{};
    while (events_pop(&e) == 1) all.push_back(e);
    return all;
}

TEST_F(Diagnostics, HeldCommandRaisesOneEventWithNameAndCurrentEpoch) {
    XPLMCommandRef cmd = simhost_command_add("sim/flight_controls/brakes_toggle_max");
    int32_t epoch = 3;
    events_subscribe_command("sim/flight_controls/brakes_toggle_max", &epoch);
    ASSERT_EQ(simhost_command_handler_count(cmd), 1);

    EXPECT_EQ(simhost_command_phase(cmd, xplm_CommandBegin), 1);
    for (int i = 0; i < 40; i++) EXPECT_EQ(simhost_command_phase(cmd, xplm_CommandContinue), 1);
    EXPECT_EQ(simhost_command_phase(cmd, xplm_CommandEnd), 1);
    auto got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, EVENT_COMMAND);
    EXPECT_EQ(got[0].epoch, 3);
    EXPECT_STREQ(got[0].text, "sim/flight_controls/brakes_toggle_max");
    EXPECT_EQ(simhost_command_work_count(cmd), 42); // the simulator still did its own work

    epoch = 4; // read at each command, not at subscription
    simhost_command_once(cmd);
    got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].epoch, 4);
}

TEST_F(Diagnostics, CommandWithoutEpochSourceCarriesZero) {
    XPLMCommandRef cmd = simhost_command_add("sim/operation/pause_toggle");
    events_subscribe_command("sim/operation/pause_toggle", nullptr);
    simhost_command_once(cmd);
    auto got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].epoch, 0);
}

// A command the simulator does not know yet keeps its entry, waiting for another plug-in to
// create it; a null name takes none. The table holds 32 entries, waiting ones included.
TEST_F(Diagnostics, UnknownNamesWaitInTheirEntryAndTheTableHolds32) {
    std::vector<XPLMCommandRef> cmds;
    for (int i = 0; i < 40; i++) cmds.push_back(simhost_command_add(numbered("sim/test/cmd_", i).c_str()));
    int32_t epoch = 1;
    events_subscribe_command("sim/test/no_such_command", &epoch);
    events_subscribe_command(nullptr, &epoch);
    for (int i = 0; i < 40; i++) events_subscribe_command(numbered("sim/test/cmd_", i).c_str(), &epoch);
    for (int i = 0; i < 40; i++) EXPECT_EQ(simhost_command_handler_count(cmds[static_cast<size_t>(i)]), i < 31 ? 1 : 0) << i;
    EXPECT_EQ(events_pending_commands(), 1);

    simhost_command_once(cmds[30]);
    simhost_command_once(cmds[31]);
    auto got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, numbered("sim/test/cmd_", 30));

    // Created later: a retry subscribes it, in bounded steps over the table.
    XPLMCommandRef late = simhost_command_add("sim/test/no_such_command");
    int32_t cursor = 0;
    EXPECT_EQ(events_retry_commands(&cursor, 1), 1);
    EXPECT_EQ(cursor, 1) << "the one waiting entry was the first";
    EXPECT_EQ(events_pending_commands(), 0);
    EXPECT_EQ(simhost_command_handler_count(late), 1);
    simhost_command_once(late);
    got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, std::string("sim/test/no_such_command"));
}

TEST_F(Diagnostics, NameListedManyTimesIsSubscribedOnceAndTakesOneEntry) {
    XPLMCommandRef cmd = simhost_command_add("sim/lights/landing_lights_toggle");
    XPLMCommandRef other = simhost_command_add("sim/lights/taxi_lights_toggle");
    for (int i = 0; i < 40; i++) events_subscribe_command("sim/lights/landing_lights_toggle", nullptr);
    events_subscribe_command("sim/lights/taxi_lights_toggle", nullptr);
    EXPECT_EQ(simhost_command_handler_count(cmd), 1);
    EXPECT_EQ(simhost_command_handler_count(other), 1) << "the repeats took no entries";
    simhost_command_once(cmd);
    EXPECT_EQ(drain_events().size(), 1u) << "one press is one event";
    events_unsubscribe_all();
    EXPECT_EQ(simhost_command_handler_count(cmd), 0);
}

TEST_F(Diagnostics, LongCommandNameIsCutTo255Bytes) {
    std::string name = "sim/" + std::string(296, 'c');
    XPLMCommandRef cmd = simhost_command_add(name.c_str());
    events_subscribe_command(name.c_str(), nullptr);
    simhost_command_once(cmd);
    auto got = drain_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(got[0].text), name.substr(0, 255));
}

TEST_F(Diagnostics, UnsubscribeAllRemovesEveryHandler) {
    XPLMCommandRef a = simhost_command_add("sim/a/cmd");
    XPLMCommandRef b = simhost_command_add("sim/b/cmd");
    events_subscribe_command("sim/a/cmd", nullptr);
    events_subscribe_command("sim/b/cmd", nullptr);
    events_subscribe_command("sim/a/cmd", nullptr);
    events_unsubscribe_all();
    EXPECT_EQ(simhost_command_handler_count(a), 0);
    EXPECT_EQ(simhost_command_handler_count(b), 0);
    simhost_command_once(a);
    simhost_command_once(b);
    EXPECT_TRUE(drain_events().empty());
    // The table is empty again: a new configuration's commands find room.
    events_subscribe_command("sim/b/cmd", nullptr);
    EXPECT_EQ(simhost_command_handler_count(b), 1);
    // TearDown checks that every removal matched a registration exactly.
}

TEST_F(Diagnostics, HandlerLetsEveryPhaseGoOn) {
    const char name[] = "sim/x/cmd";
    for (XPLMCommandPhase phase : {xplm_CommandBegin, xplm_CommandContinue, xplm_CommandEnd})
        EXPECT_EQ(events_command_handler(nullptr, phase, const_cast<char *>(name)), 1) << phase;
    EXPECT_EQ(drain_events().size(), 1u);
}

} // namespace
