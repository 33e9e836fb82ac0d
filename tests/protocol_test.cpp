// The line protocol: string escaping, every message's exact bytes and the bounded-builder
// contract, and the request recognisers with their quirks.
#include <gtest/gtest.h>

#include <charconv>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

// A fixed 40-character build id handed to the hello builder; the expected hello line splices in
// this same constant, so the builder must copy it byte for byte.
const char kBuildId[] = "0123456789abcdef0123456789abcdef01234567";

// Returns n copies of c, so long runs in the expected texts can be stated by their exact length.
std::string rep(char c, size_t n) { return std::string(n, c); }

// Runs json_escape into a buffer of cap + 16 bytes filled with 'Z' and fails if any byte from cap
// onward changed. It then returns the escaped text read up to its NUL, and checks that the
// returned count equals that text's length. For capacity 0 it returns "<nothing>", which the case
// table expects on that path.
std::string escape(const char *src, size_t cap) {
    std::vector<char> out(cap + 16, 'Z');
    int n = json_escape(src, cap, out.data());
    for (size_t i = cap; i < out.size(); ++i) EXPECT_EQ(out[i], 'Z') << "wrote past the capacity at " << i;
    // With capacity 0 not even a terminator fits, so json_escape must return 0 and leave out[0]
    // untouched; reading a string here would run into the guard bytes.
    if (cap == 0) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(out[0], 'Z') << "capacity 0 must write nothing";
        return "<nothing>";
    }
    // Reading only up to the first NUL, then comparing the size with n, shows that the returned
    // count excludes the terminator.
    std::string s(out.data());
    EXPECT_EQ(n, static_cast<int>(s.size()));
    return s;
}

// ---- json_escape ----------------------------------------------------------------------

TEST(ProtoEscape, Cases) {
    std::string controls;
    // Builds 300 bytes cycling through the values 1 to 31 (i % 31 gives 0 to 30, plus 1), so every
    // control byte except NUL occurs. The 'x' then sits at source offset 300.
    for (int i = 0; i < 300; ++i) controls += static_cast<char>(1 + i % 31);
    // Every control byte is dropped, so this 'x' must still fit within capacity 128 even though
    // 300 bytes precede it.
    controls += 'x';
    // With capacity 128, plain text stops at 126 bytes. A quote after 125 letters still fits as
    // its two-byte pair: 125 + 2 = 127, plus the NUL makes 128. After 126 letters the pair would
    // need 129 bytes, so it is dropped whole and never half written.
    const std::string letters200 = rep('a', 200), q125 = rep('a', 125) + '"', q126 = rep('a', 126) + '"';
    // One escaping case: a description for failure messages, the source (possibly null), the
    // capacity passed to json_escape, and the exact expected text.
    struct Case {
        const char *what;
        const char *src;
        size_t cap;
        std::string want;
    } cases[] = {
        {"200 letters keep one byte of room for an escape pair", letters200.c_str(), 128, rep('a', 126)},
        {"a quote that still fits ends the text", q125.c_str(), 128, rep('a', 125) + "\\\""},
        {"a quote without room for its pair is dropped", q126.c_str(), 128, rep('a', 126)},
        {"dropped control bytes use no room", controls.c_str(), 128, "x"},
        {"tab, line feed and carriage return vanish", "a\tb\nc\rd", 128, "abcd"},
        {"backslash and quote escaped", "C:\\X \"y\"", 128, "C:\\\\X \\\"y\\\""},
        {"0x7F and high bytes unchanged", "\x7f\x80\xc3\xa9\xff", 128, "\x7f\x80\xc3\xa9\xff"},
        {"null source", nullptr, 128, ""},
        {"empty source", "", 128, ""},
        {"capacity 3 holds one byte", "abc", 3, "a"},
        {"capacity 2 holds nothing", "abc", 2, ""},
        {"capacity 1 holds the NUL", "abc", 1, ""},
        {"capacity 0", "abc", 0, "<nothing>"},
    };
    // Each case goes through the guarded helper, so every row also checks that nothing is written
    // at or past its capacity.
    for (const Case &c : cases) EXPECT_EQ(escape(c.src, c.cap), c.want) << c.what;
}

// ---- builders: exact bytes and the bounded-builder contract ----------------------------

using Builder = std::function<int(char *, size_t)>;

// A message case: a callable that writes one line into (buffer, capacity) and returns its length
// or -1, and the exact line it must produce.
struct BuilderCase {
    const char *what;
    Builder build;
    std::string want;
};

