// Bounded formatting and locale-free number reading, the base of every message on the wire.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "util/fmt.h"
#include "util/prefault.h"
#include "util/text.h"

namespace {

std::string fmt_one(void (*f)(fmt_writer *, double), double v) {
    char buf[400];
    fmt_writer w;
    fmt_begin(&w, buf, sizeof buf);
    f(&w, v);
    EXPECT_GE(fmt_end(&w), 0);
    return buf;
}

std::string c_printf(const char *format, double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Sets a locale with a decimal comma for one test, as a simulator might for the process.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // The last is the Windows C runtime's name for it.
        const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "German_Germany.1252"};
        for (const char *n : names) {
            if (std::setlocale(LC_ALL, n) != nullptr) {
                have_comma_ = true;
                comma_ = n;
                break;
            }
        }
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    bool have_comma_ = false;
    const char *comma_ = "C";
};

const double kValues[] = {0.0, -0.0, 0.1, 1.0 / 3.0, 1013.25, -2.5e-300, 1e300, 123456789012345678.0,
                          static_cast<double>(0.1f), 5e-324, std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::nan(""), 41.666666666666664, 50.0, 0.005, 0.015, 2.675};

TEST_F(CommaLocale, NumbersMatchTheCLocaleWhateverTheProcessLocale) {
    if (!have_comma_) GTEST_SKIP() << "no locale with a decimal comma installed (locales-all)";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale in force must use a decimal comma for this test to mean anything";
    for (double v : kValues) {
        std::setlocale(LC_ALL, "C");
        std::string g = c_printf("%.17g", v), f = c_printf("%.2f", v);
        std::setlocale(LC_ALL, comma_);
        EXPECT_EQ(fmt_one(fmt_g17, v), g) << v;
        EXPECT_EQ(fmt_one(fmt_f2, v), f) << v;
        EXPECT_EQ(text_atof("0.25"), 0.25);
    }
}

TEST(Fmt, IntegersAsPercentD) {
    const int64_t values[] = {0, -1, 7, 2147483647, -2147483648LL};
    for (int64_t v : values) {
        char buf[32];
        fmt_writer w;
        fmt_begin(&w, buf, sizeof buf);
        fmt_int(&w, v);
        ASSERT_GE(fmt_end(&w), 0);
        EXPECT_EQ(std::string(buf), std::to_string(v));
    }
}

TEST(Fmt, TextCountsOnlyWhenItAndItsNulFit) {
    struct Case {
        size_t cap;
        int want;
    } cases[] = {{6, 5}, {5, -1}, {1, -1}, {0, -1}};
    for (const Case &c : cases) {
        char buf[8] = "xxxxxxx";
        fmt_writer w;
        fmt_begin(&w, buf, c.cap);
        fmt_str(&w, "ab");
        fmt_str(&w, "cde");
        EXPECT_EQ(fmt_end(&w), c.want) << "cap " << c.cap;
        if (c.want > 0) {
            EXPECT_STREQ(buf, "abcde");
        }
        EXPECT_EQ(buf[7], '\0') << "never writes past the capacity";
    }
}

TEST(Text, AtoiReadsLikeTheCLibrary) {
    struct Case {
        const char *in;
        int32_t want;
    } cases[] = {{"42", 42}, {"  -7x", -7}, {"+3", 3}, {"\"10\"", 0}, {"", 0}, {"x1", 0},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"\t\n12]", 12}};
    for (const Case &c : cases) EXPECT_EQ(text_atoi(c.in), c.want) << c.in;
}

TEST(Text, AtofReadsLikeTheCLibraryInTheCLocale) {
    struct Case {
        const char *in;
        double want;
    } cases[] = {{"0.01", 0.01}, {" -2.5e3,", -2500.0}, {"+.5", 0.5}, {"5.", 5.0}, {"\"10\"", 0.0},
                 {"", 0.0}, {"abc", 0.0}, {"1e999", std::numeric_limits<double>::infinity()},
                 {"-1e999", -std::numeric_limits<double>::infinity()}, {"1e-999", 0.0},
                 {"0x10", 16.0}, {"inf", std::numeric_limits<double>::infinity()}, {"12abc", 12.0}};
    for (const Case &c : cases) EXPECT_EQ(text_atof(c.in), c.want) << c.in;
    EXPECT_TRUE(std::isnan(text_atof("nan")));
}

