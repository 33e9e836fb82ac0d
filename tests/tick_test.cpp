// The flight-loop tick end to end, in one process: the transport listening on loopback, a
// real socket client, and the tick called by the stand-in simulator's flight loop on a
// virtual clock, one frame at a time.
#include <gtest/gtest.h>

#include "support/test_os.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/disc.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "plugin/plugin.h"
#include "protocol/protocol.h"
#include "simhost.h"
#include "support/test_client.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"
#include "transport/transport.h"
#include "util/fmt.h"

namespace fs = std::filesystem;

namespace {

constexpr test_ms kWait{5000};
const std::string kToken = "qtn-vb-4Hw8Ys2LcR6f";

class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        test_setenv("CORVANE_SESSION_TOKEN", nullptr);
        simhost_reset();
        disc_forget_symbols();
        fields_clear();
        events_unsubscribe_all();
        tick_reset_schedule();
        root_ = fs::path(CORVANE_TEST_TMP) /
                ("tick-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                 std::to_string(test_pid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Resources" / "plugins");
        simhost_set_root(root_.string().c_str());
        // Loopback only, on a range of its own, so suites in parallel never meet.
        ASSERT_EQ(transport_start(test_port_base(), 1, "0.2.1", plugin_build_id(), "12100", "x86_64"), 0);
        XPLMCreateFlightLoop_t params{};
        params.structSize = sizeof params;
        params.phase = xplm_FlightLoop_Phase_AfterFlightModel;
        params.callbackFunc = flight_loop_tick;
        loop_ = XPLMCreateFlightLoop(&params);
        XPLMScheduleFlightLoop(loop_, 0.05f, 1);
        ASSERT_TRUE(client_.connect(transport_port(), kWait));
        std::string hello;
        ASSERT_TRUE(client_.read_line(&hello, kWait));
        ASSERT_TRUE(client_.send("{\"auth\":1,\"token\":\"" + kToken + "\"}\n"));
    }

    void TearDown() override {
        client_.close();
        transport_stop();
        transport_set_poll_ms(25, 200);
        XPLMDestroyFlightLoop(loop_);
        fields_clear();
        events_unsubscribe_all();
    }

    // One frame of 0.05 s on the simulator's clock: one tick.
    void tick() { simhost_run_frame(0.05); }

    // Sends a request line and waits until the session thread has stored it.
    void send_config(const std::string &line) {
        int64_t before = transport_configs_stored();
        ASSERT_TRUE(client_.send(line));
        ASSERT_TRUE(wait_until([&] { return transport_configs_stored() > before; }, kWait));
    }

    // Ticks until a line with the prefix arrives; lines before it go to *skipped.
    std::string tick_until(const std::string &prefix, std::vector<std::string> *skipped = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            tick();
            while (client_.read_line(&line, test_ms(30))) {
                if (line.rfind(prefix, 0) == 0) return line;
                if (skipped != nullptr) skipped->push_back(line);
            }
        }
        ADD_FAILURE() << "no line starting with " << prefix;
        return "";
    }

    std::string next_line() {
        std::string line;
        EXPECT_TRUE(client_.read_line(&line, kWait));
        return line;
    }

    std::string tel(int kf, const std::string &values) {
        return "{\"t\":\"tel\",\"kf\":" + std::to_string(kf) + ",\"ep\":" + std::to_string(tel_epoch()) + ",\"v\":{" +
               values + "}}";
    }

    fs::path root_;
    XPLMFlightLoopID loop_ = nullptr;
    test_client client_;
};

TEST_F(Tick, ConfigGivesCfgackThenKeyframeThenOnlyDueMovedValuesAndPeaks) {
    XPLMDataRef clock = simhost_dataref_add("test/clock", xplmType_Float, 0);
    XPLMDataRef a = simhost_dataref_add("test/a", xplmType_Float, 0);
    XPLMDataRef b = simhost_dataref_add("test/b", xplmType_Double, 0);
    XPLMDataRef arr = simhost_dataref_add("test/arr", xplmType_FloatArray, 0);
    XPLMDataRef d = simhost_dataref_add("test/d", xplmType_Double, 0);
    XPLMDataRef f = simhost_dataref_add("test/f", xplmType_Float | xplmType_Int, 0);
    const float zeros[4] = {};
    simhost_dataref_set_floats(arr, zeros, 4);
    simhost_dataref_set_double(d, 0.25);
    simhost_dataref_set_float(f, 0.1f);

    // Per pass after the configuration: clock moves every pass; a moves 0.25 a pass against
    // eps 0.5; b runs at 10 Hz; arr[2] at 5 Hz with a maximum peak read on every pass.
    struct pass {
        float a;
        double b;
        float arr;
    } passes[] = {{10.0f, 1.5, 5.0f}, {10.25f, 2.5, 9.0f}, {10.5f, 2.5, 7.0f}, {10.75f, 3.5, 3.0f}, {11.0f, 3.5, 4.0f}};
    auto set_pass = [&](int i) {
        simhost_dataref_set_float(clock, static_cast<float>(i));
        simhost_dataref_set_float(a, passes[i].a);
        simhost_dataref_set_double(b, passes[i].b);
        simhost_dataref_set_float_at(arr, 2, passes[i].arr);
    };

    set_pass(0);
    send_config("{\"fields\":[{\"name\":\"test/clock\"},{\"name\":\"test/a\",\"eps\":0.5},"
                "{\"name\":\"test/b\",\"type\":4,\"hz\":10},{\"name\":\"test/arr[2]\",\"type\":8,\"hz\":5,\"peak\":1},"
                "{\"name\":\"test/missing\"},{\"name\":\"test/d\"},{\"name\":\"test/f\",\"hz\":1}]}\n");
    EXPECT_EQ(tick_until("{\"t\":\"cfgack\""),
              "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":2,\"avail\":1},{\"id\":1,\"type\":2,\"avail\":1},"
              "{\"id\":2,\"type\":4,\"avail\":1},{\"id\":3,\"type\":8,\"avail\":1,\"n\":4},{\"id\":4,\"type\":2,\"avail\":0},"
              "{\"id\":5,\"type\":4,\"avail\":1},{\"id\":6,\"type\":2,\"avail\":1}]}");
    EXPECT_EQ(next_line(), tel(1, "\"0\":0,\"1\":10,\"2\":1.5,\"3\":5,\"100003\":5,\"5\":0.25,\"6\":0.10000000149011612"))
        << "the keyframe carries every available field, a float as the float's exact value";

    const std::string want[] = {"\"0\":1", "\"0\":2,\"2\":2.5", "\"0\":3,\"1\":10.75", "\"0\":4,\"2\":3.5,\"3\":4,\"100003\":9"};
    for (int i = 1; i <= 4; ++i) {
        set_pass(i);
        tick();
        EXPECT_EQ(next_line(), tel(0, want[i - 1])) << "pass " << i;
    }
    EXPECT_NE(simhost_log().find("Corvane: config applied (7 fields)\n"), std::string::npos);
}

