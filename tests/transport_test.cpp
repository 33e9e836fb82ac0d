// The transport service and the session loop, over real loopback sockets. The flight loop and
// the simulator-side producers are played by the test thread: it feeds the stores directly
// and takes configurations with transport_take_config.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "diagnostics/disc.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "support/test_client.h"
#include "support/test_os.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"
#include "transport/transport.h"

using namespace std::chrono_literals;

namespace {

// A range of this test process's own, so the suite passes while another program (a simulator
// with the plug-in) holds 49100-49109.
const int32_t BASE_PORT = test_port_base();
constexpr char BUILD_ID[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char DEFAULT_TOKEN[] = "qtn-vb-4Hw8Ys2LcR6f";
constexpr char TOKEN_ENV[] = "CORVANE_SESSION_TOKEN";
constexpr char HELLO[] = R"({"t":"hello","proto":1,"plugin_version":"0.2.1",)"
                         R"("build_id":"0123456789abcdef0123456789abcdef01234567",)"
                         R"("xplane_version":"120100","arch":"x86_64"})";
// Posted by the fixture before every test, so every test's first client receives it once.
constexpr char BASELINE_IDENT[] = R"({"t":"ident","n":"baseline"})";
constexpr test_ms WAIT = 5000ms;

std::string auth_line(const std::string &token) { return R"({"t":"auth","token":")" + token + "\"}\n"; }

std::string config_line(const std::vector<std::string> &names, const std::vector<std::string> &commands = {}) {
    std::string s = R"({"fields":[)";
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0) s += ",";
        s += R"({"name":")" + names[i] + R"(","type":1,"hz":5,"eps":0.5,"peak":3})";
    }
    s += "]";
    if (!commands.empty()) {
        s += R"(,"commands":[)";
        for (size_t i = 0; i < commands.size(); i++) {
            if (i > 0) s += ",";
            s += "\"" + commands[i] + "\"";
        }
        s += "]";
    }
    return s + "}\n";
}

void post_cfgack(const std::string &text) {
    std::string m = text + "\n";
    transport_post_cfgack(m.data(), static_cast<int32_t>(m.size()));
}
void post_ident(const std::string &text) {
    std::string m = text + "\n";
    transport_post_ident(m.data(), static_cast<int32_t>(m.size()));
}
void post_error(const std::string &text) {
    std::string m = text + "\n";
    transport_post_error(m.data(), static_cast<int32_t>(m.size()));
}

// What the flight loop would take on its next tick.
struct taken_config {
    int32_t result = -1;
    std::vector<field_def> defs = std::vector<field_def>(CONFIG_FIELDS_MAX);
    std::vector<std::array<char, NAME_CAP>> commands = std::vector<std::array<char, NAME_CAP>>(CONFIG_COMMANDS_MAX);
    int32_t command_count = -1;
};

taken_config take_config(int32_t defs_cap = CONFIG_FIELDS_MAX, int32_t commands_cap = CONFIG_COMMANDS_MAX) {
    taken_config t;
    t.result = transport_take_config(t.defs.data(), defs_cap, reinterpret_cast<char (*)[NAME_CAP]>(t.commands.data()),
                                     commands_cap, &t.command_count);
    return t;
}

// Waits for the session to hand a configuration over, as the flight loop would find it.
taken_config wait_for_config() {
    taken_config t;
    wait_until(
        [&] {
            t = take_config();
            return t.result >= 0;
        },
        WAIT);
    return t;
}

std::string wait_for_discover() {
    char filter[256] = "";
    if (!wait_until([&] { return disc_take_request(filter, sizeof filter) == 1; }, WAIT)) return "<none>";
    return filter;
}

int32_t wait_for_profile() {
    int32_t n = -1;
    if (!wait_until([&] { return prof_take_request(&n) == 1; }, WAIT)) return -1;
    return n;
}

bool discover_pending() {
    char filter[256];
    return disc_take_request(filter, sizeof filter) == 1;
}

bool profile_pending() {
    int32_t n;
    return prof_take_request(&n) == 1;
}

// Holds a port on 127.0.0.1 so the transport cannot listen on it.
class port_blocker {
public:
    // Earlier sessions leave the port in TIME_WAIT; a listener may still take it, and a
    // second listener (the transport's) still may not.
    explicit port_blocker(int port) : fd_(test_listen(port, true)) {}
    ~port_blocker() { test_close(fd_); }
    port_blocker(const port_blocker &) = delete;
    port_blocker &operator=(const port_blocker &) = delete;
    bool ok() const { return fd_ != TEST_SOCKET_INVALID; }

private:
    test_socket fd_;
};

// Stand-ins for the simulator's dataref functions, so the profiler has fields to measure.
XPLMDataRef fake_find(const char *) { return reinterpret_cast<XPLMDataRef>(static_cast<uintptr_t>(0x1000)); }
int32_t fake_types(XPLMDataRef) { return 2; }
int32_t fake_read(XPLMDataRef, int32_t, int32_t, double *out) {
    *out = 1.0;
    return 1;
}