// Returns every builder case with its exact expected line. The tables are static because the
// returned lambdas are called after this function returns, and the pointers they pass must stay
// valid. disc2 is refilled by snprintf on each call with the same content.
std::vector<BuilderCase> builder_cases() {
    // Ids are printed as decimal object keys, even large ones such as 100003, in the order given;
    // 1013.25 and 0.25 print exactly.
    static const tel_sample tel3[] = {{0, 1013.25}, {3, 0.25}, {100003, 0.5}};
    // 0.1f widened to double keeps the float's rounding error; the expected text shows all 17
    // significant digits of that double.
    static const tel_sample tel_float[] = {{7, static_cast<double>(0.1f)}};
    // The expected line writes these as bare inf, -inf and nan with no quotes, which fixes that
    // form on the wire.
    static const tel_sample tel_special[] = {{1, std::numeric_limits<double>::infinity()},
                                             {2, -std::numeric_limits<double>::infinity()},
                                             {3, std::numeric_limits<double>::quiet_NaN()}};
    // Text reports name a text slot; the texts are passed beside the samples.
    static const tel_sample tel_text[] = {{0, 1.5}, {2 + TEXT_ID_OFFSET, 1}, {5 + TEXT_ID_OFFSET, 0}};
    // The text-slot samples above name slots 2 and 5 past TEXT_ID_OFFSET and appear as keys "2"
    // and "5"; their values 1 and 0 pick texts[1] and texts[0]. Slot 1 carries a quote, a
    // backslash and a tab, so the expected value shows escaping and tab removal inside a tel.
    static const char texts[2][TEXT_CAP] = {"", "N172SP \"x\"\\\t"};
    // Parallel arrays for cfgack: index i of each gives the id, type and avail of one field
    // object.
    static const int32_t ids[] = {0, 1}, types[] = {2, 8}, avail[] = {1, 0};
    // The first entry's name holds a quote, a backslash and a tab; the second keeps the zero type
    // and writable flag, so the line shows "ty":0,"w":0.
    static disc_entry disc2[2] = {};
    std::snprintf(disc2[0].name, NAME_CAP, "sim/a\"b\\c\td");
    disc2[0].type = 6;
    disc2[0].writable = 1;
    std::snprintf(disc2[1].name, NAME_CAP, "sim/e");
    static disc_entry disc_long[1] = {};
    // 255 'n' bytes; the zero-initialised rest of the name ends the string, and the expected line
    // keeps only 254 of them.
    std::memset(disc_long[0].name, 'n', 255);
    // 125 / 3 = 41.666..., which the prof line rounds to two decimals as 41.67, while 50.0 keeps
    // its two zeros as 50.00.
    static const prof_result prof2[] = {{0, 125.0 / 3.0}, {4, 50.0}};
    // Static so the c_str pointers used by the lambdas stay valid after the function returns.
    static const std::string letters600 = rep('m', 600), letters300 = rep('l', 300);

    // Expected lines are written as raw text; "\n" is the line feed every message ends in.
    return {
        {"hello", [](char *b, size_t k) { return proto_build_hello(b, k, 1, "0.2.1", kBuildId, "12100", "x86_64"); },
         std::string(R"({"t":"hello","proto":1,"plugin_version":"0.2.1","build_id":")") + kBuildId +
             R"(","xplane_version":"12100","arch":"x86_64"})" "\n"},
        {"error, escaped",
         [](char *b, size_t k) { return proto_build_error(b, k, "unclean_shutdown", "acf \"C172\"\tx\\y"); },
         R"({"t":"error","code":"unclean_shutdown","msg":"acf \"C172\"x\\y"})" "\n"},
        {"error, 600-letter text keeps 510",
         [](char *b, size_t k) { return proto_build_error(b, k, "c", letters600.c_str()); },
         R"({"t":"error","code":"c","msg":")" + rep('m', 510) + R"("})" "\n"},
        {"error, null strings", [](char *b, size_t k) { return proto_build_error(b, k, nullptr, nullptr); },
         R"({"t":"error","code":"","msg":""})" "\n"},
        {"cfgack, empty", [](char *b, size_t k) { return proto_build_cfgack(b, k, nullptr, nullptr, nullptr, 0); },
         R"({"t":"cfgack","fields":[]})" "\n"},
        {"cfgack, two fields", [](char *b, size_t k) { return proto_build_cfgack(b, k, ids, types, avail, 2); },
         R"({"t":"cfgack","fields":[{"id":0,"type":2,"avail":1},{"id":1,"type":8,"avail":0}]})" "\n"},
        {"cfgack, element counts of array fields",
         [](char *b, size_t k) {
             // A count of -1 leaves the first object without an "n" key, while 16 adds "n":16 to
             // the second.
             static const int32_t sizes[] = {-1, 16};
             return proto_build_cfgack_sizes(b, k, ids, types, avail, sizes, 2);
         },
         R"({"t":"cfgack","fields":[{"id":0,"type":2,"avail":1},{"id":1,"type":8,"avail":0,"n":16}]})" "\n"},
        {"tel, value and peak ids", [](char *b, size_t k) { return proto_build_tel(b, k, 0, 2, tel3, 3); },
         R"({"t":"tel","kf":0,"ep":2,"v":{"0":1013.25,"3":0.25,"100003":0.5}})" "\n"},
        {"tel, keyframe without samples", [](char *b, size_t k) { return proto_build_tel(b, k, 1, 2, nullptr, 0); },
         R"({"t":"tel","kf":1,"ep":2,"v":{}})" "\n"},
        {"tel, any non-zero flag is 1, a float's exact value",
         [](char *b, size_t k) { return proto_build_tel(b, k, 7, -3, tel_float, 1); },
         R"({"t":"tel","kf":1,"ep":-3,"v":{"7":0.10000000149011612}})" "\n"},
        {"tel, text reports as escaped strings",
         [](char *b, size_t k) { return proto_build_tel_texts(b, k, 1, 1, tel_text, 3, texts); },
         R"({"t":"tel","kf":1,"ep":1,"v":{"0":1.5,"2":"N172SP \"x\"\\","5":""}})" "\n"},
        {"tel, text reports left out without texts",
         [](char *b, size_t k) { return proto_build_tel(b, k, 0, 1, tel_text + 1, 2); },
         R"({"t":"tel","kf":0,"ep":1,"v":{}})" "\n"},
        {"tel, infinities and nan", [](char *b, size_t k) { return proto_build_tel(b, k, 0, 0, tel_special, 3); },
         R"({"t":"tel","kf":0,"ep":0,"v":{"1":inf,"2":-inf,"3":nan}})" "\n"},
        {"evt without text", [](char *b, size_t k) { return proto_build_evt(b, k, "crashed", 4, nullptr); },
         R"({"t":"evt","kind":"crashed","epoch":4})" "\n"},
        {"evt with empty text", [](char *b, size_t k) { return proto_build_evt(b, k, "plane_loaded", 1, ""); },
         R"({"t":"evt","kind":"plane_loaded","epoch":1})" "\n"},
        {"evt with escaped text",
         [](char *b, size_t k) { return proto_build_evt(b, k, "livery_loaded", 2, "Liveries\\Red \"One\"\t"); },
         R"({"t":"evt","kind":"livery_loaded","epoch":2,"s":"Liveries\\Red \"One\""})" "\n"},
        {"evt with the aircraft's index and a text",
         [](char *b, size_t k) { return proto_build_evt(b, k, "livery_loaded", 2, "L/Red", 0); },
         R"({"t":"evt","kind":"livery_loaded","epoch":2,"acf":0,"s":"L/Red"})" "\n"},
        {"evt of traffic, the largest index",
         [](char *b, size_t k) { return proto_build_evt(b, k, "unloaded", 2, nullptr, 2147483647); },
         R"({"t":"evt","kind":"unloaded","epoch":2,"acf":2147483647})" "\n"},
        {"evt, 300-letter text keeps 254",
         [](char *b, size_t k) { return proto_build_evt(b, k, "command", 0, letters300.c_str()); },
         R"({"t":"evt","kind":"command","epoch":0,"s":")" + rep('l', 254) + R"("})" "\n"},
        {"ident, escaped texts",
         [](char *b, size_t k) {
             // The tab in the description is dropped and each backslash in the relative path is
             // doubled in the expected line.
             return proto_build_ident(b, k, 3, "C172", "Cessna \"Skyhawk\"\tSP", "Liveries/Blue", "Cessna 172",
                                      "Aircraft\\Laminar\\C172.acf", "12.1.0-r1 build 121000");
         },
         R"({"t":"ident","epoch":3,"icao":"C172","descrip":"Cessna \"Skyhawk\"SP","livery":"Liveries/Blue",)"
         R"("ui_name":"Cessna 172","rel":"Aircraft\\Laminar\\C172.acf","build":"12.1.0-r1 build 121000"})" "\n"},
        {"ident, null texts",
         [](char *b, size_t k) {
             // Every null text comes out as an empty quoted string, not as a missing key.
             return proto_build_ident(b, k, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         R"({"t":"ident","epoch":0,"icao":"","descrip":"","livery":"","ui_name":"","rel":"","build":""})" "\n"},
        {"disc, empty page", [](char *b, size_t k) { return proto_build_disc(b, k, 0, nullptr, 0); },
         R"({"t":"disc","more":0,"refs":[]})" "\n"},
        {"disc, two entries, any non-zero more is 1",
         [](char *b, size_t k) { return proto_build_disc(b, k, 5, disc2, 2); },
         R"({"t":"disc","more":1,"refs":[{"n":"sim/a\"b\\cd","ty":6,"w":1},{"n":"sim/e","ty":0,"w":0}]})" "\n"},
        {"disc, 255-byte name keeps 254", [](char *b, size_t k) { return proto_build_disc(b, k, 0, disc_long, 1); },
         R"({"t":"disc","more":0,"refs":[{"n":")" + rep('n', 254) + R"(","ty":0,"w":0}]})" "\n"},
        {"prof, two decimals", [](char *b, size_t k) { return proto_build_prof(b, k, prof2, 2); },
         R"({"t":"prof","r":[{"id":0,"ns":41.67},{"id":4,"ns":50.00}]})" "\n"},
        {"prof, empty", [](char *b, size_t k) { return proto_build_prof(b, k, nullptr, 0); },
         R"({"t":"prof","r":[]})" "\n"},
    };
}

