// The field table and its sampling pass. Most cases run against a small fake dataref world
// (find, types and a reader that counts calls and fails on demand) so each rule shows on its
// own; the dataref adapters and the read counts run against the stand-in simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "plugin/dataref.h"
#include "simhost.h"
#include "telemetry/fields.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// ---- the fake dataref world ----

struct fake_ref {
    std::string name;
    int32_t types = 0;
    double value = 0.0;
    int fail = 0;      // the reader returns 0 while set
    int64_t reads = 0; // reader calls on this dataref
    int32_t last_type = 0;
    int32_t last_elem = 0;
    std::string text;        // the bytes of a byte-data dataref
    int32_t text_count = INT32_MIN; // the count the text reader reports; INT32_MIN: the bytes copied
    int64_t text_reads = 0;
};

struct fake_world {
    fake_ref refs[40];
    int count = 0;
    std::vector<std::string> looked_up; // every name find was asked for
};

fake_world g_world;

fake_ref *fake_add(const char *name, int32_t types, double value = 0.0) {
    fake_ref *r = &g_world.refs[g_world.count++];
    r->name = name;
    r->types = types;
    r->value = value;
    return r;
}

XPLMDataRef fake_find(const char *name) {
    g_world.looked_up.emplace_back(name);
    for (int i = 0; i < g_world.count; ++i) {
        if (g_world.refs[i].name == name) return &g_world.refs[i];
    }
    return nullptr;
}

int32_t fake_types(XPLMDataRef handle) { return static_cast<fake_ref *>(handle)->types; }

int32_t fake_read(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out) {
    fake_ref *r = static_cast<fake_ref *>(handle);
    r->reads++;
    r->last_type = type;
    r->last_elem = elem_index;
    if (r->fail) return 0;
    *out = r->value;
    return 1;
}

// Copies the text like the simulator: bytes from the start, at most cap - 1, no NUL added.
int32_t fake_read_text(XPLMDataRef handle, char *out, int32_t cap) {
    fake_ref *r = static_cast<fake_ref *>(handle);
    r->text_reads++;
    const int32_t n = std::min<int32_t>(cap - 1, static_cast<int32_t>(r->text.size()));
    std::memcpy(out, r->text.data(), static_cast<size_t>(n));
    return r->text_count != INT32_MIN ? r->text_count : n;
}

int32_t never_read(XPLMDataRef, int32_t, int32_t, double *) {
    ADD_FAILURE() << "the reader must not be called";
    return 0;
}

// Value reports and peak reports of one pass, split by kind.
struct pass_out {
    std::vector<tel_sample> all;
    int has_value(int32_t id) const { return find(id) != nullptr; }
    int has_peak(int32_t id) const { return find(id + PEAK_ID_OFFSET) != nullptr; }
    double value(int32_t id) const { return find(id)->value; }
    double peak(int32_t id) const { return find(id + PEAK_ID_OFFSET)->value; }
    const tel_sample *find(int32_t id) const {
        for (const tel_sample &s : all) {
            if (s.id == id) return &s;
        }
        return nullptr;
    }
};

pass_out run_pass(int32_t keyframe, int32_t cap = 640, value_reader reader = fake_read) {
    tel_sample out[640];
    int32_t n = fields_sample(reader, keyframe, out, cap);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, cap);
    pass_out p;
    p.all.assign(out, out + n);
    return p;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class FieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_world.count = 0;
        for (fake_ref &r : g_world.refs) r = fake_ref{};
        g_world.looked_up.clear();
        fields_clear();
        fields_set_text_reader(nullptr);
    }
    // One field on its own fake dataref, looked up and available.
    fake_ref *one_field(const char *name, int32_t type, double hz, double eps, int32_t peak) {
        fake_ref *r = fake_add(name, type);
        const int32_t id = fields_add(name, type, hz, eps, peak, FIELDS_BASE_RATE_HZ);
        EXPECT_EQ(id, fields_count() - 1);
        fields_resolve(fake_find, fake_types);
        return r;
    }
};

// ---- the table ----

TEST_F(FieldsTest, RateDivisorDecidesWhichPassesAreDue) {
    // A negative threshold emits every due read, so the passes that emit are the due ones.
    struct row {
        double hz;
        int64_t divisor;
    } rows[] = {{20, 1},    {14, 1},   {10, 2},    {8, 3},   {5, 4},     {3, 7},
                {1, 20},    {0.5, 40}, {0, 1},     {-5, 1},  {NaN, 1},   {Inf, 1},
                {1e-9, 1},  {1e-8, 2000000000},
                // The quotient plus one half must stay below 2^31 to be taken.
                {20.0 / 2147483647.0, 2147483647}, {20.0 / 2147483648.0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "hz " << r.hz);
        SetUp();
        one_field("sim/x", xplmType_Double, r.hz, -1.0, 0);
        std::vector<int64_t> emitted;
        for (int64_t pass = 0; pass < 81; ++pass) {
            if (run_pass(0).has_value(0)) emitted.push_back(pass);
        }
        std::vector<int64_t> expected;
        for (int64_t pass = 0; pass < 81; pass += r.divisor) expected.push_back(pass);
        EXPECT_EQ(emitted, expected);
        // A plain field costs one read per due pass and none otherwise.
        EXPECT_EQ(g_world.refs[0].reads, static_cast<int64_t>(expected.size()));
    }
}

TEST_F(FieldsTest, TypeReconciliation) {
    struct row {
        int32_t requested;
        int32_t offered;
        int32_t resolved;
    } rows[] = {
        {32, 2, 32},                  // data bytes keep the request
        {2, 0, 2},                    // no information keeps the request
        {2, 2 | 4, 2},                // offered as requested
        {1, 1 | 2 | 4 | 8 | 16, 1},   //
        {8, 16, 16},                  // array swaps before any scalar
        {8, 2 | 4 | 16, 16},          //
        {16, 2 | 8, 8},               //
        {16, 4 | 8, 8},               //
        {2, 4 | 8, 4},                // best offered scalar: double, float, int
        {4, 1 | 2, 2},                //
        {4, 1, 1},                    //
        {2, 1 | 4, 4},                //
        {1, 8, 8},                    // then float array, int array
        {1, 8 | 16, 8},               //
        {2, 16, 16},                  //
        {8, 1, 1},                    // an array request falls to a scalar when no array
        {3, 2, 3},                    // unreadable codes stay when they share a bit
        {5, 1, 5},                    //
        {5, 2 | 8, 2},                // and are replaced when they do not
        {0, 2, 2},                    // nonsense request, best offered type
        {2, 32, 32},                  // only data bytes on offer: read as text
        {16, 32 | 64, 32},            //
        {2, 64, 2},                   // nothing known on offer
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "requested " << r.requested << " offered " << r.offered);
        SetUp();
        fake_add("sim/x", r.offered);
        ASSERT_EQ(fields_add("sim/x", r.requested, 20, 0, 0, FIELDS_BASE_RATE_HZ), 0);
        EXPECT_EQ(fields_type(0), r.requested) << "the requested type stands until a lookup";
        fields_resolve(fake_find, fake_types);
        EXPECT_EQ(fields_type(0), r.resolved);
        EXPECT_EQ(fields_avail(0), 1);
    }
}