int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) n++;
    return n;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_setenv(TOKEN_ENV, nullptr);
        settle_mailboxes();
    }

    void TearDown() override {
        transport_stop();
        test_setenv(TOKEN_ENV, nullptr);
    }

    // The mailboxes outlive a stop, so whatever an earlier test left in them would reach this
    // test's first client. Deliver it now, with a marker error last in the drain order, and
    // leave one known ident behind.
    void settle_mailboxes() {
        post_ident(BASELINE_IDENT);
        const std::string marker = R"({"t":"error","code":"settled"})";
        post_error(marker);
        start();
        test_client c;
        connect_and_auth(c);
        std::string line;
        bool seen = false;
        while (!seen && c.read_line(&line, WAIT)) seen = line == marker;
        ASSERT_TRUE(seen) << "the settling client never received the marker";
        c.close();
        transport_stop();
        (void)take_config();
    }

    void start(int32_t base_port = BASE_PORT) {
        ASSERT_EQ(transport_start(base_port, 1, "0.2.1", BUILD_ID, "120100", "x86_64"), 0);
        port_ = transport_port();
    }

    // Connects, checks the hello and presents the token.
    void connect_and_auth(test_client &c, const std::string &token = DEFAULT_TOKEN) {
        ASSERT_TRUE(c.connect(port_, WAIT));
        std::string hello;
        ASSERT_TRUE(c.read_line(&hello, WAIT));
        ASSERT_EQ(hello, HELLO);
        ASSERT_TRUE(c.send(auth_line(token)));
    }

    // Authenticates and reads the baseline ident, which proves the session has taken the token.
    void connect_authenticated(test_client &c) {
        connect_and_auth(c);
        std::string line;
        ASSERT_TRUE(c.read_line(&line, WAIT));
        ASSERT_EQ(line, BASELINE_IDENT);
    }

    std::string next_line(test_client &c) {
        std::string line;
        EXPECT_TRUE(c.read_line(&line, WAIT)) << "no line arrived";
        return line;
    }

    int32_t port_ = 0;
};

// ---- hello and authentication ----

TEST_F(TransportTest, HelloIsTheFirstLineWithTheStartValues) {
    start();
    test_client c;
    ASSERT_TRUE(c.connect(port_, WAIT));
    // The whole line, ending in a line feed without a carriage return, before anything else.
    EXPECT_EQ(next_line(c), HELLO);

    // Values longer than their fields are cut; a missing one stays empty.
    transport_stop();
    const std::string long_version(40, 'v');
    const std::string long_build(70, 'b');
    ASSERT_EQ(transport_start(BASE_PORT, 1, long_version.c_str(), long_build.c_str(), nullptr, "x86_64-and-more-text"), 0);
    ASSERT_TRUE(c.connect(transport_port(), WAIT));
    EXPECT_EQ(next_line(c), R"({"t":"hello","proto":1,"plugin_version":")" + std::string(31, 'v') +
                                R"(","build_id":")" + std::string(63, 'b') +
                                R"(","xplane_version":"","arch":"x86_64-and-more"})");
}

struct token_case {
    const char *name;
    const char *configured; // null: the variable is unset
    std::string presented;
    bool accepted;
};

TEST_F(TransportTest, OnlyTheConfiguredTokenAuthenticates) {
    const std::string long_token(200, 'k');
    const std::vector<token_case> cases = {
        {"default token", nullptr, DEFAULT_TOKEN, true},
        {"default, one letter in another case", nullptr, "qtn-vb-4Hw8Ys2LcR6F", false},
        {"default, one byte longer", nullptr, std::string(DEFAULT_TOKEN) + "x", false},
        {"default, one byte shorter", nullptr, std::string(DEFAULT_TOKEN).substr(0, 18), false},
        {"default, empty token", nullptr, "", false},
        {"configured token", "s3cret-Token", "s3cret-Token", true},
        {"configured, default presented", "s3cret-Token", DEFAULT_TOKEN, false},
        {"empty setting keeps the default", "", DEFAULT_TOKEN, true},
        {"empty setting, empty token", "", "", false},
        {"long token, same 200 bytes", long_token.c_str(), long_token, true},
        {"long token, its first 127 bytes", long_token.c_str(), long_token.substr(0, 127), true},
        {"long token, its first 126 bytes", long_token.c_str(), long_token.substr(0, 126), false},
    };
    for (const token_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.configured != nullptr) {
            test_setenv(TOKEN_ENV, tc.configured);
        } else {
            test_setenv(TOKEN_ENV, nullptr);
        }
        start();
        test_client c;
        connect_and_auth(c, tc.presented);
        if (tc.accepted) {
            // The first pass after authenticating delivers the ident.
            EXPECT_EQ(next_line(c), BASELINE_IDENT);
        } else {
            // A mismatch: nothing but the hello, then the connection is closed.
            std::string rest;
            EXPECT_TRUE(c.wait_closed(WAIT, &rest));
            EXPECT_EQ(rest, "");
        }
        c.close();
        transport_stop();
    }
}

// Guessing costs the guesser time, and only the guesser: after a wrong token its address's
// next guess is refused unjudged (a right one too) until a pause is over, a pause that doubles
// from 250 ms with each wrong guess; other addresses are answered at once meanwhile.
TEST_F(TransportTest, AWrongGuessPausesItsOwnAddressOnly) {
    start();
    using clock = std::chrono::steady_clock;
    // One guess on a new connection from 127.0.0.N: true when the token was taken.
    auto guess = [&](int from, const std::string &token) {
        test_client c;
        EXPECT_TRUE(c.connect(port_, WAIT, from));
        std::string hello;
        EXPECT_TRUE(c.read_line(&hello, WAIT));
        EXPECT_TRUE(c.send(auth_line(token)));
        std::string line;
        if (c.read_line(&line, WAIT)) return line == BASELINE_IDENT;
        return false;
    };
    // Guesses the right token from the address until it is taken: the time that took.
    auto pause_of = [&](int from, clock::time_point since) {
        EXPECT_TRUE(wait_until([&] { return guess(from, DEFAULT_TOKEN); }, 10000ms));
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count();
    };
    clock::time_point wrong_at = clock::now();
    EXPECT_FALSE(guess(2, "wrong-0"));
    EXPECT_FALSE(guess(2, DEFAULT_TOKEN)) << "refused during the pause, right or not";
    EXPECT_TRUE(guess(3, DEFAULT_TOKEN)) << "another address is answered at once";
    EXPECT_GE(pause_of(2, wrong_at), 250);

    // Each wrong guess doubles the next pause; a right one forgets the address.
    for (int64_t pause : {250, 500, 1000}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause)); // the pause the last guess earned
        wrong_at = clock::now();
        EXPECT_FALSE(guess(4, "wrong"));
    }
    EXPECT_FALSE(guess(4, DEFAULT_TOKEN));
    EXPECT_TRUE(guess(5, DEFAULT_TOKEN));
    EXPECT_GE(pause_of(4, wrong_at), 1000);
    wrong_at = clock::now();
    EXPECT_FALSE(guess(4, "wrong"));
    EXPECT_LT(pause_of(4, wrong_at), 1000) << "the right token ended the doubling";
}