TEST_F(Tick, SecondConfigBeforeATickWinsAlone) {
    simhost_dataref_add("test/one", xplmType_Int, 0);
    XPLMDataRef two = simhost_dataref_add("test/two", xplmType_Double, 0);
    tick_until("{\"t\":\"tel\",\"kf\":1"); // the keyframe asked for by the connection
    send_config("{\"fields\":[{\"name\":\"test/one\",\"type\":1}]}\n");
    send_config("{\"fields\":[{\"name\":\"test/two\",\"type\":4},{\"name\":\"test/none\"}]}\n");
    std::vector<std::string> skipped;
    EXPECT_EQ(tick_until("{\"t\":\"cfgack\""),
              "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":4,\"avail\":1},{\"id\":1,\"type\":2,\"avail\":0}]}");
    EXPECT_EQ(next_line(), tel(1, "\"0\":0"));
    simhost_dataref_set_double(two, 2.5);
    EXPECT_EQ(tick_until("{\"t\":\"tel\"", &skipped), tel(0, "\"0\":2.5"));
    for (const std::string &l : skipped) EXPECT_EQ(l.find("cfgack"), std::string::npos) << "one cfgack only: " << l;
    const std::string &log = simhost_log();
    EXPECT_EQ(log.find("Corvane: config applied (1 fields)"), std::string::npos);
    EXPECT_NE(log.find("Corvane: config applied (2 fields)\n"), std::string::npos);
}

TEST_F(Tick, EmptyFieldListEmptiesTheTableAndTheCommands) {
    simhost_dataref_add("test/one", xplmType_Float, 0);
    XPLMCommandRef cmd = simhost_command_add("test/command");
    send_config("{\"fields\":[{\"name\":\"test/one\"}],\"commands\":[\"test/command\"]}\n");
    tick_until("{\"t\":\"cfgack\"");
    EXPECT_EQ(simhost_command_handler_count(cmd), 1);
    send_config("{\"fields\":[]}\n");
    EXPECT_EQ(tick_until("{\"t\":\"cfgack\""), "{\"t\":\"cfgack\",\"fields\":[]}");
    EXPECT_EQ(next_line(), tel(1, ""));
    EXPECT_EQ(fields_count(), 0);
    EXPECT_EQ(simhost_command_handler_count(cmd), 0);
    EXPECT_NE(simhost_log().find("Corvane: config applied (0 fields)\n"), std::string::npos);
}

// One entry of a disc line as it stands on the wire: texts still escaped, and the bytes the
// entry takes with its separator.
struct wire_ref {
    std::string name, units, description;
    int ty = -1, w = -1;
    bool has_units = false, has_description = false;
    size_t bytes = 0;
};

// The entries of a disc line, read by hand (a regular expression recurses once per character
// of a long description): {"n":"...","ty":N,"w":N} with ,"u":"..." and ,"d":"..." after the
// flag when present. A malformed entry fails the test.
std::vector<wire_ref> disc_refs(const std::string &page) {
    std::vector<wire_ref> refs;
    size_t at = page.find("\"refs\":[");
    if (at == std::string::npos) return refs;
    at += 8;
    auto text = [&](const char *key, std::string *out) {
        if (page.compare(at, std::strlen(key), key) != 0) return false;
        at += std::strlen(key);
        size_t end = at;
        while (end < page.size() && page[end] != '"') end += page[end] == '\\' ? 2 : 1;
        *out = page.substr(at, end - at);
        at = end + 1;
        return true;
    };
    auto number = [&](const char *key, int *out) {
        if (page.compare(at, std::strlen(key), key) != 0) return false;
        at += std::strlen(key);
        size_t used = 0;
        *out = std::stoi(page.substr(at), &used);
        at += used;
        return true;
    };
    while (at < page.size() && page[at] != ']') {
        const size_t start = at;
        if (page[at] == ',') at++;
        wire_ref r;
        bool ok = text("{\"n\":\"", &r.name) && number(",\"ty\":", &r.ty) && number(",\"w\":", &r.w);
        if (ok) r.has_units = text(",\"u\":\"", &r.units);
        if (ok) r.has_description = text(",\"d\":\"", &r.description);
        if (!ok || at >= page.size() || page[at] != '}') {
            ADD_FAILURE() << "malformed disc entry at " << start << ": " << page.substr(start, 80);
            break;
        }
        at++;
        r.bytes = at - start;
        refs.push_back(r);
    }
    return refs;
}

// The names of the disc lines' entries, in order.
std::vector<std::string> disc_names(const std::vector<std::string> &pages) {
    std::vector<std::string> names;
    for (const std::string &p : pages) {
        for (const wire_ref &r : disc_refs(p)) names.push_back(r.name);
    }
    return names;
}