TEST_F(FieldsTest, LookupStartsFromTheReconciledTypeAndKeepsItWhenNotFound) {
    fake_ref *r = fake_add("sim/x", xplmType_Double);
    fake_add("sim/arr", xplmType_IntArray);
    ASSERT_EQ(fields_add("sim/x", xplmType_Int, 20, 0, 0, FIELDS_BASE_RATE_HZ), 0);
    ASSERT_EQ(fields_add("sim/arr", xplmType_FloatArray, 20, 0, 0, FIELDS_BASE_RATE_HZ), 1);
    ASSERT_EQ(fields_add("sim/missing", xplmType_Float, 20, 0, 0, FIELDS_BASE_RATE_HZ), 2);
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(fields_type(0), xplmType_Double);
    EXPECT_EQ(fields_type(1), xplmType_IntArray);
    EXPECT_EQ(fields_avail(2), 0);
    EXPECT_EQ(fields_type(2), xplmType_Float);

    // The next aircraft offers the original requests too; the reconciled types stay.
    r->types = xplmType_Int | xplmType_Double;
    g_world.refs[1].types = xplmType_FloatArray | xplmType_IntArray;
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(fields_type(0), xplmType_Double);
    EXPECT_EQ(fields_type(1), xplmType_IntArray);

    // A dataref that disappears keeps its type and comes back when found again.
    r->name = "sim/gone";
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(fields_avail(0), 0);
    EXPECT_EQ(fields_type(0), xplmType_Double);
    double v = 0;
    EXPECT_EQ(fields_read_one(0, never_read, &v), 0);
    r->name = "sim/x";
    fields_add("sim/missing", 2, 20, 0, 0, FIELDS_BASE_RATE_HZ); // ids keep counting
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(fields_avail(0), 1);
    EXPECT_EQ(fields_count(), 4);
}