// One packet of many wrong auth lines is one guess: the connection ends at the first, nothing
// after it is judged, and a right token from another address is answered at once.
TEST_F(TransportTest, ManyWrongAuthLinesInOnePacketKeepNobodyOut) {
    start();
    test_client attacker;
    ASSERT_TRUE(attacker.connect(port_, WAIT, 2));
    std::string hello;
    ASSERT_TRUE(attacker.read_line(&hello, WAIT));
    std::string packet;
    for (int i = 0; i < 300; i++) packet += auth_line("wrong-" + std::to_string(i));
    packet += auth_line(DEFAULT_TOKEN) + config_line({"sim/after/guesses"});
    ASSERT_TRUE(attacker.send(packet));
    attacker.close();

    const auto t0 = std::chrono::steady_clock::now();
    test_client c;
    ASSERT_TRUE(c.connect(port_, WAIT, 3));
    ASSERT_TRUE(c.read_line(&hello, WAIT));
    ASSERT_TRUE(c.send(auth_line(DEFAULT_TOKEN)));
    EXPECT_EQ(next_line(c), BASELINE_IDENT);
    std::printf("[ figure ] right token from another address answered %.1f ms after 300 wrong auth lines\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(take_config().result, -1) << "nothing after the first wrong line was taken";
}

// Asked for, the acceptance is the first line after the hello; a wrong token still only closes.
TEST_F(TransportTest, AnAcceptedTokenIsAcknowledgedWhenAsked) {
    start();
    {
        test_client c;
        ASSERT_TRUE(c.connect(port_, WAIT));
        ASSERT_EQ(next_line(c), HELLO);
        ASSERT_TRUE(c.send(std::string("{\"auth\":1,\"token\":\"") + DEFAULT_TOKEN + "\",\"ack\": 1}\n"));
        EXPECT_EQ(next_line(c), "{\"t\":\"auth\",\"ok\":1}");
        EXPECT_EQ(next_line(c), BASELINE_IDENT);
    }
    {
        test_client c;
        ASSERT_TRUE(c.connect(port_, WAIT, 2));
        ASSERT_EQ(next_line(c), HELLO);
        ASSERT_TRUE(c.send("{\"auth\":1,\"token\":\"wrong\",\"ack\":1}\n"));
        std::string rest;
        EXPECT_TRUE(c.wait_closed(WAIT, &rest));
        EXPECT_EQ(rest, "");
    }
}

// Nothing waits out a pause: a guess during it is refused at once, and a stop is never held.
TEST_F(TransportTest, AGuessDuringItsPauseIsRefusedAtOnce) {
    start();
    for (int i = 0; i < 6; i++) {
        test_client c;
        connect_and_auth(c, "wrong");
        ASSERT_TRUE(c.wait_closed(10000ms));
    }
    // The address's pause is now 5 s; this right token is refused without waiting in it.
    test_client c;
    connect_and_auth(c);
    std::string rest;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_closed(WAIT, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms) << "the refusal waited for the pause";
    const auto t1 = std::chrono::steady_clock::now();
    transport_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2000ms);
}

// Asked for in the auth line, everything after it is one zlib stream, flushed at the end of
// every line: a client that inflates what it has received, however little at a time (a small
// receive buffer on a slow link), always finds whole lines, byte for byte those it would have
// got in plain text.
TEST_F(TransportTest, DeflatedStreamDecodesLineByLineOverASlowLink) {
    start();
    test_socket fd = test_connect(port_, 2048);
    ASSERT_NE(fd, TEST_SOCKET_INVALID);
    std::string plain; // bytes before the stream: the hello line
    char buf[512];
    ASSERT_TRUE(wait_until(
        [&] {
            const int n = test_receive(fd, buf, sizeof buf, 50);
            if (n > 0) plain.append(buf, static_cast<size_t>(n));
            return plain.find('\n') != std::string::npos;
        },
        WAIT));
    ASSERT_EQ(plain, std::string(HELLO) + "\n");
    const std::string auth = std::string(R"({"auth":1,"token":")") + DEFAULT_TOKEN + R"(","ack":1,"deflate":1})" "\n";
    ASSERT_TRUE(test_send_all(fd, auth.data(), auth.size()));

    z_stream inflater{};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    std::string text;         // inflated so far
    size_t line_start = 0;    // where the next whole line begins in text
    std::vector<std::string> lines;
    size_t partial_chunks = 0; // receives that ended inside a line before the sync flush
    auto pump = [&](int wait_ms) {
        const int n = test_receive(fd, buf, 97, wait_ms); // odd, small reads
        if (n <= 0) return;
        inflater.next_in = reinterpret_cast<Bytef *>(buf);
        inflater.avail_in = static_cast<uInt>(n);
        char out[4096];
        do {
            inflater.next_out = reinterpret_cast<Bytef *>(out);
            inflater.avail_out = sizeof out;
            const int r = inflate(&inflater, Z_NO_FLUSH);
            ASSERT_TRUE(r == Z_OK || r == Z_BUF_ERROR) << r;
            text.append(out, sizeof out - inflater.avail_out);
        } while (inflater.avail_out == 0);
        size_t nl;
        while ((nl = text.find('\n', line_start)) != std::string::npos) {
            lines.push_back(text.substr(line_start, nl - line_start));
            line_start = nl + 1;
        }
        if (line_start < text.size()) partial_chunks++;
    };
    ASSERT_TRUE(wait_until([&] { pump(20); return lines.size() >= 2; }, WAIT));
    EXPECT_EQ(lines[0], R"({"t":"auth","ok":1})");
    EXPECT_EQ(lines[1], BASELINE_IDENT);

    // Long telemetry lines, published faster than the client reads them.
    std::vector<tel_sample> samples;
    for (int32_t id = 0; id < 256; id++) samples.push_back(tel_sample{id, 1.0 / (id + 3), 4});
    for (int round = 0; round < 40; round++) {
        for (tel_sample &t : samples) t.value += 0.001;
        tel_publish(samples.data(), static_cast<int32_t>(samples.size()), round == 39 ? 1 : 0);
        pump(1);
    }
    ASSERT_TRUE(wait_until(
        [&] {
            pump(20);
            return !lines.empty() && lines.back().rfind(R"({"t":"tel","kf":1,)", 0) == 0;
        },
        WAIT));
    int tel_lines = 0;
    for (size_t i = 2; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.rfind(R"({"t":"tel",)", 0) != 0) continue;
        tel_lines++;
        EXPECT_EQ(l.substr(l.size() - 2), "}}") << "a whole line";
        EXPECT_NE(l.find(R"("255":)"), std::string::npos) << "every value of the merged line";
    }
    EXPECT_GE(tel_lines, 1);
    EXPECT_EQ(line_start, text.size()) << "the stream stops only at line ends";
    std::printf("[ figure ] %zu receives ended inside a line and were completed by later ones\n", partial_chunks);
    inflateEnd(&inflater);
    test_close(fd);
}