TEST_F(Tick, DiscoveryThroughEnumerationPagesSixtyFourAtATime) {
    for (int i = 0; i < 150; ++i) simhost_dataref_add(("disc/x/" + std::to_string(i)).c_str(), xplmType_Float, i % 2);
    simhost_dataref_add("disc/y/other", xplmType_Int, 0);
    ASSERT_TRUE(client_.send("{\"discover\":1,\"filter\":\"disc/x/\"}\n"));
    std::vector<std::string> pages = {tick_until("{\"t\":\"disc\"")};
    while (pages.back().rfind("{\"t\":\"disc\",\"more\":1,", 0) == 0) pages.push_back(tick_until("{\"t\":\"disc\""));
    std::vector<std::string> names = disc_names(pages);
    ASSERT_EQ(names.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(names[static_cast<size_t>(i)], "disc/x/" + std::to_string(i));
    EXPECT_NE(pages[0].find("{\"n\":\"disc/x/1\",\"ty\":2,\"w\":1}"), std::string::npos);
    for (const std::string &p : pages) EXPECT_LE(disc_names({p}).size(), 64u);
}

TEST_F(Tick, DiscoveryFromTheSimulatorsDataRefsFile) {
    const fs::path real = fs::path(CORVANE_SHARED_DIR) / "xplane-data" / "DataRefs.txt";
    if (!fs::exists(real)) GTEST_SKIP() << "X-Plane's DataRefs.txt is not beside this clone (../shared/xplane-data)";
    fs::copy_file(real, root_ / "Resources" / "plugins" / "DataRefs.txt");
    // The original is read-only, and Windows refuses to remove a read-only copy with its folder.
    fs::permissions(root_ / "Resources" / "plugins" / "DataRefs.txt", fs::perms::owner_write, fs::perm_options::add);
    simhost_set_enumeration(0);
    std::vector<std::string> all, position;
    std::ifstream in(real);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::string name = line.substr(0, line.find_first_of(" \t\r"));
        if (name.find('/') == std::string::npos) continue;
        all.push_back(name);
        if (name.rfind("sim/flightmodel/position/", 0) == 0) position.push_back(name);
    }
    ASSERT_EQ(all.size(), 5637u);

    struct Case {
        std::string request;
        const std::vector<std::string> *want;
    } cases[] = {{"{\"discover\":1}\n", &all}, {"{\"discover\":1,\"filter\":\"sim/flightmodel/position/\"}\n", &position}};
    for (const Case &c : cases) {
        ASSERT_TRUE(client_.send(c.request));
        std::vector<std::string> pages = {tick_until("{\"t\":\"disc\"")};
        while (disc_names(pages).size() < c.want->size() && !pages.back().empty())
            pages.push_back(tick_until("{\"t\":\"disc\""));
        EXPECT_EQ(disc_names(pages), *c.want) << c.request;
        EXPECT_EQ(pages.back().rfind("{\"t\":\"disc\",\"more\":0,", 0), 0u);
        for (const std::string &p : pages) {
            for (const wire_ref &r : disc_refs(p)) EXPECT_TRUE(r.ty == 0 && r.w == 0) << r.name;
        }
    }
}

// A text as a disc line carries it: quotes and backslashes escaped, control bytes dropped.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
}

std::string trimmed(const std::string &s) {
    const char *space = " \t\r\n\v\f";
    size_t first = s.find_first_not_of(space), last = s.find_last_not_of(space);
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// What a list file says of each dataref, read here independently: tab-separated name, type,
// writable flag, units, description, after a header line; the first line of a name counts.
struct file_note {
    std::string units, description;
};
std::map<std::string, file_note> file_notes(const fs::path &path) {
    std::map<std::string, file_note> notes;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
        if (fields.empty() || fields[0].find('/') == std::string::npos) continue;
        file_note n;
        if (fields.size() > 3) n.units = trimmed(fields[3]);
        if (fields.size() > 4) n.description = trimmed(fields[4]);
        notes.emplace(fields[0], n);
    }
    return notes;
}

// The session thread attaches the list file's units and description to each entry as it
// sends the page, escaped, and leaves the keys out where the file gives nothing; a dataref
// the file does not list has neither. Lines end in CR LF as on Windows.
TEST_F(Tick, DiscEntriesCarryTheListFilesUnitsAndDescriptionEscaped) {
    std::ofstream(root_ / "Resources" / "plugins" / "DataRefs.txt", std::ios::binary)
        << "2 1210 header\r\n\r\n"
           "fix/a/quoted\tfloat\ty\t\"in\" hg\tSays \"hi\" \\ back\x01\t\r\n"
           "fix/a/bare\tint\tn\t\r\n";
    simhost_dataref_add("fix/a/quoted", xplmType_Float, 1);
    simhost_dataref_add("fix/a/bare", xplmType_Int, 0);
    simhost_dataref_add("fix/a/unlisted", xplmType_Double, 0);
    ASSERT_TRUE(client_.send("{\"discover\":1,\"filter\":\"fix/\"}\n"));
    EXPECT_EQ(tick_until("{\"t\":\"disc\""),
              "{\"t\":\"disc\",\"more\":0,\"refs\":["
              "{\"n\":\"fix/a/quoted\",\"ty\":2,\"w\":1,\"u\":\"\\\"in\\\" hg\",\"d\":\"Says \\\"hi\\\" \\\\ back\"},"
              "{\"n\":\"fix/a/bare\",\"ty\":1,\"w\":0},"
              "{\"n\":\"fix/a/unlisted\",\"ty\":4,\"w\":0}]}");
}

// X-Plane 12's own list file, through either source: every entry carries what the file says
// of its dataref, a description cut only where its entry would pass PROTO_DISC_ENTRY_MAX
// bytes, and every page of 64 stays one line within the session's 32 KB.
TEST_F(Tick, ListingsOfXPlanes12CarryItsUnitsAndDescriptions) {
    const fs::path real = fs::path(CORVANE_SHARED_DIR) / "xplane-data" / "DataRefs.txt";
    if (!fs::exists(real)) GTEST_SKIP() << "X-Plane's DataRefs.txt is not beside this clone (../shared/xplane-data)";
    const fs::path copy = root_ / "Resources" / "plugins" / "DataRefs.txt";
    fs::copy_file(real, copy);
    // The original is read-only, and Windows refuses to remove a read-only copy with its folder.
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(simhost_load_datarefs_file(real.string().c_str()), 5637);
    const std::map<std::string, file_note> want = file_notes(real);
    ASSERT_EQ(want.size(), 5637u);

    for (int enumeration : {1, 0}) {
        simhost_set_enumeration(enumeration);
        disc_forget_symbols();
        ASSERT_TRUE(client_.send("{\"discover\":1}\n"));
        std::vector<std::string> pages = {tick_until("{\"t\":\"disc\"")};
        while (pages.back().rfind("{\"t\":\"disc\",\"more\":1,", 0) == 0) pages.push_back(tick_until("{\"t\":\"disc\""));
        size_t entries = 0, with_units = 0, with_description = 0;
        for (const std::string &page : pages) {
            EXPECT_LT(page.size() + 1, 32768u) << "a page and its line feed fit the session's buffer";
            for (const wire_ref &r : disc_refs(page)) {
                entries++;
                auto it = want.find(r.name);
                ASSERT_NE(it, want.end()) << r.name;
                const std::string units = escaped(it->second.units), description = escaped(it->second.description);
                EXPECT_EQ(r.has_units, !units.empty()) << r.name;
                EXPECT_EQ(r.units, units) << r.name;
                EXPECT_EQ(r.has_description, !description.empty()) << r.name;
                EXPECT_EQ(description.rfind(r.description, 0), 0u) << r.name;
                if (r.description != description) {
                    EXPECT_GE(r.bytes + 4, static_cast<size_t>(PROTO_DISC_ENTRY_MAX)) << "cut only to fit: " << r.name;
                }
                EXPECT_LE(r.bytes, static_cast<size_t>(PROTO_DISC_ENTRY_MAX)) << r.name;
                with_units += r.has_units;
                with_description += r.has_description;
            }
        }
        EXPECT_EQ(entries, 5637u) << "enumeration " << enumeration;
        EXPECT_GT(with_units, 5000u);
        EXPECT_GT(with_description, 5000u);
    }
}