TEST_F(FieldsTest, ElementSuffixAndNameCapacity) {
    const std::string long_name(300, 'a');
    struct row {
        std::string requested;
        std::string stored;
        int32_t elem;
    } rows[] = {
        {"N", "N", -1},
        {"N[3]", "N", 3},
        {"N[2][5]", "N[2]", 5},
        {"N[]", "N", 0},
        {"N[x]", "N", 0},
        {"N[ 7]", "N", 7},
        {"N[-2]", "N", -2},
        {"N[+4]", "N", 4},
        {"N[3] ", "N[3] ", -1},
        {"N]", "N]", -1},
        {"N[3", "N[3", -1},
        {"[4]", "", 4},
        {"", "", -1},
        {long_name, long_name.substr(0, 255), -1},
        {long_name + "[6]", long_name.substr(0, 255), 6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("name \"" + r.requested + "\"");
        SetUp();
        // Every name is found, so the lookup shows the stored name and a read the index.
        fake_add(r.stored.c_str(), xplmType_FloatArray, 1.5);
        ASSERT_EQ(fields_add(r.requested.c_str(), xplmType_FloatArray, 20, 0, 0, FIELDS_BASE_RATE_HZ), 0);
        fields_resolve(fake_find, fake_types);
        ASSERT_EQ(g_world.looked_up.size(), 1u);
        EXPECT_EQ(g_world.looked_up[0], r.stored);
        double v = 0;
        ASSERT_EQ(fields_read_one(0, fake_read, &v), 1);
        EXPECT_EQ(g_world.refs[0].last_elem, r.elem);
        EXPECT_EQ(g_world.refs[0].last_type, xplmType_FloatArray);
        EXPECT_EQ(v, 1.5);
    }
}

TEST_F(FieldsTest, CapacityAndReuseAfterClear) {
    fake_add("sim/x", xplmType_Double, 7.0);
    for (int32_t i = 0; i < FIELDS_MAX; ++i) {
        ASSERT_EQ(fields_add("sim/x", xplmType_Double, 20, 0, 1, FIELDS_BASE_RATE_HZ), i);
    }
    EXPECT_EQ(fields_add("sim/y", xplmType_Int, 20, 0, 0, FIELDS_BASE_RATE_HZ), -1);
    EXPECT_EQ(fields_count(), FIELDS_MAX);
    EXPECT_EQ(fields_type(FIELDS_MAX - 1), xplmType_Double);
    fields_resolve(fake_find, fake_types);
    // A full table of peak fields yields at most two records per field.
    pass_out p = run_pass(1);
    ASSERT_EQ(p.all.size(), 2u * FIELDS_MAX);
    EXPECT_EQ(p.all[2 * 255].id, 255);
    EXPECT_EQ(p.all[2 * 255 + 1].id, 255 + PEAK_ID_OFFSET);

    // Entries are reused after a clear: every member starts over, nothing of the old
    // field (lookup, last value, held peak, counter) carries into the new one.
    run_pass(0); // tick 2, last value 7 emitted, peak 7 held
    fields_clear();
    EXPECT_EQ(fields_count(), 0);
    ASSERT_EQ(fields_add("sim/x", xplmType_Double, 10, 0, 0, FIELDS_BASE_RATE_HZ), 0);
    EXPECT_EQ(fields_avail(0), 0) << "a new field is unavailable until looked up";
    EXPECT_EQ(run_pass(0).all.size(), 0u);
    fields_clear();
    ASSERT_EQ(fields_add("sim/x", xplmType_Double, 10, 0, 0, FIELDS_BASE_RATE_HZ), 0);
    fields_resolve(fake_find, fake_types);
    pass_out first = run_pass(0);
    ASSERT_EQ(first.all.size(), 1u) << "due on its first pass, nothing emitted before, no peak";
    EXPECT_EQ(first.value(0), 7.0);
    EXPECT_EQ(run_pass(0).all.size(), 0u) << "divisor 2: the second pass is not due";
}

TEST_F(FieldsTest, OutOfRangeIdsGiveZero) {
    double v = 42.0;
    EXPECT_EQ(fields_type(0), 0);
    EXPECT_EQ(fields_avail(0), 0);
    EXPECT_EQ(fields_read_one(0, never_read, &v), 0);
    one_field("sim/x", xplmType_Float, 20, 0, 0);
    EXPECT_EQ(fields_type(-1), 0);
    EXPECT_EQ(fields_type(1), 0);
    EXPECT_EQ(fields_avail(-1), 0);
    EXPECT_EQ(fields_avail(1), 0);
    EXPECT_EQ(fields_read_one(-1, never_read, &v), 0);
    EXPECT_EQ(fields_read_one(1, never_read, &v), 0);
    EXPECT_EQ(fields_read_one(INT32_MIN, never_read, &v), 0);
    EXPECT_EQ(v, 42.0);
    // In range, the reader's answer is passed through, and a failed read leaves out alone.
    g_world.refs[0].value = 3.25;
    EXPECT_EQ(fields_read_one(0, fake_read, &v), 1);
    EXPECT_EQ(v, 3.25);
    g_world.refs[0].fail = 1;
    v = 42.0;
    EXPECT_EQ(fields_read_one(0, fake_read, &v), 0);
    EXPECT_EQ(v, 42.0);
}

// ---- the sampling pass ----

TEST_F(FieldsTest, Deadband) {
    struct step {
        double value;
        int keyframe;
        int emitted;
    };
    struct row {
        const char *what;
        double eps;
        std::vector<step> steps;
    } rows[] = {
        {"half-unit threshold", 0.5, {{10.0, 0, 1}, {10.5, 0, 0}, {10.6, 0, 1}}},
        {"drift adds up against the last emitted value",
         0.5,
         {{10.0, 0, 1}, {10.25, 0, 0}, {10.5, 0, 0}, {10.75, 0, 1}, {11.0, 0, 0}, {11.3, 0, 1}}},
        {"zero threshold: unchanged is never re-sent outside keyframes",
         0.0,
         {{5, 0, 1}, {5, 0, 0}, {5, 0, 0}, {5, 1, 1}, {5, 0, 0}, {5.0000001, 0, 1}}},
        {"negative threshold: every due read", -1.0, {{5, 0, 1}, {5, 0, 1}, {5, 0, 1}}},
        {"turning NaN and coming back pass a huge threshold; NaN to NaN does not",
         1e300,
         {{5, 0, 1}, {NaN, 0, 1}, {NaN, 0, 0}, {5, 0, 1}, {6, 0, 0}}},
        {"a NaN last value never blocks the next number",
         0.0,
         {{NaN, 0, 1}, {1, 0, 1}, {NaN, 0, 1}, {NaN, 1, 1}, {NaN, 0, 0}, {3, 0, 1}}},
        {"NaN threshold: between numbers only the first value and keyframes, to and from NaN always",
         NaN,
         {{1, 0, 1}, {2, 0, 0}, {100, 0, 0}, {100, 1, 1}, {-100, 0, 0}, {NaN, 0, 1}, {-100, 0, 1}}},
        {"infinities of the same sign never differ enough",
         -1.0,
         {{Inf, 0, 1}, {Inf, 0, 0}, {-Inf, 0, 1}, {0, 0, 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        fake_ref *ref = one_field("sim/x", xplmType_Double, 20, r.eps, 0);
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            ref->value = r.steps[i].value;
            pass_out p = run_pass(r.steps[i].keyframe);
            ASSERT_EQ(p.all.size(), static_cast<size_t>(r.steps[i].emitted));
            if (r.steps[i].emitted) {
                EXPECT_EQ(p.all[0].id, 0);
                EXPECT_TRUE(same_double(p.all[0].value, r.steps[i].value));
            }
        }
    }
}

TEST_F(FieldsTest, PeakModes) {
    // Each window is read over divisor passes, the last one due; the window before it is
    // the single first pass, which reports its own value as the peak.
    struct row {
        int32_t mode;
        std::vector<double> window;
        double peak;
    } rows[] = {
        {1, {3, 7, 5}, 7},     {2, {3, 7, 5}, 3},       {3, {-8, 7}, -8},       {3, {5, -5}, 5},
        {3, {-5, 5}, -5},      {3, {2, -9, 4}, -9},     {4, {3, 7, 5}, 3},      {-1, {3, 7, 5}, 3},
        {1, {3, NaN, 5}, 5},   {1, {NaN, 7, 5}, NaN},   {2, {4, 4, 9}, 4},      {1, {-Inf, -1}, -1},
        // Equal is not greater: the zero seen first stays, sign and all.
        {1, {-0.0, 0.0}, -0.0}, {2, {0.0, -0.0}, 0.0},  {3, {-0.0, 0.0}, -0.0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " window of " << r.window.size());
        SetUp();
        const double hz = FIELDS_BASE_RATE_HZ / static_cast<double>(r.window.size());
        fake_ref *ref = one_field("sim/x", xplmType_Double, hz, -1.0, r.mode);
        ref->value = 100;
        pass_out first = run_pass(0);
        ASSERT_EQ(first.all.size(), 2u);
        EXPECT_EQ(first.all[0].id, 0);
        EXPECT_EQ(first.all[1].id, PEAK_ID_OFFSET);
        EXPECT_EQ(first.all[1].value, 100.0);
        for (size_t i = 0; i < r.window.size(); ++i) {
            ref->value = r.window[i];
            pass_out p = run_pass(0);
            if (i + 1 < r.window.size()) {
                EXPECT_EQ(p.all.size(), 0u) << "nothing is reported between due passes";
                continue;
            }
            ASSERT_EQ(p.all.size(), 2u);
            EXPECT_EQ(p.all[0].id, 0) << "the value comes before the peak";
            EXPECT_TRUE(same_double(p.all[0].value, r.window.back()));
            EXPECT_EQ(p.all[1].id, PEAK_ID_OFFSET);
            EXPECT_TRUE(same_double(p.all[1].value, r.peak)) << p.all[1].value;
        }
        EXPECT_EQ(ref->reads, static_cast<int64_t>(1 + r.window.size())) << "read on every pass";
    }
}

TEST_F(FieldsTest, PeakIsReportedOnDuePassesEvenWhenTheValueIsNot) {
    // A wide deadband holds the value back; the window's peak still goes out when due.
    fake_ref *ref = one_field("sim/x", xplmType_Double, 10, 1000.0, 1);
    ref->value = 1;
    EXPECT_EQ(run_pass(0).all.size(), 2u);
    ref->value = 50;
    EXPECT_EQ(run_pass(0).all.size(), 0u);
    ref->value = 2;
    pass_out p = run_pass(0);
    ASSERT_EQ(p.all.size(), 1u);
    EXPECT_EQ(p.all[0].id, PEAK_ID_OFFSET);
    EXPECT_EQ(p.all[0].value, 50.0);
}

TEST_F(FieldsTest, FailedDueReadCarriesExtremesToTheNextReport) {
    fake_ref *ref = one_field("sim/x", xplmType_Double, 10, 0.0, 1); // divisor 2
    const struct {
        double value;
        int fail;
        size_t records;
    } passes[] = {
        {1, 0, 2}, // due: value 1, peak 1
        {9, 0, 0}, // tracked
        {0, 1, 0}, // due, read fails: nothing, the window stays open
        {4, 0, 0}, // tracked, not due: the missed value is not made up here
        {2, 0, 2}, // due: value 2, peak 9 from the earlier window
        {3, 0, 0},
        {3, 1, 0}, // due, fails again
        {3, 1, 0},
        {3, 0, 2}, // due: value 3, peak 3 (failed reads add nothing to the window)
    };
    std::vector<tel_sample> reports;
    for (const auto &pass : passes) {
        ref->value = pass.value;
        ref->fail = pass.fail;
        pass_out p = run_pass(0);
        EXPECT_EQ(p.all.size(), pass.records);
        reports.insert(reports.end(), p.all.begin(), p.all.end());
    }
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[2].id, 0);
    EXPECT_EQ(reports[2].value, 2.0);
    EXPECT_EQ(reports[3].id, PEAK_ID_OFFSET);
    EXPECT_EQ(reports[3].value, 9.0);
    EXPECT_EQ(reports[4].value, 3.0);
    EXPECT_EQ(reports[5].id, PEAK_ID_OFFSET);
    EXPECT_EQ(reports[5].value, 3.0);
}

TEST_F(FieldsTest, KeyframeEmitsEveryReadableField) {
    fake_ref *plain = fake_add("sim/plain", xplmType_Double, 1.0);
    fake_ref *peak = fake_add("sim/peak", xplmType_Float, 2.0);
    fake_ref *bytes = fake_add("sim/bytes", xplmType_Data);
    fake_ref *failing = fake_add("sim/failing", xplmType_Int, 4.0);
    failing->fail = 1;
    ASSERT_EQ(fields_add("sim/plain", 4, 1, 1e9, 0, FIELDS_BASE_RATE_HZ), 0);
    ASSERT_EQ(fields_add("sim/peak", 2, 1, 1e9, 3, FIELDS_BASE_RATE_HZ), 1);
    ASSERT_EQ(fields_add("sim/missing", 2, 20, 0, 1, FIELDS_BASE_RATE_HZ), 2);
    ASSERT_EQ(fields_add("sim/bytes", 32, 20, 0, 0, FIELDS_BASE_RATE_HZ), 3);
    ASSERT_EQ(fields_add("sim/failing", 1, 20, 0, 1, FIELDS_BASE_RATE_HZ), 4);
    fields_resolve(fake_find, fake_types);

    // The pass right after a configuration: values in table order, each peak beside its
    // value and equal to it; the missing and unreadable fields give nothing.
    // Like the real adapter, data bytes give no value.
    auto bytes_reader = [](XPLMDataRef h, int32_t type, int32_t elem, double *out) -> int32_t {
        const int32_t ok = fake_read(h, type, elem, out);
        return type == xplmType_Data ? 0 : ok;
    };
    pass_out first = run_pass(1, 640, bytes_reader);
    ASSERT_EQ(first.all.size(), 3u);
    EXPECT_EQ(first.all[0].id, 0);
    EXPECT_EQ(first.all[0].value, 1.0);
    EXPECT_EQ(first.all[1].id, 1);
    EXPECT_EQ(first.all[1].value, 2.0);
    EXPECT_EQ(first.all[2].id, 1 + PEAK_ID_OFFSET);
    EXPECT_EQ(first.all[2].value, 2.0);
    EXPECT_EQ(bytes->reads, 0); // data bytes go through the text reader, none set here
    EXPECT_EQ(failing->reads, 1);

    // Mid-schedule keyframes ignore rate and deadband, and do not shift the schedule.
    for (int pass = 1; pass < 20; ++pass) {
        pass_out p = run_pass(pass == 7, 640, bytes_reader);
        if (pass == 7) {
            EXPECT_TRUE(p.has_value(0));
            EXPECT_EQ(p.value(0), 1.0) << "unchanged, sent anyway";
            EXPECT_TRUE(p.has_value(1));
            EXPECT_TRUE(p.has_peak(1));
        } else {
            EXPECT_FALSE(p.has_value(0)) << "pass " << pass;
            EXPECT_FALSE(p.has_peak(1)) << "pass " << pass;
        }
        EXPECT_FALSE(p.has_value(2) || p.has_peak(2) || p.has_value(3) || p.has_value(4) || p.has_peak(4));
    }
    EXPECT_EQ(plain->reads, 2) << "read on the first pass and the keyframe only";
    EXPECT_EQ(peak->reads, 20);
    plain->value = 1e10;
    pass_out due = run_pass(0, 640, bytes_reader); // pass 20: due again, beyond the deadband
    EXPECT_TRUE(due.has_value(0));
    EXPECT_TRUE(due.has_peak(1));
}

TEST_F(FieldsTest, UnavailableFieldKeepsItsScheduleAndResumesOnIt) {
    ASSERT_EQ(fields_add("sim/later", xplmType_Double, 5, -1.0, 1, FIELDS_BASE_RATE_HZ), 0); // divisor 4
    fields_resolve(fake_find, fake_types);
    ASSERT_EQ(fields_avail(0), 0);
    EXPECT_EQ(run_pass(1, 640, never_read).all.size(), 0u) << "not even on a keyframe";
    EXPECT_EQ(run_pass(0, 640, never_read).all.size(), 0u);
    EXPECT_EQ(run_pass(1, 640, never_read).all.size(), 0u);
    // Found before pass 3: the counter ran on, so pass 3 is not due and pass 4 is.
    fake_ref *ref = fake_add("sim/later", xplmType_Double, 6.0);
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(run_pass(0).all.size(), 0u);
    EXPECT_EQ(ref->reads, 1) << "peak-tracked: read although not due";
    pass_out p = run_pass(0);
    ASSERT_EQ(p.all.size(), 2u);
    EXPECT_EQ(p.value(0), 6.0);
    EXPECT_EQ(p.peak(0), 6.0);
}

TEST_F(FieldsTest, FullOutputDropsRecordsButKeepsTheirState) {
    fake_ref *a = fake_add("sim/a", xplmType_Double, 10.0);
    fake_ref *b = fake_add("sim/b", xplmType_Double, 20.0);
    ASSERT_EQ(fields_add("sim/a", 4, 10, 0, 1, FIELDS_BASE_RATE_HZ), 0); // divisor 2
    ASSERT_EQ(fields_add("sim/b", 4, 20, 0, 0, FIELDS_BASE_RATE_HZ), 1);
    fields_resolve(fake_find, fake_types);

    // Room for one: the peak field's value only; its peak is cleared all the same, and the
    // second field's value, not written, is not taken as sent.
    pass_out p = run_pass(1, 1);
    ASSERT_EQ(p.all.size(), 1u);
    EXPECT_EQ(p.all[0].id, 0);
    EXPECT_EQ(p.all[0].value, 10.0);

    a->value = 3;
    b->value = 20; // unchanged, but never emitted, so it goes out now
    p = run_pass(0);
    ASSERT_EQ(p.all.size(), 1u);
    EXPECT_EQ(p.all[0].id, 1);
    a->value = 4;
    p = run_pass(0);
    ASSERT_EQ(p.all.size(), 2u);
    EXPECT_EQ(p.value(0), 4.0);
    EXPECT_EQ(p.peak(0), 4.0) << "the dropped window's 10 must not come back";

    // No room at all on a due pass: the held 50 is cleared, the 1 not taken as sent.
    a->value = 50;
    EXPECT_EQ(run_pass(0).all.size(), 0u);
    a->value = 1;
    EXPECT_EQ(run_pass(0, 0).all.size(), 0u);
    EXPECT_EQ(run_pass(0).all.size(), 0u);
    a->value = 4;
    p = run_pass(0);
    ASSERT_EQ(p.all.size(), 1u) << "4 equals the last value sent";
    EXPECT_EQ(p.peak(0), 4.0);
}


// ---- through the stand-in simulator ----

class FieldsSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        simhost_reset();
        fields_clear();
        fields_set_text_reader(dr_read_bytes);
    }
    // The adapters never hand the simulator a handle it did not give out.
    void TearDown() override { EXPECT_EQ(simhost_misuse_count(), 0) << simhost_misuse_log(); }
};