TEST_F(TransportTest, SilentClientIsClosedAfterTheAuthWindow) {
    start();
    post_cfgack(R"({"t":"cfgack","queued":1})");
    test_client c;
    ASSERT_TRUE(c.connect(port_, WAIT));
    EXPECT_EQ(next_line(c), HELLO);
    const auto hello_at = std::chrono::steady_clock::now();
    std::string rest;
    ASSERT_TRUE(c.wait_closed(8000ms, &rest));
    const auto open_for = std::chrono::steady_clock::now() - hello_at;
    EXPECT_EQ(rest, "") << "nothing but the hello reaches a client that did not authenticate";
    EXPECT_GE(open_for, 2900ms);
    EXPECT_LE(open_for, 5000ms);

    // What it did not receive is still there for the next client.
    test_client d;
    connect_and_auth(d);
    EXPECT_EQ(next_line(d), R"({"t":"cfgack","queued":1})");
    EXPECT_EQ(next_line(d), BASELINE_IDENT);
}

// ---- requests ----

TEST_F(TransportTest, RequestsAreDispatchedByPrecedence) {
    enum expect_kind { DISCOVER, PROFILE, CONFIG, NOTHING };
    struct request_case {
        const char *line;
        expect_kind kind;
    };
    const request_case cases[] = {
        {R"({"t":"discover","filter":"sim/a","fields":[{"name":"x"}]})", DISCOVER},
        {R"({"fields":[{"name":"x"}],"t":"profile","n":7})", PROFILE},
        {R"({"t":"profile","n":7,"discover":1,"filter":"sim/a"})", DISCOVER},
        {R"({"fields":[{"name":"x"}],"commands":["sim/c"]})", CONFIG},
        {R"({"commands":["sim/c"]})", NOTHING},
        {R"({"t":"auth","token":"qtn-vb-4Hw8Ys2LcR6f"})", NOTHING},
        {R"({"t":"something else"})", NOTHING},
    };
    start();
    test_client c;
    connect_authenticated(c);
    for (const request_case &rc : cases) {
        SCOPED_TRACE(rc.line);
        ASSERT_TRUE(c.send(std::string(rc.line) + "\n"));
        switch (rc.kind) {
        case DISCOVER:
            EXPECT_EQ(wait_for_discover(), "sim/a");
            break;
        case PROFILE:
            EXPECT_EQ(wait_for_profile(), 7);
            break;
        case CONFIG: {
            taken_config t = wait_for_config();
            ASSERT_EQ(t.result, 1);
            EXPECT_STREQ(t.defs[0].name, "x");
            ASSERT_EQ(t.command_count, 1);
            EXPECT_STREQ(t.commands[0].data(), "sim/c");
            break;
        }
        case NOTHING:
            // A following discover request shows the line has been handled.
            ASSERT_TRUE(c.send("{\"t\":\"discover\",\"filter\":\"sentinel/\"}\n"));
            EXPECT_EQ(wait_for_discover(), "sentinel/");
            break;
        }
        // The line was handled as its first match only.
        EXPECT_FALSE(discover_pending());
        EXPECT_FALSE(profile_pending());
        EXPECT_EQ(take_config().result, -1);
    }
    // An auth request after authentication neither ends nor disturbs the session.
    post_cfgack(R"({"t":"cfgack","still":1})");
    EXPECT_EQ(next_line(c), R"({"t":"cfgack","still":1})");
}

TEST_F(TransportTest, ConfigurationIsTakenOnceAndReplacedByALaterOne) {
    // Nothing pending, also before this test's start.
    taken_config none = take_config();
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.command_count, 0);

    start();
    test_client c;
    connect_authenticated(c);

    ASSERT_TRUE(c.send(config_line({"sim/a", "sim/b[3]"}, {"sim/cmd/one", "sim/cmd/two"})));
    taken_config t = wait_for_config();
    ASSERT_EQ(t.result, 2);
    EXPECT_STREQ(t.defs[0].name, "sim/a");
    EXPECT_EQ(t.defs[0].type, 1);
    EXPECT_EQ(t.defs[0].hz, 5.0);
    EXPECT_EQ(t.defs[0].eps, 0.5);
    EXPECT_EQ(t.defs[0].peak, 3);
    EXPECT_STREQ(t.defs[1].name, "sim/b[3]");
    ASSERT_EQ(t.command_count, 2);
    EXPECT_STREQ(t.commands[1].data(), "sim/cmd/two");
    EXPECT_EQ(take_config().result, -1) << "a configuration is taken once";

    // A second configuration before the tick replaces the first.
    const int64_t stored = transport_configs_stored();
    ASSERT_TRUE(c.send(config_line({"sim/first"}, {"sim/cmd/first"}) + config_line({"sim/second"})));
    ASSERT_TRUE(wait_until([&] { return transport_configs_stored() == stored + 2; }, WAIT));
    t = take_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/second");
    EXPECT_EQ(t.command_count, 0);

    // No fields is still a configuration.
    ASSERT_TRUE(c.send("{\"fields\":[]}\n"));
    t = wait_for_config();
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.command_count, 0);

    // A take with less room keeps the first records; the rest leave with the pending flag.
    ASSERT_TRUE(c.send(config_line({"sim/1", "sim/2", "sim/3"}, {"sim/c1", "sim/c2", "sim/c3"})));
    taken_config small;
    ASSERT_TRUE(wait_until(
        [&] {
            small = take_config(2, 1);
            return small.result >= 0;
        },
        WAIT));
    EXPECT_EQ(small.result, 2);
    EXPECT_STREQ(small.defs[1].name, "sim/2");
    EXPECT_EQ(small.command_count, 1);
    EXPECT_STREQ(small.commands[0].data(), "sim/c1");
    EXPECT_EQ(take_config().result, -1);
}