TEST_F(Tick, ProfileMeasuresAvailableFieldsInIdOrder) {
    XPLMDataRef one = simhost_dataref_add("test/one", xplmType_Float, 0);
    XPLMDataRef two = simhost_dataref_add("test/two", xplmType_IntArray, 0);
    const int values[3] = {1, 2, 3};
    simhost_dataref_set_ints(two, values, 3);
    // A rate so low that no sampling read falls into the measured ticks.
    send_config("{\"fields\":[{\"name\":\"test/one\",\"hz\":0.05},{\"name\":\"test/none\",\"hz\":0.05},"
                "{\"name\":\"test/two[1]\",\"type\":16,\"hz\":0.05}]}\n");
    tick_until("{\"t\":\"cfgack\"");

    struct Case {
        std::string request;
        int64_t reads;
    } cases[] = {{"{\"profile\":1}\n", 200}, {"{\"profile\":1,\"n\":0}\n", 1}, {"{\"profile\":1,\"n\":-5}\n", 1},
                 {"{\"profile\":1,\"n\":\"x\"}\n", 1}, {"{\"profile\":1,\"n\":1000}\n", 1000}};
    std::regex prof_re("\\{\"t\":\"prof\",\"r\":\\[\\{\"id\":0,\"ns\":([0-9]+\\.[0-9]{2})\\},\\{\"id\":2,\"ns\":([0-9]+\\.[0-9]{2})\\}\\]\\}");
    for (const Case &c : cases) {
        int64_t one_before = simhost_dataref_reads(one), two_before = simhost_dataref_reads(two);
        ASSERT_TRUE(client_.send(c.request));
        std::string prof = tick_until("{\"t\":\"prof\"");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(prof, m, prof_re)) << prof;
        // A field is read its count, unless its millisecond of read time ran out first (a
        // slow or loaded machine): then its reads fill that millisecond, and its mean is
        // over the reads it made.
        const int64_t reads[2] = {simhost_dataref_reads(one) - one_before, simhost_dataref_reads(two) - two_before};
        for (int k = 0; k < 2; k++) {
            const double ns = std::stod(m[k + 1].str());
            EXPECT_GE(reads[k], 1) << c.request;
            EXPECT_LE(reads[k], c.reads) << c.request;
            if (reads[k] < c.reads) {
                EXPECT_GE(ns * static_cast<double>(reads[k]), 0.99e6) << c.request << prof;
            }
        }
    }
}

// A listing examines a bounded number of datarefs per tick, yet the client receives what a
// listing made in one go gives: every match in the simulator's order, in full pages of 64
// with "more" set on all but the last.
TEST_F(Tick, ListingSpreadOverTicksPagesExactlyAsOneGo) {
    const fs::path real = fs::path(CORVANE_SHARED_DIR) / "xplane-data" / "DataRefs.txt";
    if (!fs::exists(real)) GTEST_SKIP() << "X-Plane's DataRefs.txt is not beside this clone (../shared/xplane-data)";
    ASSERT_EQ(simhost_load_datarefs_file(real.string().c_str()), 5637);
    // Enumeration lists in registration order; build what each filter must yield.
    std::vector<std::string> all;
    {
        std::ifstream in(real);
        std::string line;
        std::getline(in, line);
        all.clear();
        while (std::getline(in, line)) {
            std::string name = line.substr(0, line.find_first_of(" \t\r"));
            if (name.find('/') != std::string::npos) all.push_back(name);
        }
    }
    struct Case {
        std::string filter;
        size_t want;
    } cases[] = {{"", 5637}, {"sim/flightmodel/position/", 0}, {"sim/cockpit2/", 0}, {"sim/nothing/", 0}};
    for (Case &c : cases) {
        std::vector<std::string> want;
        for (const std::string &n : all)
            if (n.rfind(c.filter, 0) == 0) want.push_back(n);
        if (c.want == 0) c.want = want.size();
        ASSERT_EQ(want.size(), c.want) << c.filter;

        ASSERT_TRUE(client_.send("{\"discover\":1,\"filter\":\"" + c.filter + "\"}\n"));
        std::vector<std::string> pages;
        int ticks = 0;
        std::string line;
        // Enough ticks for the whole list at the per-tick limit, then a few to drain.
        const int ticks_needed = 5637 / DISC_EXAMINED_PER_TICK + 1;
        while (ticks < ticks_needed + 400 && (pages.empty() || pages.back().rfind("{\"t\":\"disc\",\"more\":0,", 0) != 0)) {
            tick();
            ++ticks;
            while (client_.read_line(&line, test_ms(ticks <= ticks_needed ? 1 : 20)))
                if (line.rfind("{\"t\":\"disc\"", 0) == 0) pages.push_back(line);
            if (want.empty() && ticks > ticks_needed + 2) break;
        }
        EXPECT_EQ(disc_names(pages), want) << c.filter;
        for (size_t i = 0; i < pages.size(); ++i) {
            const bool last = i + 1 == pages.size();
            EXPECT_EQ(pages[i].rfind(last ? "{\"t\":\"disc\",\"more\":0," : "{\"t\":\"disc\",\"more\":1,", 0), 0u)
                << c.filter << " page " << i;
            if (!last) {
                EXPECT_EQ(disc_names({pages[i]}).size(), 64u) << c.filter << " page " << i;
            }
        }
        EXPECT_GE(ticks, want.empty() ? 0 : ticks_needed) << "the listing took more than one tick";
    }
}