// The same value as the C library's strtod in the C locale (this test process's locale) for
// spellings that a hand-written reader gets wrong: long mantissas whose exponent brings them
// back into or out of range, doubled signs, hexadecimal without digits, subnormals.
TEST(Text, AtofAgreesWithStrtodOnHostileSpellings) {
    const std::string zeros(400, '0'), ones(400, '1');
    const std::vector<std::string> inputs = {
        ones + "e-10", "0." + zeros + "1", "--5", "-+5", "+-5", "- 5", "1" + zeros + "e-400", "0." + zeros + "1e401",
        "-0." + zeros + "1e-9999999999999999999999", ones + "e99999999999999999999", "0x.8p1", "0x", "0x.p1", "0x.",
        "0xg", "1e", "1e+", "1e-", ".e5", ".", "-.", "nan(abc", "nan(a_1)", "-nan", "INFINITY", "-InFx", "0x1p-1080",
        "0X1P-1074", "0x1p1024", "0x" + ones + "p-1700", "0x0." + zeros + "1p1700", "2.4703282292062328e-324",
        "2.4703282292062327e-324", "1.7976931348623158e308", "1.7976931348623159e308", "4.9e-324", "1e-320",
        "\v\f\r 7", "0000000000000000000000000000000000001.5", "1.5e0000000000000000000000000000000000002"};
    for (const std::string &in : inputs) {
        char *number_end = nullptr;
        double want = std::strtod(in.c_str(), &number_end);
        // Nothing converted is a zero; mingw's strtod keeps a lone sign on it ("--5" reads -0).
        if (number_end == in.c_str()) want = 0.0;
        const double got = text_atof(in.c_str());
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << in;
        } else {
            EXPECT_EQ(got, want) << in;
            EXPECT_EQ(std::signbit(got), std::signbit(want)) << in;
        }
    }
}

TEST(Text, CopyCutsAndTerminates) {
    char buf[4];
    EXPECT_EQ(text_copy(buf, sizeof buf, "abcdef"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(text_copy(buf, sizeof buf, nullptr), 0u);
    EXPECT_STREQ(buf, "");
}

// The write step touches each page the object shares exactly once, in steps of at most the
// pages asked for, and leaves every byte as it was, wherever the object starts in its page.
TEST(Prefault, WriteStepVisitsEachPageOfTheObjectOnceAndChangesNothing) {
    struct step_case {
        size_t offset; // where the object starts within its first page
        size_t size;
        int32_t pages; // pages the object shares
    };
    const step_case cases[] = {
        {0, 1, 1},    {0, PREFAULT_PAGE, 1},          {100, PREFAULT_PAGE, 2},
        {4095, 2, 2}, {0, 3 * PREFAULT_PAGE + 1, 4}, {200, 5 * PREFAULT_PAGE, 6},
    };
    alignas(PREFAULT_PAGE) static unsigned char area[8 * PREFAULT_PAGE];
    for (const step_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", size " << c.size);
        for (size_t i = 0; i < sizeof area; i++) area[i] = static_cast<unsigned char>(i * 7 + 3);
        unsigned char *object = area + c.offset;
        size_t cursor = 0;
        EXPECT_EQ(prefault_write_step(object, c.size, &cursor, 0), 0);
        EXPECT_EQ(cursor, 0u);
        int32_t total = 0, calls = 0;
        for (int32_t got = 1; got != 0 && calls < 20; calls++) {
            got = prefault_write_step(object, c.size, &cursor, 2);
            EXPECT_LE(got, 2);
            EXPECT_LE(cursor, c.size);
            total += got;
        }
        EXPECT_EQ(total, c.pages);
        EXPECT_EQ(calls, (c.pages + 1) / 2 + 1); // the last call finds nothing left
        EXPECT_EQ(cursor, c.size);
        for (size_t i = 0; i < sizeof area; i++) ASSERT_EQ(area[i], static_cast<unsigned char>(i * 7 + 3)) << i;
    }
}

} // namespace