TEST_F(FieldsSimTest, LookupAndTypeQuery) {
    XPLMDataRef h = simhost_dataref_add("sim/cockpit/x", xplmType_Float | xplmType_Double, 0);
    EXPECT_EQ(dr_find("sim/cockpit/x"), h);
    EXPECT_EQ(dr_find("sim/cockpit/y"), nullptr);
    EXPECT_EQ(dr_types(h), xplmType_Float | xplmType_Double);
    EXPECT_EQ(dr_types(nullptr), 0);
}

TEST_F(FieldsSimTest, TextReadsKeepWithinTheBufferWhateverCountTheSimulatorReports) {
    XPLMDataRef t = simhost_dataref_add("t/text", xplmType_Data, 0);
    const std::string long_text(200, 'a');
    simhost_dataref_set_bytes(t, long_text.data(), static_cast<int>(long_text.size()));
    struct Case {
        int forced; // -2: the simulator's own count
        int32_t cap;
        size_t want;
    } cases[] = {{-2, 128, 127}, {-2, 512, 200}, {-1, 512, 0}, {600, 512, 511}, {600, 128, 127}};
    for (const Case &c : cases) {
        simhost_dataref_force_byte_count(t, c.forced);
        std::vector<char> out(static_cast<size_t>(c.cap) + 1, '#');
        dr_read_text("t/text", out.data(), c.cap);
        EXPECT_EQ(std::strlen(out.data()), c.want) << c.forced << " " << c.cap;
        EXPECT_EQ(out[static_cast<size_t>(c.cap)], '#') << "nothing past the buffer";
    }
    char none[8] = "x";
    dr_read_text("t/missing", none, sizeof none);
    EXPECT_STREQ(none, "") << "a dataref the simulator lacks reads as empty text";
}