// Builds into a buffer with a guard area behind the capacity, which must stay untouched.
int build_guarded(const Builder &build, size_t cap, std::string *text) {
    // The 64 bytes past cap are the guard; the builder receives only cap, so any change there is
    // an overrun.
    std::vector<char> buf(cap + 64, 'Z');
    int n = build(buf.data(), cap);
    // ADD_FAILURE reports the first stray byte only, then breaks, so one overrun does not flood
    // the output and the caller's checks still run.
    for (size_t i = cap; i < buf.size(); ++i) {
        if (buf[i] != 'Z') {
            ADD_FAILURE() << "wrote past the capacity " << cap << " at " << i;
            break;
        }
    }
    // Only a success fills text; on -1 the caller's string keeps its earlier contents, which the
    // refusal checks never read.
    if (n >= 0) *text = std::string(buf.data(), static_cast<size_t>(n));
    return n;
}

// With an 8192-byte capacity every case must fit; the return must be the line's length without the
// NUL, and the bytes must match exactly.
TEST(ProtoBuilders, ExactBytes) {
    for (const BuilderCase &c : builder_cases()) {
        std::string text;
        int n = build_guarded(c.build, 8192, &text);
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.what;
        EXPECT_EQ(text, c.want) << c.what;
    }
}

// The capacity must hold the line plus its NUL. For example, the empty prof line
// {"t":"prof","r":[]} plus the line feed is 20 bytes: capacity 21 returns 20, while 20, 10 and 0
// each return -1, and so does a null buffer.
TEST(ProtoBuilders, AcceptCapacityMinusOneRefuseCapacity) {
    for (const BuilderCase &c : builder_cases()) {
        const size_t len = c.want.size();
        std::string text;
        // len + 1 is the smallest capacity that must succeed, and the text must be identical to
        // the one built with plenty of room.
        EXPECT_EQ(build_guarded(c.build, len + 1, &text), static_cast<int>(len)) << c.what;
        EXPECT_EQ(text, c.want) << c.what;
        // Exactly len bytes leaves no room for the terminator, so the builder must refuse rather
        // than drop the NUL or the line feed.
        EXPECT_EQ(build_guarded(c.build, len, &text), -1) << c.what;
        EXPECT_EQ(build_guarded(c.build, len / 2, &text), -1) << c.what;
        EXPECT_EQ(build_guarded(c.build, 0, &text), -1) << c.what;
        // Called directly, since no guard buffer exists to inspect when the buffer itself is null.
        EXPECT_EQ(c.build(nullptr, len + 1), -1) << c.what << ": no buffer";
    }
}