// However large the count, a profile ends: each field is read for a bounded time and the
// measurement goes on over ticks, with telemetry flowing in between.
TEST_F(Tick, ProfileWithTheLargestCountEndsWithAResultForEveryFieldWhileTelemetryFlows) {
    XPLMDataRef moving = simhost_dataref_add("test/moving", xplmType_Float, 0);
    std::string fields = "{\"name\":\"test/moving\"}";
    for (int i = 1; i < 12; ++i) {
        std::string name = "test/still/" + std::to_string(i);
        simhost_dataref_add(name.c_str(), xplmType_Float, 0);
        fields += ",{\"name\":\"" + name + "\"}";
    }
    send_config("{\"fields\":[" + fields + "]}\n");
    tick_until("{\"t\":\"cfgack\"");
    ASSERT_TRUE(client_.send("{\"profile\":1,\"n\":2147483647}\n"));
    ASSERT_TRUE(wait_until([] { return transport_session_passes() > 0; }, kWait));
    std::string prof, line;
    int tel_lines = 0;
    for (int t = 1; t < 400 && prof.empty(); ++t) {
        simhost_dataref_set_float(moving, static_cast<float>(t));
        tick();
        while (prof.empty() && client_.read_line(&line, test_ms(20))) {
            if (line.rfind("{\"t\":\"prof\"", 0) == 0) prof = line;
            if (line.rfind("{\"t\":\"tel\",\"kf\":0,", 0) == 0) ++tel_lines;
        }
    }
    ASSERT_FALSE(prof.empty()) << "the profile never ended";
    std::vector<std::string> ids;
    std::regex id_re("\\{\"id\":([0-9]+),\"ns\":[0-9]+\\.[0-9]{2}\\}");
    for (std::sregex_iterator it(prof.begin(), prof.end(), id_re), end; it != end; ++it) ids.push_back((*it)[1]);
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(ids, want) << prof;
    // Twelve fields of a millisecond each do not fit one tick's budget.
    EXPECT_GE(tel_lines, 2) << "telemetry kept flowing while the profile ran";
}

// Each wait of the session lasts a minute here, far longer than the test: whatever reaches the
// client was sent because the producer woke the session, not because a poll ran out.
TEST_F(Tick, WhatATickQueuesReachesTheClientBeforeTheSessionsPollWouldHaveEnded) {
    transport_set_poll_ms(60000, 60000);
    XPLMDataRef v = simhost_dataref_add("test/wake", xplmType_Float, 0);
    send_config("{\"fields\":[{\"name\":\"test/wake\"}]}\n");
    int64_t passes_before = transport_session_passes();
    tick();
    EXPECT_EQ(next_line().rfind("{\"t\":\"cfgack\"", 0), 0u);
    EXPECT_EQ(next_line(), tel(1, "\"0\":0"));
    // One tick at a time: the line of each tick arrives before the next tick runs.
    for (int i = 1; i <= 20; ++i) {
        simhost_dataref_set_float(v, static_cast<float>(i));
        tick();
        EXPECT_EQ(next_line(), tel(0, "\"0\":" + std::to_string(i))) << "tick " << i;
    }
    // Events, listing pages and profile pages wake the session as well.
    XPluginReceiveMessage(0, XPLM_MSG_PLANE_CRASHED, nullptr);
    EXPECT_EQ(next_line().rfind("{\"t\":\"evt\",\"kind\":\"crashed\"", 0), 0u);
    ASSERT_TRUE(client_.send("{\"discover\":1,\"filter\":\"test/wake\"}\n"));
    EXPECT_EQ(tick_until("{\"t\":\"disc\""), "{\"t\":\"disc\",\"more\":0,\"refs\":[{\"n\":\"test/wake\",\"ty\":2,\"w\":0}]}");
    ASSERT_TRUE(client_.send("{\"profile\":1,\"n\":3}\n"));
    EXPECT_EQ(tick_until("{\"t\":\"prof\"").rfind("{\"t\":\"prof\",\"r\":[{\"id\":0,", 0), 0u);
    // A wake that finds nothing costs a pass, and nothing else wakes the session: a handful
    // of passes per tick, not a busy loop.
    EXPECT_LT(transport_session_passes() - passes_before, 400);
}

// The tick keeps 20 passes a second whatever the frame rate: the simulator runs a timed loop on
// the first frame after its interval, and the tick carries that lateness into its next
// interval. Every field's rate from the divisor table follows. The frames come with jitter.
TEST_F(Tick, TwentyPassesASecondAndTheAskedFieldRatesAtEveryFrameRate) {
    const double rates[] = {20, 10, 5, 4, 2, 1};
    std::string config = "{\"fields\":[";
    std::vector<XPLMDataRef> refs;
    for (size_t i = 0; i < std::size(rates); ++i) {
        const std::string name = "rate/f" + std::to_string(i);
        refs.push_back(simhost_dataref_add(name.c_str(), xplmType_Float, 0));
        config += (i ? "," : "") + std::string("{\"name\":\"") + name + "\",\"hz\":" + std::to_string(rates[i]) + "}";
    }
    send_config(config + "]}\n");
    // Applies the configuration. Its cfgack is read here: left in the mailbox on a machine too
    // busy to send it before the stop, it would go to the next test's client.
    tick_until("{\"t\":\"cfgack\"");
    const double seconds = 100.0;
    for (double fps : {20.0, 25.0, 30.0, 45.0, 60.0, 90.0, 144.0}) {
        SCOPED_TRACE("fps " + std::to_string(fps));
        std::vector<int64_t> before;
        for (XPLMDataRef r : refs) before.push_back(simhost_dataref_reads(r));
        const int64_t frames_before = simhost_frame_count();
        simhost_run_frames_at(fps, 0.5, seconds, static_cast<uint32_t>(fps));
        const double frames = static_cast<double>(simhost_frame_count() - frames_before);
        EXPECT_NEAR(frames / seconds, fps, fps * 0.01) << "the stand-in ran its frames";
        for (size_t i = 0; i < refs.size(); ++i) {
            const double per_s = static_cast<double>(simhost_dataref_reads(refs[i]) - before[i]) / seconds;
            // Within 1 %, or one read over the run for the slowest fields.
            EXPECT_NEAR(per_s, rates[i], std::max(rates[i] * 0.01, 1.0 / seconds) + 1e-9) << "field at " << rates[i] << " Hz";
        }
    }
}