TEST_F(FieldsSimTest, ReadEveryTypeCode) {
    XPLMDataRef i = simhost_dataref_add("t/int", xplmType_Int, 0);
    XPLMDataRef f = simhost_dataref_add("t/float", xplmType_Float, 0);
    XPLMDataRef d = simhost_dataref_add("t/double", xplmType_Double, 0);
    XPLMDataRef fa = simhost_dataref_add("t/floats", xplmType_FloatArray, 0);
    XPLMDataRef ia = simhost_dataref_add("t/ints", xplmType_IntArray, 0);
    XPLMDataRef b = simhost_dataref_add("t/bytes", xplmType_Data, 0);
    XPLMDataRef all = simhost_dataref_add("t/all", 1 | 2 | 4 | 8 | 16 | 32, 0);
    simhost_dataref_set_int(i, -42);
    simhost_dataref_set_float(f, 0.1f);
    simhost_dataref_set_double(d, 0.1);
    const float floats[8] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.25f};
    simhost_dataref_set_floats(fa, floats, 8);
    const int ints[3] = {7, -8, 9};
    simhost_dataref_set_ints(ia, ints, 3);
    simhost_dataref_set_bytes(b, "abc", 3);
    simhost_dataref_set_int(all, 5);

    struct row {
        const char *what;
        XPLMDataRef handle;
        int32_t type;
        int32_t elem;
        int32_t result;
        double value; // what out holds afterwards; it starts at 99
    } rows[] = {
        {"int", i, 1, -1, 1, -42.0},
        {"float widened exactly", f, 2, -1, 1, 0.10000000149011612},
        {"double", d, 4, -1, 1, 0.1},
        {"float array element", fa, 8, 7, 1, 8.25},
        {"negative element reads the first", fa, 8, -1, 1, 1.5},
        {"any negative element reads the first", fa, 8, -2, 1, 1.5},
        {"element past the end reads 0.0 and counts", fa, 8, 10, 1, 0.0},
        {"int array element", ia, 16, 1, 1, -8.0},
        {"int element past the end", ia, 16, 3, 1, 0.0},
        {"data bytes give no value", b, 32, -1, 0, 99.0},
        {"no type", all, 0, -1, 0, 99.0},
        {"3 is not a type", all, 3, -1, 0, 99.0},
        {"64 is not a type", all, 64, -1, 0, 99.0},
        {"-1 is not a type", all, -1, -1, 0, 99.0},
        {"null handle", nullptr, 2, -1, 0, 99.0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int64_t reads_before = r.handle != nullptr ? simhost_dataref_reads(r.handle) : 0;
        double out = 99.0;
        EXPECT_EQ(dr_read(r.handle, r.type, r.elem, &out), r.result);
        EXPECT_TRUE(same_double(out, r.value)) << out;
        // One simulator call per readable type, none for anything else.
        if (r.handle != nullptr) {
            EXPECT_EQ(simhost_dataref_reads(r.handle) - reads_before, r.result);
        }
    }
    double out = 0;
    ASSERT_EQ(dr_read(f, 2, -1, &out), 1);
    EXPECT_EQ(out, static_cast<double>(0.1f));
    EXPECT_NE(out, 0.1);
}