// A list that does not fit is refused whole. The count handed in is far larger than the
// array behind it: a builder that went on formatting after the running length reached the
// capacity would read past the array (AddressSanitizer reports it, or the read faults).
TEST(ProtoBuilders, ListsThatDoNotFitAreRefusedNotShortened) {
    // 2^24 elements claimed while each array holds four, so only a builder that stops at the
    // capacity can pass.
    constexpr int32_t kHuge = 1 << 24;
    static const int32_t ids[4] = {0, 1, 2, 3}, types[4] = {2, 2, 2, 2}, avail[4] = {1, 1, 1, 1};
    static const tel_sample samples[4] = {{0, 1.5}, {1, 2.5}, {2, 3.5}, {3, 4.5}};
    static disc_entry entries[4] = {};
    for (disc_entry &e : entries) std::snprintf(e.name, NAME_CAP, "sim/some/dataref");
    static const prof_result results[4] = {{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}};
    struct Case {
        const char *what;
        std::function<int(char *, size_t, int32_t)> build;
    } cases[] = {
        {"cfgack", [](char *b, size_t k, int32_t n) { return proto_build_cfgack(b, k, ids, types, avail, n); }},
        {"tel", [](char *b, size_t k, int32_t n) { return proto_build_tel(b, k, 0, 0, samples, n); }},
        {"disc", [](char *b, size_t k, int32_t n) { return proto_build_disc(b, k, 0, entries, n); }},
        {"prof", [](char *b, size_t k, int32_t n) { return proto_build_prof(b, k, results, n); }},
    };
    // For each list builder, the 2- and 3-element lines are measured in a buffer large enough for
    // both; len3 > len2 shows that an element adds bytes.
    for (const Case &c : cases) {
        char full[1024];
        const int len2 = c.build(full, sizeof full, 2);
        const int len3 = c.build(full, sizeof full, 3);
        ASSERT_GT(len2, 0) << c.what;
        ASSERT_GT(len3, len2) << c.what;
        // Room for three elements and the trailer, but four are given.
        std::string text;
        // cap3 holds the 3-element line and its NUL exactly, so a fourth element can only fit by
        // shortening the list, which must not happen.
        const size_t cap3 = static_cast<size_t>(len3) + 1;
        EXPECT_EQ(build_guarded([&](char *b, size_t k) { return c.build(b, k, 4); }, cap3, &text), -1) << c.what;
        // Every element is longer than the trailer, so the running length reaches len3 + 1
        // with the fourth element and len2 with the third at the latest.
        EXPECT_EQ(build_guarded([&](char *b, size_t k) { return c.build(b, k, kHuge); }, cap3, &text), -1) << c.what;
        // cap2 cannot even hold the 2-element line, which needs len2 + 1, so the builder must give
        // up by the third element at the latest.
        const size_t cap2 = static_cast<size_t>(len2);
        EXPECT_EQ(build_guarded([&](char *b, size_t k) { return c.build(b, k, kHuge); }, cap2, &text), -1) << c.what;
    }
}

// ---- recognisers -----------------------------------------------------------------------

// Compact numbers: each value is the shortest text that reads back to the same value of its
// own type, bit for bit (a float's as a float, every other as a double), with the same words
// for NaN and the infinities as the 17-digit form.
TEST(ProtoCompactNumbers, ReadBackToTheSameFloatOrDouble) {
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // Float edge values: both zeros, the largest and smallest normal magnitudes, subnormals down
    // to 1.4e-45, and both infinities.
    const float floats[] = {0.1f, -0.0f, 0.0f, 1.0f / 3.0f, 0.333333343f, 123456.789f, 16777216.0f, 3.4028235e38f,
                            -3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 9.99999944e-39f, 1e-10f, 87.2266235f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    // Double edge values, including the largest finite value, the smallest normal, the smallest
    // subnormal written two ways, and large integers.
    const double doubles[] = {0.1, -0.0, 1.0 / 3.0, 1501.9780833662253, 1.7976931348623157e308, 2.2250738585072014e-308,
                              4.9406564584124654e-324, 123456789.0, -2147483648.0, 1e23, 5e-324,
                              std::numeric_limits<double>::infinity()};
    // Builds a one-sample tel line with a null texts argument and the trailing 1 that turns on
    // compact numbers. It checks the fixed head, then returns only the number text between the
    // head and the closing }}\n.
    auto line_of = [](const tel_sample &s) {
        // Static so the lambda's buffer needs no capture; each call overwrites it before reading.
        static char buf[512];
        const int len = proto_build_tel_texts(buf, sizeof buf, 0, 1, &s, 1, nullptr, 1);
        EXPECT_GT(len, 0);
        const std::string line(buf, static_cast<size_t>(len > 0 ? len : 0));
        const std::string head = R"({"t":"tel","kf":0,"ep":1,"v":{"0":)";
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        return line.substr(head.size(), line.size() - head.size() - 3); // the number, before }}\n
    };
    // Types 2 and 8 are the ones whose text must read back as a float; memcmp compares bits, so
    // -0.0 and 0.0 count as different.
    for (float f : floats) {
        for (int32_t type : {2, 8}) {
            const std::string text = line_of(tel_sample{0, static_cast<double>(f), type});
            float back = 0.0f;
            auto r = std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(r.ec, std::errc()) << text;
            EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text << " for " << f;
            // 15 bytes is enough, for example, for a sign, nine significant digits, the point and
            // an exponent such as e-38.
            EXPECT_LE(text.size(), 15u) << text;
        }
    }
    for (double d : doubles) {
        // Types 0, 1 and 4 must read back as the same double, bit for bit.
        for (int32_t type : {0, 1, 4}) {
            const std::string text = line_of(tel_sample{0, d, type});
            double back = 0.0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(r.ec, std::errc()) << text;
            EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text << " for " << d;
        }
    }
    // Exact texts: 0.1f as type 2 is "0.1", but the same value as type 4 needs 17 digits. 3.0
    // prints as "3", 1e22 uses the exponent form "1e+22", and the signs of zero and NaN are kept.
    struct word_case {
        double value;
        int32_t type;
        const char *want;
    } words[] = {{0.1f, 2, "0.1"}, {0.1, 4, "0.1"}, {static_cast<double>(0.1f), 4, "0.10000000149011612"},
                 {-0.0, 2, "-0"}, {fnan, 2, "nan"}, {-static_cast<double>(fnan), 4, "-nan"},
                 {-std::numeric_limits<double>::infinity(), 8, "-inf"}, {3.0, 1, "3"}, {1e22, 4, "1e+22"}};
    // The whole number text is compared, not its read-back value.
    for (const word_case &w : words) EXPECT_EQ(line_of(tel_sample{0, w.value, w.type}), w.want) << w.want;
    // Without the flag, 17 digits as always.
    const tel_sample tenth{0, static_cast<double>(0.1f), 2};
    char buf[128];
    const int len = proto_build_tel_texts(buf, sizeof buf, 0, 1, &tenth, 1, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), R"({"t":"tel","kf":0,"ep":1,"v":{"0":0.10000000149011612}})" "\n");
}