TEST(TickInterval, CarriesLatenessAndLetsAStallGo) {
    struct step {
        float since_call;
        float want;
        double lag_after;
    } steps[] = {
        {0.05f, 0.05f, 0.0},          // on time
        {0.08f, 0.02f, 0.03},         // 30 ms late: the next call comes sooner
        {0.04f, 0.03f, 0.02},         // still 20 ms behind the grid
        {0.085f, 0.001f, 0.055},      // a whole interval behind: the next frame, never this one
        {0.0069f, 0.0381f, 0.0119},   // a frame later: 11.9 ms behind
        {2.0f, 0.05f, 0.0},           // a stall of two seconds is not made up for
        {-1.0f, 0.05f, 0.0},          // nonsense from the simulator starts the grid again
    };
    double lag = 0.0;
    for (const step &s : steps) {
        const float got = tick_interval_after(&lag, s.since_call);
        EXPECT_NEAR(got, s.want, 2e-6) << "after " << s.since_call;
        EXPECT_NEAR(lag, s.lag_after, 2e-6) << "after " << s.since_call;
    }
}

// Another plug-in (the aircraft's own, often) creates a dataref and a command after the
// configuration named them. The field goes live with a fresh cfgack and a keyframe: at once
// when the simulator announces new datarefs, else at the first retry, a second after the
// configuration; the command at that retry in both cases.
TEST_F(Tick, FieldsAndCommandsThatAppearLaterAreBound) {
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "announced" : "not announced");
        const std::string suffix = announce ? "1" : "2";
        const std::string a = "late/a" + suffix, t = "late/t" + suffix, cmd = "late/cmd" + suffix;
        simhost_dataref_add("here/b", xplmType_Float, 0);
        send_config("{\"fields\":[{\"name\":\"" + a + "\"},{\"name\":\"here/b\"},{\"name\":\"" + t +
                    "\",\"type\":32}],\"commands\":[\"" + cmd + "\"]}\n");
        EXPECT_EQ(tick_until("{\"t\":\"cfgack\""), "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":2,\"avail\":0},"
                                                  "{\"id\":1,\"type\":2,\"avail\":1},{\"id\":2,\"type\":32,\"avail\":0}]}");
        EXPECT_EQ(next_line(), tel(1, "\"1\":0")) << "the keyframe of what is there";
        const double applied_s = simhost_now_s();
        tick();
        const double added_s = simhost_now_s();
        XPLMDataRef ra = simhost_dataref_add(a.c_str(), xplmType_Float, 0);
        simhost_dataref_set_float(ra, 3.5f);
        XPLMDataRef rt = simhost_dataref_add(t.c_str(), xplmType_Data, 0);
        simhost_dataref_set_bytes(rt, "on", 2);
        XPLMCommandRef rc = simhost_command_add(cmd.c_str());
        if (announce) XPluginReceiveMessage(0, XPLM_MSG_DATAREFS_ADDED, reinterpret_cast<void *>(intptr_t{3}));

        // Ticks one at a time until the table has it, so the time is the plug-in's own and
        // not the session's delivery on a loaded machine.
        while (fields_avail(0) == 0 && simhost_now_s() - added_s < 2.0) tick();
        const double live_s = simhost_now_s() - added_s;
        if (announce) EXPECT_LE(live_s, 0.1 + 1e-6) << "bound within two ticks of the announcement";
        else EXPECT_LE(simhost_now_s() - applied_s, 1.1) << "bound at the first retry, a second after the configuration";
        std::printf("[ figure ] late dataref live %.2f s after it appeared (%s)\n", live_s,
                    announce ? "announced" : "first retry");
        // A session pass under way when the tick queued them may send the keyframe first.
        std::string line, cfgack, keyframe;
        while ((cfgack.empty() || keyframe.empty()) && client_.read_line(&line, kWait)) {
            if (line.rfind("{\"t\":\"cfgack\"", 0) == 0) cfgack = line;
            if (line.rfind("{\"t\":\"tel\",\"kf\":1", 0) == 0) keyframe = line;
        }
        EXPECT_EQ(cfgack, "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":2,\"avail\":1},"
                          "{\"id\":1,\"type\":2,\"avail\":1},{\"id\":2,\"type\":32,\"avail\":1}]}");
        EXPECT_EQ(keyframe, tel(1, "\"0\":3.5,\"1\":0,\"2\":\"on\""));

        // The command: subscribed at the first retry, a second after the configuration.
        while (simhost_now_s() - applied_s < 1.0 + 1e-6) tick();
        EXPECT_EQ(simhost_command_handler_count(rc), 1);
        simhost_command_once(rc);
        EXPECT_EQ(tick_until("{\"t\":\"evt\""),
                  "{\"t\":\"evt\",\"kind\":\"command\",\"epoch\":" + std::to_string(tel_epoch()) + ",\"s\":\"" + cmd + "\"}");
    }
}

// Aircraft messages give the aircraft's index: the unload of traffic is told from the user's.
TEST_F(Tick, AircraftEventsCarryTheAircraftIndex) {
    XPluginReceiveMessage(0, XPLM_MSG_PLANE_UNLOADED, reinterpret_cast<void *>(intptr_t{3}));
    XPluginReceiveMessage(0, XPLM_MSG_PLANE_UNLOADED, nullptr);
    XPluginReceiveMessage(0, XPLM_MSG_PLANE_CRASHED, nullptr);
    const std::string ep = std::to_string(tel_epoch());
    EXPECT_EQ(next_line(), "{\"t\":\"evt\",\"kind\":\"unloaded\",\"epoch\":" + ep + ",\"acf\":3}");
    EXPECT_EQ(next_line(), "{\"t\":\"evt\",\"kind\":\"unloaded\",\"epoch\":" + ep + ",\"acf\":0}");
    EXPECT_EQ(next_line(), "{\"t\":\"evt\",\"kind\":\"crashed\",\"epoch\":" + ep + "}");
}