TEST_F(FieldsSimTest, TableReadsReconciledTypesAndElements) {
    XPLMDataRef arr = simhost_dataref_add("sim/arr", xplmType_FloatArray, 0);
    XPLMDataRef f = simhost_dataref_add("sim/f", xplmType_Float, 0);
    XPLMDataRef bytes = simhost_dataref_add("sim/bytes", xplmType_Data, 0);
    const float values[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    simhost_dataref_set_floats(arr, values, 4);
    simhost_dataref_set_float(f, 0.1f);
    simhost_dataref_set_bytes(bytes, "x", 1);

    ASSERT_EQ(fields_add("sim/arr", xplmType_Int, 20, 0, 0, FIELDS_BASE_RATE_HZ), 0); // no suffix
    ASSERT_EQ(fields_add("sim/arr[2]", xplmType_IntArray, 20, 0, 0, FIELDS_BASE_RATE_HZ), 1);
    ASSERT_EQ(fields_add("sim/arr[-2]", xplmType_FloatArray, 20, 0, 0, FIELDS_BASE_RATE_HZ), 2);
    ASSERT_EQ(fields_add("sim/f", 3, 20, 0, 0, FIELDS_BASE_RATE_HZ), 3);
    ASSERT_EQ(fields_add("sim/bytes", 32, 20, 0, 0, FIELDS_BASE_RATE_HZ), 4);
    ASSERT_EQ(fields_add("sim/f", xplmType_Float, 20, 0, 0, FIELDS_BASE_RATE_HZ), 5);
    ASSERT_EQ(fields_add("sim/none", xplmType_Float, 20, 0, 0, FIELDS_BASE_RATE_HZ), 6);
    fields_resolve(dr_find, dr_types);
    const int32_t types[] = {8, 8, 8, 3, 32, 2, 2};
    const int32_t avail[] = {1, 1, 1, 1, 1, 1, 0};
    for (int32_t id = 0; id < 7; ++id) {
        EXPECT_EQ(fields_type(id), types[id]) << "id " << id;
        EXPECT_EQ(fields_avail(id), avail[id]) << "id " << id;
    }

    pass_out p = run_pass(1, 640, dr_read);
    ASSERT_EQ(p.all.size(), 5u) << "the 3 field is available but never read";
    EXPECT_EQ(p.value(0), 0.25);
    EXPECT_EQ(p.value(1), 0.75);
    EXPECT_EQ(p.value(2), 0.25);
    EXPECT_EQ(p.value(5), static_cast<double>(0.1f));
    // The bytes go through the text reader, once.
    ASSERT_TRUE(p.has_value(4 + TEXT_ID_OFFSET));
    EXPECT_STREQ(fields_text(static_cast<int32_t>(p.value(4 + TEXT_ID_OFFSET))), "x");
    EXPECT_EQ(simhost_dataref_reads(bytes), 1);

    // Arrays tell their element count; scalars, texts and missing datarefs do not.
    const int32_t sizes[] = {4, 4, 4, -1, -1, -1, -1};
    for (int32_t id = 0; id < 7; ++id) EXPECT_EQ(fields_array_size(id, dr_array_size), sizes[id]) << id;
    EXPECT_EQ(fields_array_size(7, dr_array_size), -1);

    double out = 0;
    EXPECT_EQ(fields_read_one(1, dr_read, &out), 1);
    EXPECT_EQ(out, 0.75);
    EXPECT_EQ(fields_read_one(4, dr_read, &out), 0);
    EXPECT_EQ(fields_read_one(6, dr_read, &out), 0);
}

TEST_F(FieldsSimTest, PeakFieldIsReadEveryPassPlainFieldOncePerDivisor) {
    XPLMDataRef plain = simhost_dataref_add("sim/plain", xplmType_Double, 0);
    XPLMDataRef peak = simhost_dataref_add("sim/peak", xplmType_Double, 0);
    ASSERT_EQ(fields_add("sim/plain", 4, 1, 0, 0, FIELDS_BASE_RATE_HZ), 0); // divisor 20
    ASSERT_EQ(fields_add("sim/peak", 4, 1, 0, 1, FIELDS_BASE_RATE_HZ), 1);
    fields_resolve(dr_find, dr_types);
    EXPECT_EQ(simhost_dataref_reads(plain), 0) << "lookups do not read";

    for (int pass = 0; pass < 40; ++pass) {
        const double v = pass == 13 ? 500.0 : pass;
        simhost_dataref_set_double(plain, v);
        simhost_dataref_set_double(peak, v);
        pass_out p = run_pass(0, 640, dr_read);
        if (pass == 20) {
            EXPECT_EQ(p.value(0), 20.0);
            EXPECT_EQ(p.peak(1), 500.0) << "the spike between reports is caught";
        } else if (pass % 20 != 0) {
            EXPECT_EQ(p.all.size(), 0u);
        }
    }
    EXPECT_EQ(simhost_dataref_reads(plain), 2);
    EXPECT_EQ(simhost_dataref_reads(peak), 40);
    pass_out p = run_pass(0, 640, dr_read); // pass 40 closes the window of passes 21 to 40
    EXPECT_EQ(p.peak(1), 39.0);
}

// The simulator's reader, called through a function the pass does not recognise: every field
// is read on its own, as the pass did before it learnt to read array groups.
int32_t one_by_one(XPLMDataRef h, int32_t type, int32_t elem, double *out) { return dr_read(h, type, elem, out); }

struct field_def {
    const char *name;
    int32_t type;
    double hz;
    double eps;
    int32_t peak;
};

// The records of 30 passes over the given fields read through reader, after set_values(pass)
// moves the simulator's values; pass 17 is a keyframe and cap_of(pass) is each pass's room.
std::vector<std::vector<tel_sample>> run_passes(const std::vector<field_def> &defs,
                                                const std::function<void(int)> &set_values, value_reader reader,
                                                const std::function<int32_t(int)> &cap_of = [](int) { return 640; }) {
    fields_clear();
    for (const field_def &d : defs) fields_add(d.name, d.type, d.hz, d.eps, d.peak, FIELDS_BASE_RATE_HZ);
    fields_resolve(dr_find, dr_types);
    std::vector<std::vector<tel_sample>> passes;
    for (int pass = 0; pass < 30; ++pass) {
        set_values(pass);
        passes.push_back(run_pass(pass == 17 ? 1 : 0, cap_of(pass), reader).all);
    }
    return passes;
}

void expect_same_passes(const std::vector<std::vector<tel_sample>> &got,
                        const std::vector<std::vector<tel_sample>> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(got[p].size(), want[p].size()) << "pass " << p;
        for (size_t i = 0; i < want[p].size(); ++i) {
            EXPECT_EQ(got[p][i].id, want[p][i].id) << "pass " << p;
            EXPECT_TRUE(same_double(got[p][i].value, want[p][i].value)) << "pass " << p << " id " << want[p][i].id;
        }
    }
}