// Each recogniser returns 1 only when its key is followed by a colon and 1. A blank before the
// colon is still accepted here, and the word ack as the token's value is not followed by a colon,
// so it reads 0.
TEST(ProtoRecognisers, CompactAndAck) {
    EXPECT_EQ(proto_config_wants_compact(R"({"fields":[],"compact":1})"), 1);
    EXPECT_EQ(proto_config_wants_compact(R"({"fields":[],"compact" : 1})"), 1);
    EXPECT_EQ(proto_config_wants_compact(R"({"fields":[],"compact":0})"), 0);
    EXPECT_EQ(proto_config_wants_compact(R"({"fields":[]})"), 0);
    EXPECT_EQ(proto_auth_wants_ack(R"({"auth":1,"token":"x","ack":1})"), 1);
    EXPECT_EQ(proto_auth_wants_ack(R"({"auth":1,"token":"ack"})"), 0);
}

// The result follows "auth":1 alone: the token key with no auth key gives 0, and auth with no
// usable token still gives 1 with an empty token. The token is copied up to the next quote, so a
// backslash does not escape it. The key is case-sensitive, blanks around the colon are allowed,
// and a 200-byte token is cut to 127 bytes plus the NUL.
TEST(ProtoRecognisers, Auth) {
    const std::string token200 = R"({"auth":1,"token":")" + rep('t', 200) + R"("})";
    struct Case {
        std::string line;
        int want;
        std::string token;
    } cases[] = {
        {R"({"auth":1,"token":"s3cret"})", 1, "s3cret"},
        {R"({"token":"s3cret","auth":1})", 1, "s3cret"},
        {R"({"token":"s3cret"})", 0, ""},
        {R"({"auth":1})", 1, ""},
        {R"({"auth":1,"token":"s3cret)", 1, ""},
        {R"({"auth":1,"token":5})", 1, ""},
        {R"({"auth":1,"token" :  "s3cret"})", 1, "s3cret"},
        {R"({"auth":1,"token":"ab\"cd"})", 1, "ab\\"},
        {"{\"auth\":1,\"token\":\"s3cret\"}\r", 1, "s3cret"},
        {R"({"AUTH":1,"token":"s3cret"})", 0, ""},
        {"", 0, ""},
        {token200, 1, rep('t', 127)},
    };
    for (const Case &c : cases) {
        // Prefilling with 'x' means an expected "" proves that the parser writes a terminator in
        // every case, including a return of 0.
        char token[128];
        std::memset(token, 'x', sizeof token);
        EXPECT_EQ(proto_parse_auth(c.line.c_str(), token, sizeof token), c.want) << c.line;
        EXPECT_EQ(std::string(token), c.token) << c.line;
    }
}

// Doubles are compared exactly, because each expected value comes from the same decimal text the
// parser reads.
void expect_field(const field_def &d, const char *name, int32_t type, double hz, double eps, int32_t peak) {
    EXPECT_STREQ(d.name, name);
    EXPECT_EQ(d.type, type) << name;
    EXPECT_EQ(d.hz, hz) << name;
    EXPECT_EQ(d.eps, eps) << name;
    EXPECT_EQ(d.peak, peak) << name;
}

// Expected contents of one parsed field record.
struct Field {
    std::string name;
    int32_t type;
    double hz, eps;
    int32_t peak;
};

// The defaults when a key is missing are type 2, hz 20, eps 0 and peak 0. Keys count only after
// the name within the same object, and a quoted value reads 0 rather than the default. Numbers are
// read with atoi and atof rules, so -4x is -4, 1e1 is 10 and 0x10 is 16. A line without "fields"
// returns -1.
TEST(ProtoRecognisers, Fields) {
    const std::string long_name(300, 'k');
    // "0." plus 100 zeros plus "1" is 103 bytes and means 1e-101; the case shows that the eps text
    // is not cut to a short buffer.
    const std::string tiny = "0." + std::string(100, '0') + "1"; // longer than any ordinary number
    struct Case {
        const char *what;
        std::string line;
        int32_t want;
        std::vector<Field> fields;
    } cases[] = {
        {"defaults", R"({"fields":[{"name":"sim/a","hz":5}]})", 1, {{"sim/a", 2, 5.0, 0.0, 0}}},
        {"every key, element suffix kept",
         R"({"fields":[{"name":"sim/a","type":1,"hz":2.5,"eps":0.01,"peak":3},)"
         R"({"peak":2,"name":"sim/b[3]","type":16}]})",
         2, {{"sim/a", 1, 2.5, 0.01, 3}, {"sim/b[3]", 16, 20.0, 0.0, 0}}},
        {"empty list", R"({"fields":[]})", 0, {}},
        {"not a config request", R"({"commands":["sim/a"],"name":"x"})", -1, {}},
        {"key before the name is not seen", R"({"fields":[{"type":1,"name":"sim/a"}]})", 1,
         {{"sim/a", 2, 20.0, 0.0, 0}}},
        {"key of the next object is not seen", R"({"fields":[{"name":"a"},{"name":"b","hz":5}]})", 2,
         {{"a", 2, 20.0, 0.0, 0}, {"b", 2, 5.0, 0.0, 0}}},
        {"quoted numbers read 0", R"({"fields":[{"name":"a","hz":"10","type":"1"}]})", 1, {{"a", 0, 0.0, 0.0, 0}}},
        {"blank before the colon hides the key", R"({"fields":[{"name" : "a","type" : 1,"eps": 0.5}]})", 1,
         {{"a", 2, 20.0, 0.5, 0}}},
        {"numbers as atoi and atof read them",
         R"({"fields":[{"name":"a","type":-4x,"hz":1e1,"eps":0x10,"peak":+1}]})", 1, {{"a", -4, 10.0, 16.0, 1}}},
        {"a long number is read whole", R"({"fields":[{"name":"a","eps":)" + tiny + "}]}", 1,
         {{"a", 2, 20.0, 1e-101, 0}}},
        {"backslash does not keep a quote from ending the name", R"({"fields":[{"name":"a\"b","hz":1}]})", 1,
         {{"a\\", 2, 1.0, 0.0, 0}}},
        {"300-byte name cut to 255", R"({"fields":[{"name":")" + long_name + R"("}]})", 1,
         {{long_name.substr(0, 255), 2, 20.0, 0.0, 0}}},
        {"missing '}' ends the list", R"({"fields":[{"name":"a","hz":4,{"name":"b","hz":8])", 1,
         {{"a", 2, 4.0, 0.0, 0}}},
        {R"(names before "fields" are not read)", R"({"x":[{"name":"a"}],"fields":[]})", 0, {}},
        {"a name after the array still counts", R"({"fields":[],"x":{"name":"z"}})", 1, {{"z", 2, 20.0, 0.0, 0}}},
        {"unusable name ends the list", R"({"fields":[{"name":"a"},{"name":5}]})", 1, {{"a", 2, 20.0, 0.0, 0}}},
        {"unclosed name", R"({"fields":[{"name":"a)", 0, {}},
    };
    for (const Case &c : cases) {
        // Static and reused across cases; records past the expected count are not checked, so
        // leftovers from earlier cases do no harm.
        static field_def defs[256];
        ASSERT_EQ(proto_parse_fields(c.line.c_str(), defs, 256), c.want) << c.what;
        for (size_t i = 0; i < c.fields.size(); ++i) {
            SCOPED_TRACE(c.what);
            const Field &f = c.fields[i];
            expect_field(defs[i], f.name.c_str(), f.type, f.hz, f.eps, f.peak);
        }
    }
}