// ---- framing ----

TEST_F(TransportTest, LinesSplitOverSendsOrSharingOneAreEachHandledOnce) {
    start();
    test_client c;
    ASSERT_TRUE(c.connect(port_, WAIT));
    ASSERT_EQ(next_line(c), HELLO);

    // A config before authenticating is ignored; the auth, split over three sends, counts.
    ASSERT_TRUE(c.send(config_line({"sim/early"})));
    const std::string auth = auth_line(DEFAULT_TOKEN);
    const size_t third = auth.size() / 3;
    for (size_t at = 0; at < auth.size(); at += third) {
        ASSERT_TRUE(c.send(auth.substr(at, third)));
        // Gives the session a chance to read each part on its own; the outcome does not depend on it.
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_EQ(next_line(c), BASELINE_IDENT);
    EXPECT_EQ(take_config().result, -1) << "a config sent before the auth was ignored";

    // A config split in the middle of a name.
    const std::string config = config_line({"sim/split/name"});
    ASSERT_TRUE(c.send(config.substr(0, 20)));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(c.send(config.substr(20)));
    taken_config t = wait_for_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/split/name");

    // Several requests in one send, ending in half a line that the next send completes.
    const std::string profile = "{\"t\":\"profile\",\"n\":5}\n";
    ASSERT_TRUE(c.send(config_line({"sim/one"}) + "{\"t\":\"discover\",\"filter\":\"sim/\"}\n" +
                       profile.substr(0, 10)));
    EXPECT_EQ(wait_for_discover(), "sim/");
    ASSERT_TRUE(c.send(profile.substr(10)));
    EXPECT_EQ(wait_for_profile(), 5);
    t = take_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/one");
}

TEST_F(TransportTest, AuthAndConfigInOneReceiveAreHandledInOrder) {
    start();
    // A matching auth followed by a config: both count.
    {
        test_client c;
        ASSERT_TRUE(c.connect(port_, WAIT));
        ASSERT_EQ(next_line(c), HELLO);
        ASSERT_TRUE(c.send(auth_line(DEFAULT_TOKEN) + config_line({"sim/after/auth"})));
        taken_config t = wait_for_config();
        ASSERT_EQ(t.result, 1);
        EXPECT_STREQ(t.defs[0].name, "sim/after/auth");
        EXPECT_EQ(next_line(c), BASELINE_IDENT);
    }
    // A wrong token, then the right one and a config: one guess per connection, so nothing
    // after the wrong token is taken, and the session ends without sending anything.
    {
        test_client c;
        ASSERT_TRUE(c.connect(port_, WAIT));
        ASSERT_EQ(next_line(c), HELLO);
        post_cfgack(R"({"t":"cfgack","for":"nobody"})");
        ASSERT_TRUE(c.send(auth_line("wrong") + auth_line(DEFAULT_TOKEN) + config_line({"sim/late"})));
        std::string rest;
        EXPECT_TRUE(c.wait_closed(WAIT, &rest));
        EXPECT_EQ(rest, "");
        EXPECT_EQ(take_config().result, -1);
    }
}

TEST_F(TransportTest, OverlongLineIsHandledOnceWithItsFirst32767Bytes) {
    start();
    test_client c;
    connect_authenticated(c);

    // The name "ab" closes on the line's 32767th byte. Everything after it is lost, including
    // a field and a discover key that, read as a line of their own, would be a request.
    std::string line = R"({"fields":[{"name":"first"})";
    const std::string edge = R"(,{"name":"ab")";
    line += std::string(32767 - line.size() - edge.size(), ' ') + edge;
    ASSERT_EQ(line.size(), 32767u);
    line += R"(},{"name":"late"}],"discover":1,"filter":"tail/")";
    line += std::string(40000 - line.size() - 1, ' ') + "}";
    ASSERT_EQ(line.size(), 40000u);
    ASSERT_TRUE(c.send(line + "\n" + "{\"t\":\"profile\",\"n\":3}\n"));

    EXPECT_EQ(wait_for_profile(), 3);
    taken_config t = take_config();
    ASSERT_EQ(t.result, 2);
    EXPECT_STREQ(t.defs[0].name, "first");
    EXPECT_STREQ(t.defs[1].name, "ab");
    EXPECT_FALSE(discover_pending()) << "the dropped tail must not be handled as a line";

    // The next line starts from an empty buffer.
    ASSERT_TRUE(c.send(config_line({"sim/next"})));
    t = wait_for_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/next");
}

TEST_F(TransportTest, CarriageReturnsStayInTheLineAndNulEndsIt) {
    start();
    test_client c;
    ASSERT_TRUE(c.connect(port_, WAIT));
    ASSERT_EQ(next_line(c), HELLO);
    // Empty lines are lines like any other, and nothing to an unauthenticated session.
    ASSERT_TRUE(c.send("\n\r\n{\"t\":\"auth\",\"token\":\"qtn-vb-4Hw8Ys2LcR6f\"}\r\n"));
    ASSERT_EQ(next_line(c), BASELINE_IDENT);

    ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"sim/crlf\"}]}\r\n"));
    taken_config t = wait_for_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/crlf");

    // What follows a NUL inside a line is not seen: a discover request with no filter.
    ASSERT_TRUE(c.send(std::string("{\"t\":\"discover\"\0,\"filter\":\"sim/\"}\r\n", 35)));
    EXPECT_EQ(wait_for_discover(), "");
}