// Several elements of one array dataref are read with one call per pass and give exactly the
// records that reading them one by one gives: rates, peaks, keyframes, elements past the end,
// a negative element, an int array, an element too far away to share the buffer.
TEST_F(FieldsSimTest, ArrayElementsReadTogetherGiveTheSameRecordsAsOneByOne) {
    XPLMDataRef n1 = simhost_dataref_add("sim/n1", xplmType_FloatArray, 0);
    XPLMDataRef gear = simhost_dataref_add("sim/gear", xplmType_IntArray, 0);
    XPLMDataRef alt = simhost_dataref_add("sim/alt", xplmType_Double, 0);
    const std::vector<field_def> defs = {
        {"sim/n1[0]", 8, 20, 0, 0},   {"sim/alt", 4, 20, 0, 0},     {"sim/n1[3]", 8, 10, 0.5, 1},
        {"sim/n1[1]", 8, 5, 0, 3},    {"sim/gear[2]", 16, 20, 0, 0}, {"sim/n1[9]", 8, 20, 0, 0},
        {"sim/gear[0]", 16, 4, 0, 0}, {"sim/n1[-1]", 8, 20, 0, 2},  {"sim/n1[200]", 8, 20, 0, 0},
        {"sim/n1[1]", 8, 20, 1.0, 0}};
    auto set_values = [&](int pass) {
        std::vector<float> f(8); // elements 8 and on are past the end
        for (int e = 0; e < 8; ++e) f[static_cast<size_t>(e)] = static_cast<float>(pass * (e + 1) % 7) * 0.75f;
        simhost_dataref_set_floats(n1, f.data(), 8);
        std::vector<int> g = {pass % 3, 1, pass / 4};
        simhost_dataref_set_ints(gear, g.data(), 3);
        simhost_dataref_set_double(alt, pass * 10.0);
    };
    const int64_t n1_before = simhost_dataref_reads(n1);
    const auto want = run_passes(defs, set_values, one_by_one);
    const int64_t n1_one_by_one = simhost_dataref_reads(n1) - n1_before;
    const auto got = run_passes(defs, set_values, dr_read);
    const int64_t n1_together = simhost_dataref_reads(n1) - n1_before - n1_one_by_one;
    expect_same_passes(got, want);
    // Elements 0 to 9 share one call a pass; element 200 is too far away and is read alone.
    EXPECT_EQ(n1_together, 30 + 30);
    EXPECT_GT(n1_one_by_one, n1_together);
}

// Plain floats take a shorter way through the pass than other fields when the simulator's own
// reader is used; mixed with every other kind, rates, deadbands (NaN and negative ones too),
// values that turn NaN, infinite or negative zero, a keyframe and a full output, they give
// exactly the records the general way gives.
TEST_F(FieldsSimTest, PlainFloatsGiveTheSameRecordsOnTheShortWay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    XPLMDataRef a = simhost_dataref_add("sim/a", xplmType_Float, 0);
    XPLMDataRef b = simhost_dataref_add("sim/b", xplmType_Float | xplmType_Double, 0);
    XPLMDataRef c = simhost_dataref_add("sim/c", xplmType_Int, 0);
    XPLMDataRef t = simhost_dataref_add("sim/t", xplmType_Data, 0);
    const std::vector<field_def> defs = {
        {"sim/a", 2, 20, 0, 0},   {"sim/a", 2, 20, 0.5, 0}, {"sim/missing", 2, 20, 0, 0}, {"sim/a", 2, 20, nan, 0},
        {"sim/a", 2, 7, -1, 0},   {"sim/a", 2, 20, 0, 1},   {"sim/b", 2, 20, 0.25, 0},    {"sim/c", 1, 20, 0, 0},
        {"sim/t", 32, 20, 0, 0},  {"sim/a", 2, 3, 0, 0},    {"sim/b", 4, 20, 0, 0},       {"sim/a", 2, 20, 0, 3},
        {"sim/c", 2, 10, 0.5, 0}, {"sim/b", 2, 1, 0, 0}};
    const float f_inf = std::numeric_limits<float>::infinity(), f_nan = std::numeric_limits<float>::quiet_NaN();
    const float a_values[] = {1.0f, 1.0f, 1.25f, 2.0f, f_nan, f_nan, 3.0f, -0.0f, 0.0f, f_inf, f_inf, -f_inf, 0.1f};
    auto set_values = [&](int pass) {
        simhost_dataref_set_float(a, a_values[pass % 13]);
        simhost_dataref_set_double(b, pass % 4 == 0 ? 0.1 * pass : 0.1 * (pass - 1));
        simhost_dataref_set_int(c, pass / 3);
        const char text[] = {'N', static_cast<char>('0' + pass / 5), 0};
        simhost_dataref_set_bytes(t, text, 3);
    };
    // Room for everything, then passes where the output fills part way or has no room at all.
    auto cap_of = [](int pass) { return pass % 6 == 4 ? 3 : pass % 6 == 5 ? 0 : 640; };
    expect_same_passes(run_passes(defs, set_values, dr_read, cap_of), run_passes(defs, set_values, one_by_one, cap_of));
}
} // namespace