// 300 objects against capacity 256 must give exactly 256 records in order, with the record after
// the capacity untouched; capacity 3 gives 3.
TEST(ProtoRecognisers, FieldsStopAtTheCapacity) {
    std::string line = R"({"fields":[)";
    for (int i = 0; i < 300; ++i) {
        line += (i ? "," : "") + std::string(R"({"name":"sim/f)") + std::to_string(i) + R"("})";
    }
    line += "]}";
    static field_def defs[257];
    // An extra record filled with 0x5A lies just past the capacity and must keep that byte.
    std::memset(&defs[256], 0x5A, sizeof defs[256]);
    EXPECT_EQ(proto_parse_fields(line.c_str(), defs, 256), 256);
    EXPECT_STREQ(defs[255].name, "sim/f255");
    EXPECT_EQ(defs[256].name[0], 0x5A) << "wrote a record past the capacity";
    EXPECT_EQ(proto_parse_fields(line.c_str(), defs, 3), 3);
}

// A full configuration: every field keeps its own values, none leaks into its neighbours.
TEST(ProtoRecognisers, FullLineOf256Fields) {
    // For example, i = 10 gives "sim/cockpit2/gauges/indicators/field_10[2]", so every name is
    // distinct and carries an element suffix.
    auto name_of = [](int i) {
        return "sim/cockpit2/gauges/indicators/field_" + std::to_string(i) + "[" + std::to_string(i % 8) + "]";
    };
    std::string line = R"({"fields":[)";
    for (int i = 0; i < 256; ++i) {
        line += i ? "," : "";
        line += R"({"name":")" + name_of(i) + "\"";
        // Even i sets type 1 << (i % 5): i = 4 gives 16 and i = 10 gives 1. Odd i keeps the
        // default 2.
        if (i % 2 == 0) line += R"(,"type":)" + std::to_string(1 << (i % 5));
        // When i is a multiple of 3, hz is i % 20 + 1 followed by ".5": i = 21 gives "2.5".
        if (i % 3 == 0) line += R"(,"hz":)" + std::to_string(i % 20 + 1) + ".5";
        // When i is a multiple of 5, eps is "0.0" followed by one digit: i = 10 gives 10 % 9 + 1 =
        // 2, so "0.02".
        if (i % 5 == 0) line += R"(,"eps":0.0)" + std::to_string(i % 9 + 1);
        if (i % 7 == 0) line += R"(,"peak":)" + std::to_string(i % 4);
        line += "}";
    }
    // A commands array after the fields must not disturb the 256 parsed records.
    line += R"(],"commands":["sim/operation/pause_toggle"]})";
    // The whole line is asserted to stay under 32767 bytes.
    ASSERT_LT(line.size(), 32767u);
    static field_def defs[256];
    ASSERT_EQ(proto_parse_fields(line.c_str(), defs, 256), 256);
    for (int i = 0; i < 256; ++i) {
        const double eps = i % 5 == 0 ? (i % 9 + 1) / 100.0 : 0.0; // "0.0d" reads as d / 100
        // For example, i = 30 expects type 1 << 0 = 1, hz 11.5, eps 4 / 100.0 = 0.04 and peak 0,
        // since 30 is not a multiple of 7.
        expect_field(defs[i], name_of(i).c_str(), i % 2 == 0 ? 1 << (i % 5) : 2, i % 3 == 0 ? i % 20 + 1.5 : 20.0, eps,
                     i % 7 == 0 ? i % 4 : 0);
    }
}