// ---- what goes out ----

TEST_F(TransportTest, EachPassSendsMailboxesTelemetryEventsThenOnePageOfEachList) {
    start();
    // Queued while no client is connected; the transport start emptied the stores before.
    post_cfgack(R"({"t":"cfgack","n":1})");
    post_ident(R"({"t":"ident","n":"second"})");
    post_error(R"({"t":"error","code":"unclean_shutdown","msg":"x"})");
    tel_set_epoch(7);
    const tel_sample samples[] = {{0, 1.5}, {100000, -2.0}};
    tel_publish(samples, 2, 1);
    for (int i = 0; i < 10; i++) {
        sim_event e{};
        e.kind = i == 0 ? EVENT_PLANE_LOADED : EVENT_COMMAND;
        e.epoch = 7;
        std::snprintf(e.text, sizeof e.text, "sim/cmd/%d", i);
        events_push(&e);
    }
    for (int i = 0; i < 70; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "sim/listed/%02d", i);
        disc_add(name, 2, 0, "");
    }
    fields_clear();
    for (int i = 0; i < 70; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "sim/profiled/%02d", i);
        ASSERT_EQ(fields_add(name, 2, 20.0, 0.0, 0, 20.0), i);
    }
    fields_resolve(fake_find, fake_types);
    prof_run(fake_read, 1);

    test_client c;
    connect_and_auth(c);
    EXPECT_EQ(next_line(c), R"({"t":"cfgack","n":1})");
    EXPECT_EQ(next_line(c), R"({"t":"ident","n":"second"})");
    EXPECT_EQ(next_line(c), R"({"t":"error","code":"unclean_shutdown","msg":"x"})");
    EXPECT_EQ(next_line(c), R"({"t":"tel","kf":1,"ep":7,"v":{"0":1.5,"100000":-2}})");
    EXPECT_EQ(next_line(c), R"({"t":"evt","kind":"plane_loaded","epoch":7,"s":"sim/cmd/0"})");
    for (int i = 1; i < 10; i++) {
        EXPECT_EQ(next_line(c), R"({"t":"evt","kind":"command","epoch":7,"s":"sim/cmd/)" + std::to_string(i) + "\"}");
    }
    // One page of each list per pass: disc, prof, then the second page of each.
    std::string line = next_line(c);
    EXPECT_EQ(line.rfind(R"({"t":"disc","more":1,"refs":[{"n":"sim/listed/00","ty":2,"w":0},)", 0), 0u) << line;
    EXPECT_EQ(count_of(line, "\"n\":"), 64);
    line = next_line(c);
    EXPECT_EQ(line.rfind(R"({"t":"prof","r":[{"id":0,"ns":)", 0), 0u) << line;
    EXPECT_EQ(count_of(line, "\"id\":"), 64);
    line = next_line(c);
    EXPECT_EQ(line.rfind(R"({"t":"disc","more":0,"refs":[{"n":"sim/listed/64")", 0), 0u) << line;
    EXPECT_EQ(count_of(line, "\"n\":"), 6);
    line = next_line(c);
    EXPECT_EQ(line.rfind(R"({"t":"prof","r":[{"id":64,)", 0), 0u) << line;
    EXPECT_EQ(count_of(line, "\"id\":"), 6);
    fields_clear();

    // Nothing more was queued; a new telemetry batch arrives on its own.
    tel_publish(samples, 1, 0);
    EXPECT_EQ(next_line(c), R"({"t":"tel","kf":0,"ep":7,"v":{"0":1.5}})");
}

TEST_F(TransportTest, DiscoveryPageOfLongNamesFitsItsMessage) {
    start();
    // 64 names of 255 bytes, each with quotes that double in the escaped form.
    std::string name(255, 'n');
    for (size_t i = 0; i < name.size(); i += 4) name[i] = '"';
    for (int i = 0; i < 64; i++) disc_add(name.c_str(), -2147483647 - 1, -2147483647 - 1, "");
    test_client c;
    connect_authenticated(c);
    std::string line = next_line(c);
    EXPECT_EQ(line.rfind(R"({"t":"disc","more":0,"refs":[)", 0), 0u);
    EXPECT_EQ(count_of(line, R"("ty":-2147483648,"w":-2147483648})"), 64);
}

TEST_F(TransportTest, ErrorGoesToTheFirstClientOnlyAndIdentToEachClientOnce) {
    start();
    post_ident(R"({"t":"ident","n":"loaded"})");
    post_error(R"({"t":"error","code":"unclean_shutdown","msg":"before"})");
    {
        test_client first;
        connect_and_auth(first);
        EXPECT_EQ(next_line(first), R"({"t":"ident","n":"loaded"})");
        EXPECT_EQ(next_line(first), R"({"t":"error","code":"unclean_shutdown","msg":"before"})");
    }
    test_client second;
    connect_and_auth(second);
    EXPECT_EQ(next_line(second), R"({"t":"ident","n":"loaded"})");
    // A marker shows that neither the error nor the ident came again.
    post_cfgack(R"({"t":"cfgack","marker":1})");
    EXPECT_EQ(next_line(second), R"({"t":"cfgack","marker":1})");
    // A connected client receives a new ident once.
    post_ident(R"({"t":"ident","n":"reloaded"})");
    EXPECT_EQ(next_line(second), R"({"t":"ident","n":"reloaded"})");
    post_cfgack(R"({"t":"cfgack","marker":2})");
    EXPECT_EQ(next_line(second), R"({"t":"cfgack","marker":2})");
}