// Asked for in a configuration, values are the shortest text of their own type; the next
// connection starts with 17 digits again until its own configuration asks.
TEST_F(Tick, CompactNumbersAreOptInPerConnection) {
    XPLMDataRef f = simhost_dataref_add("compact/f", xplmType_Float, 0);
    XPLMDataRef d = simhost_dataref_add("compact/d", xplmType_Double, 0);
    XPLMDataRef a = simhost_dataref_add("compact/a", xplmType_FloatArray, 0);
    simhost_dataref_set_float(f, 0.1f);
    simhost_dataref_set_double(d, 1.0 / 3.0);
    const float arr[2] = {87.2266235f, 1.0f / 3.0f};
    simhost_dataref_set_floats(a, arr, 2);
    const std::string fields = "[{\"name\":\"compact/f\",\"peak\":1},{\"name\":\"compact/d\",\"type\":4},"
                               "{\"name\":\"compact/a[1]\",\"type\":8}]";
    send_config("{\"fields\":" + fields + ",\"compact\":1}\n");
    tick_until("{\"t\":\"cfgack\"");
    EXPECT_EQ(next_line(), tel(1, "\"0\":0.1,\"100000\":0.1,\"1\":0.3333333333333333,\"2\":0.33333334"));

    client_.close();
    ASSERT_TRUE(client_.connect(transport_port(), kWait));
    std::string hello;
    ASSERT_TRUE(client_.read_line(&hello, kWait));
    ASSERT_TRUE(client_.send("{\"auth\":1,\"token\":\"" + kToken + "\"}\n"));
    EXPECT_EQ(tick_until("{\"t\":\"tel\",\"kf\":1"),
              tel(1, "\"0\":0.10000000149011612,\"100000\":0.10000000149011612,\"1\":0.33333333333333331,"
                     "\"2\":0.3333333432674408"));
}

// Asked for, every tel line says when its newest value was sampled ("st", the simulator's time
// as the flight loop counts it) and by which pass; events carry the time too. Passes merged
// into one line show as a gap in the count.
TEST_F(Tick, StampedLinesCarryTheSimulatorsTimeAndThePass) {
    XPLMDataRef v = simhost_dataref_add("stamp/v", xplmType_Float, 0);
    send_config("{\"fields\":[{\"name\":\"stamp/v\"}],\"stamps\":1}\n");
    tick_until("{\"t\":\"cfgack\"");
    std::regex stamped(R"re(\{"t":"tel","kf":(\d),"ep":-?\d+,"st":([0-9.e+-]+),"pass":(\d+),"v":\{"0":(\d+)\}\})re");
    std::smatch m;
    std::string line = next_line();
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    double st = std::stod(m[2].str());
    int64_t pass = std::stoll(m[3].str());
    for (int i = 1; i <= 5; ++i) {
        simhost_dataref_set_float(v, static_cast<float>(i));
        tick();
        line = next_line();
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
        EXPECT_EQ(std::stoll(m[3].str()), pass + 1) << "one pass a line";
        EXPECT_NEAR(std::stod(m[2].str()) - st, 0.05, 1e-6);
        EXPECT_EQ(m[4].str(), std::to_string(i));
        st = std::stod(m[2].str());
        pass = std::stoll(m[3].str());
    }
    // Three passes before the session takes them: one line, the newest pass, a gap of three.
    transport_set_poll_ms(60000, 60000);
    for (int i = 6; i <= 8; ++i) {
        simhost_dataref_set_float(v, static_cast<float>(i));
        simhost_run_frame(0.05);
    }
    XPluginReceiveMessage(0, XPLM_MSG_PLANE_CRASHED, nullptr);
    // A session pass under way may send the event before the telemetry of those passes.
    std::string event_line;
    bool newest_seen = false;
    for (int read = 0; read < 10 && (event_line.empty() || !newest_seen); ++read) {
        line = next_line();
        if (line.empty()) break;
        if (line.rfind("{\"t\":\"evt\"", 0) == 0) {
            event_line = line;
        } else if (std::regex_match(line, m, stamped) && m[4].str() == "8") {
            EXPECT_EQ(std::stoll(m[3].str()), pass + 3) << line;
            newest_seen = true;
        }
    }
    EXPECT_TRUE(newest_seen);
    std::regex event(R"re(\{"t":"evt","kind":"crashed","epoch":-?\d+,"st":([0-9.e+-]+)\})re");
    ASSERT_TRUE(std::regex_match(event_line, m, event)) << event_line;
    EXPECT_NEAR(std::stod(m[1].str()) - st, 0.15, 1e-6) << "the time of the last pass before it";
}

// A stamped tel line taken apart: its pass, its time and its values by id.
struct stamped_tel {
    int64_t pass = -1;
    double st = 0.0;
    std::map<std::string, std::string> values;
};

// A double as a tel line writes it by default (%.17g).
std::string g17(double v) {
    char buf[64];
    fmt_writer w;
    fmt_begin(&w, buf, sizeof buf);
    fmt_g17(&w, v);
    return fmt_end(&w) > 0 ? std::string(buf) : std::string();
}

bool parse_stamped(const std::string &line, stamped_tel *out) {
    static const std::regex head(R"re(\{"t":"tel","kf":0,"ep":-?\d+,"st":([0-9.e+-]+),"pass":(\d+),"v":\{(.*)\}\})re");
    static const std::regex value(R"re("(\d+)":([^,]+))re");
    std::smatch m;
    if (!std::regex_match(line, m, head)) return false;
    out->st = std::stod(m[1].str());
    out->pass = std::stoll(m[2].str());
    out->values.clear();
    const std::string body = m[3].str();
    for (std::sregex_iterator it(body.begin(), body.end(), value), end; it != end; ++it)
        out->values[(*it)[1].str()] = (*it)[2].str();
    return true;
}