// At most the given capacity of names is kept, in order. Without '[' there are none, and strings
// after ']' are not names. An unclosed array runs to the line's end, an unclosed name is dropped,
// and long names are cut to 255 bytes.
TEST(ProtoRecognisers, Commands) {
    std::string forty = R"({"fields":[],"commands":[)";
    // Builds "sim/c0","sim/c1",... up to 39, with commas only between names.
    for (int i = 0; i < 40; ++i) forty += (i ? R"(,"sim/c)" : R"("sim/c)") + std::to_string(i) + R"(")";
    forty += "]}";
    std::vector<std::string> first32;
    for (int i = 0; i < 32; ++i) first32.push_back("sim/c" + std::to_string(i));
    const std::string long_name(300, 'c');
    struct Case {
        const char *what;
        std::string line;
        std::vector<std::string> names;
    } cases[] = {
        {"two names", R"({"fields":[],"commands":["sim/a", "sim/b"]})", {"sim/a", "sim/b"}},
        {"40 names keep 32", forty, first32},
        {"no commands", R"({"fields":[]})", {}},
        {"no '['", R"({"fields":[],"commands":"sim/a"})", {}},
        {"empty array", R"({"fields":[],"commands":[],"x":"y"})", {}},
        {"strings after ']' are not names", R"({"commands":["sim/a"],"x":"y"})", {"sim/a"}},
        {"unclosed array runs to the line's end", R"({"commands":["sim/a","sim/b")", {"sim/a", "sim/b"}},
        {"unclosed name", R"({"commands":["sim/a","sim/b)", {"sim/a"}},
        {"300-byte name cut to 255", R"({"commands":[")" + long_name + R"("]})", {long_name.substr(0, 255)}},
    };
    for (const Case &c : cases) {
        static char names[33][NAME_CAP];
        // Row 32 lies past the capacity and must keep its 0x5A byte after every case.
        std::memset(names[32], 0x5A, NAME_CAP);
        ASSERT_EQ(proto_parse_commands(c.line.c_str(), names, 32), static_cast<int32_t>(c.names.size())) << c.what;
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(std::string(names[i]), c.names[i]) << c.what;
        EXPECT_EQ(names[32][0], 0x5A) << c.what << ": wrote a name past the capacity";
    }
}

// Any "discover" key gives 1, whatever its value, including {}. The filter is copied raw up to the
// next quote: the two backslashes in a\\b stay two, and an unclosed filter gives an empty one. A
// 300-byte filter is cut to 255 bytes plus the NUL.
TEST(ProtoRecognisers, Discover) {
    const std::string filter300 = R"({"discover":1,"filter":")" + rep('f', 300) + R"("})";
    struct Case {
        std::string line;
        int want;
        std::string filter;
    } cases[] = {
        {R"({"discover":1})", 1, ""},
        {R"({"discover":1,"filter":"sim/aircraft/"})", 1, "sim/aircraft/"},
        {R"({"filter":"sim/","discover":{}})", 1, "sim/"},
        {R"({"discover":1,"filter":"sim/air)", 1, ""},
        {"{\"discover\":1,\"filter\":\"a\\\\b\"}", 1, "a\\\\b"},
        {R"({"filter":"sim/"})", 0, ""},
        {R"({"discover":1,"profile":1})", 1, ""},
        {filter300, 1, rep('f', 255)},
    };
    for (const Case &c : cases) {
        char filter[256];
        // The 'x' prefill makes each expected filter, "" included, prove that a terminator is
        // written even when the result is 0.
        std::memset(filter, 'x', sizeof filter);
        EXPECT_EQ(proto_parse_discover(c.line.c_str(), filter, sizeof filter), c.want) << c.line;
        EXPECT_EQ(std::string(filter), c.filter) << c.line;
    }
}

// With no "n" the count is 200. "n" is read wherever it appears, and values below 1, including
// text, become 1. A bare "n" without a colon keeps 200. The count is written even when the result
// is 0, as the -99 start value shows.
TEST(ProtoRecognisers, Profile) {
    struct Case {
        const char *line;
        int want;
        int32_t count;
    } cases[] = {
        {R"({"profile":1})", 1, 200},
        {R"({"profile":1,"n":1000})", 1, 1000},
        {R"({"n": 7,"profile":1})", 1, 7},
        {R"({"profile":1,"n":0})", 1, 1},
        {R"({"profile":1,"n":-5})", 1, 1},
        {R"({"profile":1,"n":"many"})", 1, 1},
        {R"({"profile":1,"n"})", 1, 200},
        {R"({"n":50})", 0, 200},
        {"", 0, 200},
    };
    for (const Case &c : cases) {
        int32_t count = -99;
        EXPECT_EQ(proto_parse_profile(c.line, &count), c.want) << c.line;
        EXPECT_EQ(count, c.count) << c.line;
    }
}

TEST(ProtoEvents, KindNames) {
    struct Case {
        int32_t kind;
        const char *name;
    } cases[] = {{EVENT_PLANE_LOADED, "plane_loaded"}, {EVENT_LIVERY_LOADED, "livery_loaded"},
                 {EVENT_CRASHED, "crashed"}, {EVENT_UNLOADED, "unloaded"}, {EVENT_COMMAND, "command"},
                 {0, "command"}, {-1, "command"}, {99, "command"}};
    // The five known kinds map to their names, and any other value, such as 0, -1 or 99, also
    // gives "command".
    for (const Case &c : cases) EXPECT_STREQ(proto_event_kind_name(c.kind), c.name) << c.kind;
}

// ---- locale --------------------------------------------------------------------------

// A simulator may set a locale with a decimal comma for the whole process; the wire must
// not notice.
TEST(ProtoLocale, DecimalCommaLocaleChangesNothingOnTheWire) {
    // The second is the Windows C runtime's name for it.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "German_Germany.1252") == nullptr) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed (Debian package locales-all)";
    }
    // Formats 0.5 under the active locale; the later check for "0,5" confirms that a decimal comma
    // is really in force.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    const std::string probe_text = probe;

    static const tel_sample samples[] = {{0, 1013.25}, {1, static_cast<double>(0.1f)}};
    static const prof_result results[] = {{0, 125.0 / 3.0}};
    char tel[256], prof[256];
    // Building and parsing happen while the comma locale is active, and the results are checked
    // only afterwards.
    const int tel_len = proto_build_tel(tel, sizeof tel, 0, 1, samples, 2);
    const int prof_len = proto_build_prof(prof, sizeof prof, results, 1);
    static field_def defs[1];
    const int32_t fields = proto_parse_fields(R"({"fields":[{"name":"a","hz":2.5,"eps":0.25}]})", defs, 1);
    // Restoring "C" before any ASSERT means a failed check, which leaves the test early, cannot
    // leave the process in the comma locale.
    std::setlocale(LC_ALL, "C");

    ASSERT_EQ(probe_text, "0,5") << "the locale in force must use a decimal comma for this test to mean anything";
    EXPECT_GT(tel_len, 0);
    EXPECT_STREQ(tel, "{\"t\":\"tel\",\"kf\":0,\"ep\":1,\"v\":{\"0\":1013.25,\"1\":0.10000000149011612}}\n");
    EXPECT_GT(prof_len, 0);
    EXPECT_STREQ(prof, "{\"t\":\"prof\",\"r\":[{\"id\":0,\"ns\":41.67}]}\n");
    ASSERT_EQ(fields, 1);
    EXPECT_EQ(defs[0].hz, 2.5);
    EXPECT_EQ(defs[0].eps, 0.25);
}

} // namespace