TEST_F(TransportTest, MailboxesOutliveStopAndStart) {
    start();
    post_cfgack(R"({"t":"cfgack","n":"replaced"})");
    post_cfgack(R"({"t":"cfgack","n":"kept"})");
    post_ident(R"({"t":"ident","n":"kept"})");
    transport_stop();
    // Posts and takes are safe while the transport is down.
    post_error(R"({"t":"error","code":"while_stopped"})");
    EXPECT_EQ(take_config().result, -1);

    start();
    test_client c;
    connect_and_auth(c);
    EXPECT_EQ(next_line(c), R"({"t":"cfgack","n":"kept"})");
    EXPECT_EQ(next_line(c), R"({"t":"ident","n":"kept"})");
    EXPECT_EQ(next_line(c), R"({"t":"error","code":"while_stopped"})");
    post_cfgack(R"({"t":"cfgack","marker":1})");
    EXPECT_EQ(next_line(c), R"({"t":"cfgack","marker":1})");
}

// ---- sessions and the service ----

TEST_F(TransportTest, SecondClientWaitsInTheBacklogAndGetsAFreshWindow) {
    start();
    test_client first;
    connect_authenticated(first);

    test_client second;
    ASSERT_TRUE(second.connect(port_, WAIT));
    const auto queued_at = std::chrono::steady_clock::now();
    // The first session goes on serving while the second client waits without a hello.
    ASSERT_TRUE(first.send(config_line({"sim/first/client"})));
    ASSERT_EQ(wait_for_config().result, 1);
    // Longer than an authentication window, counted from the second client's connect.
    ASSERT_TRUE(second.quiet_for(3200ms));
    ASSERT_GE(std::chrono::steady_clock::now() - queued_at, 3000ms);

    first.close();
    EXPECT_EQ(next_line(second), HELLO);
    ASSERT_TRUE(second.send(auth_line(DEFAULT_TOKEN)));
    EXPECT_EQ(next_line(second), BASELINE_IDENT);
    ASSERT_TRUE(second.send(config_line({"sim/second/client"})));
    taken_config t = wait_for_config();
    ASSERT_EQ(t.result, 1);
    EXPECT_STREQ(t.defs[0].name, "sim/second/client");
}

TEST_F(TransportTest, StopDuringASessionClosesClientAndListener) {
    start();
    test_client c;
    connect_authenticated(c);
    transport_stop();
    std::string rest;
    EXPECT_TRUE(c.wait_closed(WAIT, &rest));
    EXPECT_EQ(rest, "");
    test_client late;
    EXPECT_FALSE(late.connect(port_, 0ms)) << "the listening socket is closed";
}

TEST_F(TransportTest, PortFallsBackPastOccupiedPorts) {
    // Ports no session has been served on (see test_port_base_spare).
    const int32_t base = test_port_base_spare();
    {
        port_blocker p0(base), p1(base + 1);
        ASSERT_TRUE(p0.ok() && p1.ok());
        start(base);
        EXPECT_EQ(transport_port(), base + 2);
        test_client c;
        ASSERT_TRUE(c.connect(base + 2, WAIT));
        EXPECT_EQ(next_line(c), HELLO);
        c.close();
        transport_stop();
    }
    {
        std::vector<std::unique_ptr<port_blocker>> all;
        for (int32_t i = 0; i < TRANSPORT_PORT_COUNT; i++) {
            all.push_back(std::make_unique<port_blocker>(base + i));
            ASSERT_TRUE(all.back()->ok()) << "port " << base + i;
        }
        EXPECT_EQ(transport_start(base, 1, "0.2.1", BUILD_ID, "120100", "x86_64"), -1);
        EXPECT_EQ(transport_port(), 0);
        // The half-started transport still takes posts, and its stop cleans up.
        post_cfgack(R"({"t":"cfgack","n":"after_failed_start"})");
        transport_stop();
    }
    start(base);
    EXPECT_EQ(transport_port(), base);
    test_client c;
    connect_and_auth(c);
    EXPECT_EQ(next_line(c), R"({"t":"cfgack","n":"after_failed_start"})");
}

} // namespace

namespace {

// ---- a client that stops reading ----

// Connects with a small receive buffer, authenticates and then never reads again.
test_socket connect_and_stall(int port) {
    test_socket fd = test_connect(port, 4096);
    std::string auth = auth_line(DEFAULT_TOKEN);
    if (!test_send_all(fd, auth.data(), auth.size())) {
        test_close(fd);
        return TEST_SOCKET_INVALID;
    }
    return fd;
}

} // namespace

TEST_F(TransportTest, StalledClientNeverHoldsUpThePostsAndIsDroppedAfterTheSendTimeOut) {
    start();
    test_socket fd = connect_and_stall(port_);
    ASSERT_NE(fd, TEST_SOCKET_INVALID);
    // Keep the mailbox and the frame store full until the session's sends block on the
    // stalled client and a telemetry send gives up; a session that ends asks for a keyframe.
    const std::string big(TRANSPORT_MAILBOX_CAP - 1, 'x');
    const tel_sample sample{0, 1.0};
    ASSERT_TRUE(wait_until([&] { return tel_take_keyframe_request() == 1; }, WAIT)) << "the session began";
    auto slowest = std::chrono::steady_clock::duration::zero();
    bool ended = wait_until(
        [&] {
            auto t0 = std::chrono::steady_clock::now();
            transport_post_cfgack((big + "\n").data(), TRANSPORT_MAILBOX_CAP);
            auto took = std::chrono::steady_clock::now() - t0;
            if (took > slowest) slowest = took;
            tel_publish(&sample, 1, 0);
            return tel_take_keyframe_request() == 1;
        },
        60000ms);
    test_close(fd);
    EXPECT_TRUE(ended) << "a send to a client that stops reading fails after its time-out";
    // A post that waited for the network would have taken the whole send time-out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1000);
}

// ---- stopping never waits on a client ----