// Frame fields are read on every frame and each frame's values reach a reading client as a
// line of their own, with consecutive passes, while the configuration's other fields keep
// their rates; at any frame rate.
TEST_F(Tick, FrameFieldsSendEveryFrameAsItsOwnLineBesideTheOtherRates) {
    XPLMDataRef a = simhost_dataref_add("frame/a", xplmType_Float, 0);
    XPLMDataRef b = simhost_dataref_add("frame/b", xplmType_Double, 0);
    XPLMDataRef arr = simhost_dataref_add("frame/arr", xplmType_FloatArray, 0);
    XPLMDataRef slow = simhost_dataref_add("rate/slow", xplmType_Float, 0);
    XPLMDataRef slower = simhost_dataref_add("rate/slower", xplmType_Float, 0);
    send_config("{\"fields\":[{\"name\":\"frame/a\",\"frame\":1},{\"name\":\"frame/b\",\"type\":4,\"frame\":1},"
                "{\"name\":\"frame/arr[2]\",\"type\":8,\"frame\":1},{\"name\":\"rate/slow\"},"
                "{\"name\":\"rate/slower\",\"hz\":5}],\"stamps\":1}\n");
    tick_until("{\"t\":\"cfgack\"");
    stamped_tel t;
    std::string line = next_line();
    ASSERT_NE(line.find("\"kf\":1"), std::string::npos) << line;
    int k = 0;
    int64_t pass = -1;
    for (double fps : {30.0, 60.0, 144.0}) {
        SCOPED_TRACE("fps " + std::to_string(fps));
        const int64_t slow_before = simhost_dataref_reads(slow), slower_before = simhost_dataref_reads(slower);
        int slow_lines = 0;
        const int frames = static_cast<int>(fps * 2.0);
        double st = -1.0;
        for (int f = 0; f < frames; ++f) {
            ++k;
            simhost_dataref_set_float(a, static_cast<float>(k));
            simhost_dataref_set_double(b, k + 0.5);
            simhost_dataref_set_float_at(arr, 2, static_cast<float>(-k));
            simhost_dataref_set_float(slow, static_cast<float>(k));
            simhost_run_frame(1.0 / fps);
            line = next_line();
            ASSERT_TRUE(parse_stamped(line, &t)) << line;
            if (pass >= 0) {
                EXPECT_EQ(t.pass, pass + 1) << "consecutive passes, one line a frame";
            }
            if (st >= 0.0) {
                EXPECT_NEAR(t.st - st, 1.0 / fps, 1e-6);
            }
            pass = t.pass;
            st = t.st;
            EXPECT_EQ(t.values["0"], std::to_string(k));
            EXPECT_EQ(t.values["1"], std::to_string(k) + ".5");
            EXPECT_EQ(t.values["2"], std::to_string(-k));
            if (t.values.count("3") != 0) {
                ++slow_lines;
                EXPECT_EQ(t.values["3"], std::to_string(k)) << "read in this frame";
            }
        }
        EXPECT_NEAR(simhost_dataref_reads(slow) - slow_before, 40, 1) << "20 Hz over two seconds";
        EXPECT_NEAR(simhost_dataref_reads(slower) - slower_before, 10, 1) << "5 Hz over two seconds";
        EXPECT_NEAR(slow_lines, 40, 1);
    }
    // A configuration without frame fields goes back to 20 passes a second.
    send_config("{\"fields\":[{\"name\":\"frame/a\"}],\"stamps\":1}\n");
    tick_until("{\"t\":\"cfgack\"");
    EXPECT_NE(next_line().find("\"kf\":1"), std::string::npos);
    const int64_t reads_before = simhost_dataref_reads(a);
    simhost_run_frames_at(144.0, 0.5, 2.0, 7);
    EXPECT_NEAR(simhost_dataref_reads(a) - reads_before, 40, 1);
}

// At most 64 frame fields: the 65th is refused, unavailable in the cfgack. A client that
// stops reading while 64 fields change on every frame gets merged lines, the newest values
// last, never a line for every frame it missed.
TEST_F(Tick, SixtyFourFrameFieldsAtMostAndMergedLinesForAClientThatFallsBehind) {
    std::vector<XPLMDataRef> refs;
    std::string config = "{\"fields\":[";
    for (int i = 0; i < 65; ++i) {
        const std::string name = "frame/many/" + std::to_string(i);
        refs.push_back(simhost_dataref_add(name.c_str(), xplmType_Double, 0));
        config += (i ? "," : "") + std::string("{\"name\":\"") + name + "\",\"type\":4,\"frame\":1}";
    }
    send_config(config + "],\"stamps\":1}\n");
    const std::string cfgack = tick_until("{\"t\":\"cfgack\"");
    EXPECT_NE(cfgack.find("{\"id\":63,\"type\":4,\"avail\":1}"), std::string::npos) << cfgack;
    EXPECT_NE(cfgack.find("{\"id\":64,\"type\":4,\"avail\":0}"), std::string::npos) << cfgack;
    ASSERT_NE(next_line().find("\"kf\":1"), std::string::npos);

    // Long values make long lines: the socket's buffers fill within the run.
    const int frames = 8000;
    auto value = [](int frame, int field) { return 1000000.0 + frame + field / 1024.0 + 1.0 / 3.0; };
    for (int f = 1; f <= frames; ++f) {
        for (int i = 0; i < 65; ++i) simhost_dataref_set_double(refs[static_cast<size_t>(i)], value(f, i));
        simhost_run_frame(1.0 / 144.0);
    }
    EXPECT_EQ(simhost_dataref_reads(refs[64]), 0) << "a refused field is never read";
    std::map<std::string, std::string> newest;
    int lines = 0;
    int64_t pass = -1;
    stamped_tel t;
    const std::string last = g17(value(frames, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (newest["0"] != last && std::chrono::steady_clock::now() < deadline) {
        std::string line;
        if (!client_.read_line(&line, test_ms(1000))) continue;
        ASSERT_TRUE(parse_stamped(line, &t)) << line;
        EXPECT_GT(t.pass, pass);
        pass = t.pass;
        for (auto &kv : t.values) newest[kv.first] = kv.second;
        ++lines;
    }
    ASSERT_EQ(newest["0"], last) << "the newest values arrive";
    EXPECT_EQ(newest["63"], g17(value(frames, 63)));
    EXPECT_EQ(newest.count("64"), 0u);
    EXPECT_LT(lines, frames) << "missed frames merge";
}

} // namespace