// ---- random lines: recognisers and escaping hold their bounds whatever a client sends ----

namespace {

// A 64-bit xorshift generator (shifts 13, 7, 17) with a fixed seed, so every run sees the same
// lines; next returns the low 32 bits.
struct line_maker {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state);
    }
    std::string line() {
        static const char *const pieces[] = {"\"fields\"", "\"name\"", "\"type\":", "\"hz\":", "\"eps\":", "\"peak\":",
                                             "\"commands\"", "\"auth\"", "\"token\"", "\"discover\"", "\"filter\"",
                                             "\"profile\"", "\"n\"", ":", "\"", "{", "}", "[", "]", ",", " ", "\\",
                                             "-7", "1e308", "nan", "0x1p3", "12.5", "sim/a[3]", "\r", "\t"};
        std::string s;
        // 0 to 59 pieces, so the empty line is among the inputs.
        int count = static_cast<int>(next() % 60);
        for (int i = 0; i < count; ++i) {
            // 70% of pieces are protocol fragments, 20% are single bytes from 1 to 255 (never NUL,
            // so c_str covers the whole line), and 10% are runs of up to 399 copies of one letter,
            // which push names, tokens and filters past their caps.
            uint32_t r = next() % 10;
            if (r < 7) {
                s += pieces[next() % (sizeof pieces / sizeof pieces[0])];
            } else if (r < 9) {
                s += static_cast<char>(1 + next() % 255);
            } else {
                s.append(next() % 400, static_cast<char>('a' + next() % 26));
            }
        }
        return s;
    }
};

// True when a NUL lies within the first cap bytes, that is, when the output is a C string inside
// its own buffer.
bool terminated_within(const char *buf, size_t cap) { return std::memchr(buf, '\0', cap) != nullptr; }

} // namespace

// For 20000 lines: auth never returns a negative value, token and filter always end inside their
// buffers, and the profile count is at least 1. Fields give -1 to 256 records and commands 0 to
// 32, each name terminated within NAME_CAP.
TEST(ProtocolRandomLines, RecognisersStayWithinTheirOutputs) {
    line_maker maker;
    static field_def defs[256];
    static char commands[32][NAME_CAP];
    for (int i = 0; i < 20000; ++i) {
        const std::string line = maker.line();
        char token[128], filter[256];
        int32_t count = -99;
        EXPECT_GE(proto_parse_auth(line.c_str(), token, sizeof token), 0);
        EXPECT_TRUE(terminated_within(token, sizeof token));
        proto_parse_discover(line.c_str(), filter, sizeof filter);
        EXPECT_TRUE(terminated_within(filter, sizeof filter));
        proto_parse_profile(line.c_str(), &count);
        EXPECT_GE(count, 1) << line;
        int32_t n = proto_parse_fields(line.c_str(), defs, 256);
        ASSERT_GE(n, -1);
        ASSERT_LE(n, 256);
        for (int32_t k = 0; k < n; ++k) ASSERT_TRUE(terminated_within(defs[k].name, NAME_CAP));
        int32_t c = proto_parse_commands(line.c_str(), commands, 32);
        ASSERT_GE(c, 0);
        ASSERT_LE(c, 32);
        for (int32_t k = 0; k < c; ++k) ASSERT_TRUE(terminated_within(commands[k], NAME_CAP));
    }
}

TEST(ProtocolRandomLines, EscapedTextReadsBackAsAPrefixOfTheSourceWithoutControlBytes) {
    line_maker maker;
    for (int i = 0; i < 20000; ++i) {
        const std::string src = maker.line();
        // Capacity 1 to 300, never 0, so a NUL always fits and can be checked at out[len].
        const size_t cap = 1 + maker.next() % 300;
        std::vector<char> out(cap + 8, '#');
        int len = json_escape(src.c_str(), cap, out.data());
        ASSERT_GE(len, 0);
        ASSERT_LT(static_cast<size_t>(len), cap);
        ASSERT_EQ(out[static_cast<size_t>(len)], '\0');
        // Only out[cap] is checked; it is the first byte past the capacity.
        ASSERT_EQ(out[cap], '#') << "nothing past the capacity";
        std::string back;
        for (int k = 0; k < len; ++k) {
            char ch = out[static_cast<size_t>(k)];
            // Compared as unsigned, so high bytes pass and only control bytes fail.
            ASSERT_GE(static_cast<unsigned char>(ch), 0x20u);
            if (ch == '"') FAIL() << "an unescaped quote";
            // Decoding back: a backslash must start a complete pair, and its second byte must be a
            // quote or a backslash.
            if (ch == '\\') {
                ASSERT_LT(k + 1, len) << "half an escape pair";
                ch = out[static_cast<size_t>(++k)];
                ASSERT_TRUE(ch == '"' || ch == '\\');
            }
            back += ch;
        }
        // kept is the source without bytes below 0x20; the decoded text must equal its first
        // back.size() bytes, so escaping may shorten the text but never alter or reorder it.
        std::string kept;
        for (char ch : src) {
            if (static_cast<unsigned char>(ch) >= 0x20) kept += ch;
        }
        EXPECT_EQ(kept.compare(0, back.size(), back), 0);
    }
}