// With polls far longer than any test, a stop that returns was ended by its wake, not by a
// poll running out; and the send time-out is 5 s, so a stop that returns well within it did
// not wait for a blocked send to give up.
constexpr test_ms LONG_POLL = 60000ms;
constexpr test_ms SEND_TIMEOUT = 5000ms;

class TransportStop : public TransportTest {
protected:
    void TearDown() override {
        TransportTest::TearDown();
        transport_set_poll_ms(25, 200);
    }

    test_ms timed_stop() {
        auto t0 = std::chrono::steady_clock::now();
        transport_stop();
        return std::chrono::duration_cast<test_ms>(std::chrono::steady_clock::now() - t0);
    }
};

TEST_F(TransportStop, StopWithoutAClientOrWithAQuietOneEndsTheWaitAtOnce) {
    transport_set_poll_ms(LONG_POLL.count(), LONG_POLL.count());
    start();
    test_client c;
    connect_authenticated(c);
    EXPECT_LT(timed_stop(), LONG_POLL / 2) << "waiting for the client's data";
    EXPECT_TRUE(c.wait_closed(WAIT));

    start();
    test_client gone;
    connect_authenticated(gone);
    ASSERT_TRUE(wait_until([] { return tel_take_keyframe_request() == 1; }, WAIT)) << "the session began";
    gone.close();
    // A session that ends asks for a keyframe; its thread then waits for the next client.
    ASSERT_TRUE(wait_until([] { return tel_take_keyframe_request() == 1; }, WAIT)) << "the session ended";
    EXPECT_LT(timed_stop(), LONG_POLL / 2) << "waiting for a client";
}

TEST_F(TransportStop, StopWhileASendIsBlockedOnAClientThatStoppedReadingClosesItAtOnce) {
    transport_set_poll_ms(LONG_POLL.count(), LONG_POLL.count());
    start();
    test_socket fd = connect_and_stall(port_);
    ASSERT_NE(fd, TEST_SOCKET_INVALID);
    // Each post wakes the session, which begins a pass and sends it; once the stalled
    // client's window and the kernel's buffers are full, a send blocks and the next post
    // begins no pass.
    const std::string big(TRANSPORT_MAILBOX_CAP - 1, 'x');
    bool blocked = false;
    for (int i = 0; i < 4000 && !blocked; i++) {
        int64_t before = transport_session_passes();
        transport_post_cfgack((big + "\n").data(), TRANSPORT_MAILBOX_CAP);
        blocked = !wait_until([&] { return transport_session_passes() > before; }, 500ms);
    }
    ASSERT_TRUE(blocked) << "the session never blocked in a send";

    EXPECT_LT(timed_stop(), SEND_TIMEOUT / 2);
    // The client sees its connection end once it reads what was already on its way.
    bool closed = false;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!closed && std::chrono::steady_clock::now() < deadline) closed = test_receive(fd, buf, sizeof buf, 10) < 0;
    test_close(fd);
    EXPECT_TRUE(closed);
}

// ---- platform failures, injected ----

#if defined(CORVANE_FAULTS)
#include "platform/fault.h"

class TransportFaults : public TransportTest {
protected:
    void TearDown() override {
        fault_disarm_all();
        TransportTest::TearDown();
    }
};

TEST_F(TransportFaults, SessionThreadThatCannotStartLeavesNothingListening) {
    fault_arm(FAULT_THREAD_START, 0, 1);
    EXPECT_EQ(transport_start(BASE_PORT, 1, "0.2.1", BUILD_ID, "120100", "x86_64"), -1);
    EXPECT_EQ(transport_port(), BASE_PORT) << "the port that was bound is still reported";
    test_client refused;
    EXPECT_FALSE(refused.connect(BASE_PORT, 0ms)) << "the listening socket was closed";
    transport_stop();
    start();
    test_client c;
    connect_authenticated(c);
}

TEST_F(TransportFaults, FailedAcceptIsFollowedByTheNextOne) {
    start();
    fault_arm(FAULT_ACCEPT, 0, 1);
    test_client c;
    connect_authenticated(c);
}

TEST_F(TransportFaults, FailedReceiveEndsTheSessionAndTheNextClientIsServed) {
    start();
    test_client c;
    connect_authenticated(c);
    (void)tel_take_keyframe_request();
    fault_arm(FAULT_RECV, 0, 1);
    ASSERT_TRUE(c.send("{\"nothing\":1}\n"));
    EXPECT_TRUE(c.wait_closed(WAIT));
    EXPECT_TRUE(wait_until([] { return tel_take_keyframe_request() == 1; }, WAIT)) << "an ended session asks for a keyframe";
    test_client next;
    ASSERT_TRUE(next.connect(port_, WAIT));
    EXPECT_EQ(next_line(next), HELLO);
}

// A message that does not leave whole must end the session: a cut cfgack with the next tel
// line glued onto it would be one corrupt line. Nothing after the failed send reaches the
// client, and the next client starts with a keyframe.
TEST_F(TransportFaults, AFailedSendOfAnyMessageEndsTheSession) {
    start();
    const tel_sample one{1, 2.5};
    const struct {
        const char *what;
        std::function<void()> queue;
    } cases[] = {
        {"cfgack", [] { post_cfgack(R"({"t":"cfgack","n":"lost"})"); }},
        {"ident", [] { post_ident(R"({"t":"ident","n":"lost"})"); }},
        {"error", [] { post_error(R"({"t":"error","code":"lost"})"); }},
        {"tel", [&] { tel_publish(&one, 1, 0); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        post_ident(BASELINE_IDENT);
        test_client c;
        connect_authenticated(c);
        (void)tel_take_keyframe_request();
        // Nothing else is queued, so the first send after the arming is this message's.
        fault_arm(FAULT_SEND, 0, 1);
        k.queue();
        std::string rest;
        EXPECT_TRUE(c.wait_closed(WAIT, &rest));
        EXPECT_EQ(rest, "") << "nothing follows a failed send";
        EXPECT_TRUE(wait_until([] { return tel_take_keyframe_request() == 1; }, WAIT));
    }
}
#endif