// ---- text fields ----

TEST_F(FieldsTest, TextFieldsReportTheirBytesWhenTheyChange) {
    fields_set_text_reader(fake_read_text);
    fake_ref *tail = fake_add("sim/tailnum", xplmType_Data);
    tail->text = "N172SP";
    fake_ref *icao = fake_add("sim/icao", xplmType_Data); // only bytes, asked as a number
    icao->text = "C172";
    fake_add("sim/alt", xplmType_Double, 5.0);
    // A peak mode and an eps mean nothing to a text: it is never peak-tracked.
    ASSERT_EQ(fields_add("sim/tailnum", xplmType_Data, 5, 1e9, 1, FIELDS_BASE_RATE_HZ), 0);
    ASSERT_EQ(fields_add("sim/icao", xplmType_Float, 20, 0, 0, FIELDS_BASE_RATE_HZ), 1);
    ASSERT_EQ(fields_add("sim/alt", xplmType_Double, 20, 0, 0, FIELDS_BASE_RATE_HZ), 2);
    fields_resolve(fake_find, fake_types);
    EXPECT_EQ(fields_type(1), xplmType_Data);
    EXPECT_EQ(fields_avail(1), 1);

    pass_out kf = run_pass(1);
    ASSERT_EQ(kf.all.size(), 3u);
    EXPECT_EQ(kf.all[0].id, 0 + TEXT_ID_OFFSET);
    EXPECT_STREQ(fields_text(static_cast<int32_t>(kf.all[0].value)), "N172SP");
    EXPECT_EQ(kf.all[1].id, 1 + TEXT_ID_OFFSET);
    EXPECT_STREQ(fields_text(static_cast<int32_t>(kf.all[1].value)), "C172");
    EXPECT_EQ(kf.all[2].id, 2);
    EXPECT_EQ(tail->reads + icao->reads, 0); // never through the numeric reader

    // Unchanged bytes are not sent again; the hz 5 field is read on its due passes only.
    for (int pass = 1; pass < 8; ++pass) EXPECT_TRUE(run_pass(0).all.empty()) << "pass " << pass;
    EXPECT_EQ(tail->text_reads, 2);  // passes 0 and 4
    EXPECT_EQ(icao->text_reads, 8);

    // Bytes after a NUL are not part of the text; a changed text goes out on its next due
    // pass (8), and then not again while the bytes stay.
    tail->text = std::string("N12345\0junk", 11);
    pass_out changed = run_pass(0);
    ASSERT_EQ(changed.all.size(), 1u);
    EXPECT_EQ(changed.all[0].id, TEXT_ID_OFFSET);
    EXPECT_STREQ(fields_text(0), "N12345");
    EXPECT_TRUE(run_pass(0).all.empty());
    // A keyframe sends every text again.
    pass_out again = run_pass(1);
    EXPECT_EQ(again.all.size(), 3u);
}

TEST_F(FieldsTest, TextReadsAreBoundedAndTextFieldsLimited) {
    fields_set_text_reader(fake_read_text);
    // Counts the simulator reports are not trusted: negative, or beyond the buffer.
    struct row {
        std::string bytes;
        int32_t count;
        std::string text;
    } rows[] = {
        {"abc", -5, ""}, {"abc", 2, "ab"}, {std::string(300, 'x'), 1000, std::string(255, 'x')},
        {std::string(300, 'y'), INT32_MIN, std::string(255, 'y')}, {"", INT32_MIN, ""},
    };
    for (const row &r : rows) {
        SetUp();
        fields_set_text_reader(fake_read_text);
        fake_ref *ref = one_field("sim/text", xplmType_Data, 20, 0, 0);
        ref->text = r.bytes;
        ref->text_count = r.count;
        pass_out p = run_pass(1);
        ASSERT_EQ(p.all.size(), 1u);
        EXPECT_EQ(std::string(fields_text(0)), r.text);
    }

    // Text fields past the fixed number are unavailable; numeric fields are not limited.
    SetUp();
    fields_set_text_reader(fake_read_text);
    fake_add("sim/text", xplmType_Data)->text = "t";
    fake_add("sim/num", xplmType_Int, 3.0);
    for (int32_t i = 0; i <= TEXT_FIELDS_MAX; ++i) {
        ASSERT_EQ(fields_add("sim/text", xplmType_Data, 20, 0, 0, FIELDS_BASE_RATE_HZ), i);
    }
    ASSERT_EQ(fields_add("sim/num", xplmType_Int, 20, 0, 0, FIELDS_BASE_RATE_HZ), TEXT_FIELDS_MAX + 1);
    fields_resolve(fake_find, fake_types);
    for (int32_t i = 0; i < TEXT_FIELDS_MAX; ++i) EXPECT_EQ(fields_avail(i), 1) << i;
    EXPECT_EQ(fields_avail(TEXT_FIELDS_MAX), 0);
    EXPECT_EQ(fields_avail(TEXT_FIELDS_MAX + 1), 1);
    pass_out p = run_pass(1);
    ASSERT_EQ(p.all.size(), static_cast<size_t>(TEXT_FIELDS_MAX + 1));
    EXPECT_EQ(p.all.back().id, TEXT_FIELDS_MAX + 1);
}
