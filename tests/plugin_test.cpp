// The plug-in as the simulator loads it: the real CorvanePlugin.xpl inside corvane-sim, a
// separate process, talked to over TCP on the port its port file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "simhost.h"
#include "support/sim_process.h"
#include "support/test_client.h"
#include "support/test_os.h"

namespace {

const std::string kPortFile = "Resources/plugins/CorvanePlugin/port.txt";
const std::string kMarker = "Resources/plugins/CorvanePlugin/crash-marker.txt";
const std::string kDefaultToken = "qtn-vb-4Hw8Ys2LcR6f";
const std::string kMarkerLong = " acf C172 Cessna 172 SP Skyhawk - 180HP";
// Text files end their lines as the platform's text mode writes them.
#if defined(_WIN32)
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif
constexpr test_ms kStart{15000};
constexpr test_ms kLine{5000};

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A simulator for one test, always ended at the test's end.
class Sim : public ::testing::Test {
protected:
    void SetUp() override { test_use_own_ports(); }

    void TearDown() override {
        for (sim_process &p : sims_) sim_kill(&p);
    }

    sim_process *start(const std::string &root, const std::vector<std::string> &args = {}) {
        sims_.emplace_back();
        sim_process *p = &sims_.back();
        EXPECT_TRUE(sim_start(p, root, args));
        port_ = sim_wait_port(p, static_cast<int>(kStart.count()));
        EXPECT_GT(port_, 0) << "no port file; output:\n" << p->output;
        return p;
    }

    // Connects, checks the hello and authenticates with the default token.
    void connect(test_client *c) {
        ASSERT_TRUE(c->connect(port_, kLine));
        std::string hello;
        ASSERT_TRUE(c->read_line(&hello, kLine));
        ASSERT_EQ(hello.rfind("{\"t\":\"hello\",\"proto\":1,\"plugin_version\":\"0.2.1\",\"build_id\":\"", 0), 0u)
            << hello;
        ASSERT_TRUE(c->send("{\"auth\":1,\"token\":\"" + kDefaultToken + "\"}\n"));
    }

    // Reads lines until one starts with prefix; the lines before it go to *skipped.
    std::string read_until(test_client *c, const std::string &prefix, std::vector<std::string> *skipped = nullptr) {
        std::string line;
        while (c->read_line(&line, kLine)) {
            if (line.rfind(prefix, 0) == 0) return line;
            if (skipped != nullptr) skipped->push_back(line);
        }
        ADD_FAILURE() << "no line starting with " << prefix;
        return "";
    }

    std::deque<sim_process> sims_;
    int port_ = -1;
};

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const std::string &l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::string build_id_of(const std::string &hello_or_marker) {
    std::smatch m;
    std::regex re("([0-9a-f]{40})");
    return std::regex_search(hello_or_marker, m, re) ? m.str(1) : "";
}

// Listens on the port on all interfaces, as the plug-in does; the socket, or invalid.
test_socket listen_on(int port) { return test_listen(port, false); }

TEST_F(Sim, LogLinesPortFileAndCleanEndAfterSeconds) {
    sim_process *p = start(sim_fresh_root(test_name()), {"--seconds", "2"});
    ASSERT_TRUE(sim_wait_output(p, "Corvane: XPluginStop\n", 15000)) << p->output;
    EXPECT_EQ(sim_quit(p, 5000), 0);
    const std::string want = "Corvane: XPluginStart v0.2.1\nCorvane: listening on 0.0.0.0:" + std::to_string(port_) +
                             "\n";
    EXPECT_EQ(p->output.find(want), 0u) << p->output;
    EXPECT_TRUE(contains(p->output, "Corvane: XPluginDisable\nCorvane: XPluginStop\n")) << p->output;
    EXPECT_EQ(sim_file(*p, kPortFile), std::to_string(port_) + kLineEnd);
    EXPECT_EQ(sim_file(*p, "Log.txt"), p->output);
    EXPECT_FALSE(sim_file_exists(*p, kMarker)) << "a clean end deletes the crash marker";
}

TEST_F(Sim, SignalsEndTheSimulatorCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        sim_process *p = start(sim_fresh_root(test_name() + std::to_string(sig)));
        ASSERT_GT(port_, 0);
        const int status = sim_signal(p, sig, 10000);
        // Wine gives a program under a test runner's pipes no console, so no Ctrl-Break can be
        // sent; the Python suite sends the interrupt from outside instead.
        if (status == -2) GTEST_SKIP() << "no console to deliver an interrupt through";
        EXPECT_EQ(status, 0) << "signal " << sig;
        EXPECT_TRUE(contains(p->output, "Corvane: XPluginDisable\nCorvane: XPluginStop\n")) << p->output;
        EXPECT_FALSE(sim_file_exists(*p, kMarker));
    }
}

TEST_F(Sim, PortFileAndLogNameALaterPortWhenTheFirstIsTaken) {
    const int taken = test_port_base();
    const test_socket fd = listen_on(taken);
    ASSERT_NE(fd, TEST_SOCKET_INVALID) << taken;
    sim_process *p = start(sim_fresh_root(test_name()));
    test_close(fd);
    EXPECT_EQ(port_, taken + 1);
    EXPECT_EQ(sim_file(*p, kPortFile), std::to_string(port_) + kLineEnd);
    EXPECT_TRUE(sim_wait_output(p, "Corvane: listening on 0.0.0.0:" + std::to_string(port_) + "\n", 5000));
}

// The one test that needs the simulator's own range: without the test override the plug-in
// listens on the first free port of 49100-49109.
// 49100-49109 is shared with every program on the machine (a running simulator, another
// suite): the test takes a network namespace of its own, where it alone holds ports, and holds
// 49100 itself so the plug-in must take the next one.
TEST_F(Sim, WithoutTheTestOverrideListensOnTheFirstFreePortFrom49100) {
    const std::string why = test_enter_own_network();
    if (!why.empty()) GTEST_SKIP() << "the fixed range can only be checked away from other programs: " << why;
    test_socket held = listen_on(49100);
    ASSERT_NE(held, TEST_SOCKET_INVALID);
    test_setenv("CORVANE_TEST_BASE_PORT", nullptr);
    sim_process *p = start(sim_fresh_root(test_name()));
    test_use_own_ports();
    EXPECT_EQ(port_, 49101);
    test_client c;
    connect(&c);
    EXPECT_EQ(read_until(&c, "{\"t\":\"ident\"").rfind("{\"t\":\"ident\"", 0), 0u);
    EXPECT_EQ(sim_quit(p, 10000), 0);
    test_close(held);
}

TEST_F(Sim, UncleanShutdownIsReportedToTheFirstClientOnly) {
    std::string root = sim_fresh_root(test_name());
    sim_process *p = start(root);
    {
        test_client c;
        connect(&c);
        std::vector<std::string> lines;
        read_until(&c, "{\"t\":\"evt\",\"kind\":\"livery_loaded\"", &lines);
        // One ident, or two when the client was in before the aircraft's load: each post
        // wakes the session, and a connected client receives every ident.
        const int idents = count_prefix(lines, "{\"t\":\"ident\"");
        EXPECT_TRUE(idents == 1 || idents == 2) << idents;
        EXPECT_EQ(count_prefix(lines, "{\"t\":\"error\""), 0) << "a first enable has nothing to report";
    }
    const std::string marker = sim_file(*p, kMarker);
    EXPECT_EQ(marker.rfind("prev v0.2.1 build ", 0), 0u) << marker;
    EXPECT_TRUE(contains(marker, kMarkerLong)) << "the loaded aircraft names the marker: " << marker;
    sim_kill(p);

    p = start(root);
    test_client first;
    connect(&first);
    // The error may leave before the aircraft's ident is posted, or in the same pass right
    // after it; either way exactly once.
    std::vector<std::string> lines;
    read_until(&first, "{\"t\":\"evt\",\"kind\":\"livery_loaded\"", &lines);
    EXPECT_EQ(count_prefix(lines, "{\"t\":\"error\""), 1);
    const std::string error = "{\"t\":\"error\",\"code\":\"unclean_shutdown\",\"msg\":\"" + marker + "\"}";
    EXPECT_NE(std::find(lines.begin(), lines.end(), error), lines.end()) << "the old marker line names the run";
    EXPECT_EQ(build_id_of(marker).size(), 40u);
    first.close();

    test_client second;
    connect(&second);
    read_until(&second, "{\"t\":\"ident\"");
    lines.clear();
    // The second client gets the same pass's tel and evt lines but no error; a config's
    // cfgack closes the window.
    ASSERT_TRUE(second.send("{\"fields\":[]}\n"));
    read_until(&second, "{\"t\":\"cfgack\"", &lines);
    EXPECT_EQ(count_prefix(lines, "{\"t\":\"error\""), 0);
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

TEST_F(Sim, AircraftMessagesRaiseEventsEpochsAndIdentity) {
    sim_process *p = start(sim_fresh_root(test_name()));
    test_client c;
    connect(&c);
    EXPECT_EQ(read_until(&c, "{\"t\":\"ident\""),
              "{\"t\":\"ident\",\"epoch\":1,\"icao\":\"C172\",\"descrip\":\"Cessna 172 SP Skyhawk - 180HP\","
              "\"livery\":\"Aircraft/Laminar Research/Cessna 172 SP/liveries/Default/\","
              "\"ui_name\":\"Cessna Skyhawk (stand-in)\","
              "\"rel\":\"Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf\","
              "\"build\":\"corvane-sim 12.1.0 (stand-in simulator)\"}");
    ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"sim/flightmodel/position/latitude\"}]}\n"));
    EXPECT_EQ(read_until(&c, "{\"t\":\"cfgack\""), "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":4,\"avail\":1}]}");
    EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"tel\",\"kf\":1,\"ep\":1,"), "\"0\":47."));

    for (int epoch : {2, 3}) {
        sim_send(p, "load");
        EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""), "{\"t\":\"evt\",\"kind\":\"plane_loaded\",\"epoch\":" +
                                                         std::to_string(epoch) + ",\"acf\":0}");
        EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"tel\",\"kf\":1,\"ep\":" + std::to_string(epoch) + ","),
                             "\"0\":"))
            << "a keyframe with the new epoch follows each load";
    }
    sim_send(p, "livery Aircraft/liveries/Blue \"Sky\"");
    std::vector<std::string> skipped;
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\"", &skipped),
              "{\"t\":\"evt\",\"kind\":\"livery_loaded\",\"epoch\":3,\"acf\":0,\"s\":\"Aircraft/liveries/Blue \\\"Sky\\\"\"}");
    std::string ident;
    for (const std::string &l : skipped) {
        if (l.rfind("{\"t\":\"ident\"", 0) == 0) ident = l;
    }
    EXPECT_EQ(ident.rfind("{\"t\":\"ident\",\"epoch\":3,\"icao\":\"C172\"", 0), 0u) << "ident precedes the event";
    EXPECT_TRUE(contains(ident, "\"livery\":\"Aircraft/liveries/Blue \\\"Sky\\\"\""));

    sim_send(p, "crash");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""), "{\"t\":\"evt\",\"kind\":\"crashed\",\"epoch\":3}");
    sim_send(p, "unload 2");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""), "{\"t\":\"evt\",\"kind\":\"unloaded\",\"epoch\":3,\"acf\":2}")
        << "the aircraft's index tells traffic from the user's aircraft";
    // Another aircraft's load changes nothing: the next event is the crash sent after it.
    sim_send(p, "load 3");
    sim_send(p, "crash");
    skipped.clear();
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\"", &skipped), "{\"t\":\"evt\",\"kind\":\"crashed\",\"epoch\":3}");
    EXPECT_EQ(count_prefix(skipped, "{\"t\":\"ident\""), 0);
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

TEST_F(Sim, SubscribedCommandsRaiseOneEventPerPress) {
    sim_process *p = start(sim_fresh_root(test_name()));
    test_client c;
    connect(&c);
    read_until(&c, "{\"t\":\"evt\",\"kind\":\"livery_loaded\"");
    ASSERT_TRUE(c.send("{\"fields\":[],\"commands\":[\"no/such/command\",\"sim/flight_controls/flaps_down\"]}\n"));
    read_until(&c, "{\"t\":\"cfgack\"");

    sim_send(p, "command sim/flight_controls/flaps_down 2");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""),
              "{\"t\":\"evt\",\"kind\":\"command\",\"epoch\":1,\"s\":\"sim/flight_controls/flaps_down\"}");
    // Held for two seconds, the command continues every frame and then ends: none of that
    // is another event. Watch past the end of the hold.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
    while (std::chrono::steady_clock::now() < until) {
        if (c.read_line(&line, test_ms(100))) {
            EXPECT_NE(line.rfind("{\"t\":\"evt\"", 0), 0u) << line;
        }
    }

    ASSERT_TRUE(c.send("{\"fields\":[]}\n"));
    read_until(&c, "{\"t\":\"cfgack\"");
    sim_send(p, "command sim/flight_controls/flaps_down 0");
    sim_send(p, "crash");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""), "{\"t\":\"evt\",\"kind\":\"crashed\",\"epoch\":1}")
        << "a configuration without commands ends the subscriptions";
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

TEST_F(Sim, DisableAndEnableKeepFieldsSubscriptionsAndEpoch) {
    sim_process *p = start(sim_fresh_root(test_name()));
    {
        test_client c;
        connect(&c);
        ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"sim/flightmodel/position/latitude\"}],"
                           "\"commands\":[\"sim/flight_controls/flaps_up\"]}\n"));
        read_until(&c, "{\"t\":\"cfgack\"");
        sim_send(p, "disable");
        EXPECT_TRUE(c.wait_closed(kLine)) << "disable stops the transport";
    }
    ASSERT_TRUE(sim_wait_output(p, "Corvane: XPluginDisable\n", 5000));
    EXPECT_FALSE(sim_file_exists(*p, kMarker));
    std::remove((p->root + "/" + kPortFile).c_str());

    sim_send(p, "enable");
    port_ = sim_wait_port(p, 10000);
    ASSERT_GT(port_, 0) << "enable rewrites the port file";
    const std::string marker = sim_file(*p, kMarker);
    EXPECT_EQ(marker, "prev v0.2.1 build " + build_id_of(marker) + kMarkerLong)
        << "enable learns the aircraft already flying and names it";
    EXPECT_EQ(build_id_of(marker).size(), 40u);

    test_client c;
    connect(&c);
    EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"tel\",\"kf\":1,\"ep\":1,"), "\"0\":"))
        << "the field table outlives disable";
    sim_send(p, "command sim/flight_controls/flaps_up 0");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""),
              "{\"t\":\"evt\",\"kind\":\"command\",\"epoch\":1,\"s\":\"sim/flight_controls/flaps_up\"}");
    sim_send(p, "load");
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\""), "{\"t\":\"evt\",\"kind\":\"plane_loaded\",\"epoch\":2,\"acf\":0}");
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

// The simulator tells only enabled plug-ins of an aircraft load. The aircraft changed while
// Corvane was disabled: enable learns it as a load (new epoch, event, identity, keyframe,
// marker). The same aircraft found at enable keeps its epoch and raises no event.
TEST_F(Sim, EnabledMidFlightItLearnsTheAircraftFlyingNow) {
    sim_process *p = start(sim_fresh_root(test_name()));
    {
        test_client c;
        connect(&c);
        ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"sim/flightmodel/position/latitude\"}]}\n"));
        read_until(&c, "{\"t\":\"cfgack\"");
        sim_send(p, "disable");
        EXPECT_TRUE(c.wait_closed(kLine));
    }
    ASSERT_TRUE(sim_wait_output(p, "Corvane: XPluginDisable\n", 5000));
    sim_send(p, "aircraft B738 Aircraft/Boeing/b738.acf Boeing 737-800");
    sim_send(p, "crash"); // reaches no one while disabled
    std::remove((p->root + "/" + kPortFile).c_str());
    sim_send(p, "enable");
    port_ = sim_wait_port(p, 10000);
    ASSERT_GT(port_, 0);
    EXPECT_TRUE(contains(sim_file(*p, kMarker), " acf B738 Boeing 737-800")) << sim_file(*p, kMarker);

    test_client c;
    connect(&c);
    std::vector<std::string> lines;
    const std::string ident = read_until(&c, "{\"t\":\"ident\"", &lines);
    EXPECT_EQ(ident.rfind("{\"t\":\"ident\",\"epoch\":2,\"icao\":\"B738\",\"descrip\":\"Boeing 737-800\"", 0), 0u) << ident;
    EXPECT_TRUE(contains(ident, "\"rel\":\"Aircraft/Boeing/b738.acf\"")) << ident;
    EXPECT_EQ(read_until(&c, "{\"t\":\"evt\"", &lines), "{\"t\":\"evt\",\"kind\":\"plane_loaded\",\"epoch\":2,\"acf\":0}");
    EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"tel\",\"kf\":1,\"ep\":2,"), "\"0\":47."));

    // Disabled and enabled again on the same aircraft: nothing was loaded for the client.
    sim_send(p, "disable");
    EXPECT_TRUE(c.wait_closed(kLine));
    std::remove((p->root + "/" + kPortFile).c_str());
    sim_send(p, "enable");
    port_ = sim_wait_port(p, 10000);
    ASSERT_GT(port_, 0);
    test_client again;
    connect(&again);
    lines.clear();
    EXPECT_EQ(read_until(&again, "{\"t\":\"ident\"", &lines).rfind("{\"t\":\"ident\",\"epoch\":2,\"icao\":\"B738\"", 0), 0u);
    read_until(&again, "{\"t\":\"tel\",\"kf\":1,\"ep\":2,", &lines);
    sim_send(p, "crash");
    EXPECT_EQ(read_until(&again, "{\"t\":\"evt\"", &lines), "{\"t\":\"evt\",\"kind\":\"crashed\",\"epoch\":2}")
        << "no plane_loaded before it";
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

// Another plug-in creates a configured dataref and a subscribed command after the
// configuration. On a simulator that announces new datarefs the field goes live within a
// second; on an older one at the first retry, a second after the configuration. The command
// is subscribed at a retry on both.
TEST_F(Sim, DatarefsAndCommandsCreatedLaterGoLive) {
    for (const char *version : {"12100", "12030"}) {
        SCOPED_TRACE(version);
        sim_process *p = start(sim_fresh_root(test_name() + version), {"--xplane-version", version});
        test_client c;
        connect(&c);
        ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"late/gauge\"},{\"name\":\"late/list[1]\",\"type\":8}],"
                           "\"commands\":[\"late/button\"]}\n"));
        EXPECT_EQ(read_until(&c, "{\"t\":\"cfgack\""),
                  "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":2,\"avail\":0},{\"id\":1,\"type\":8,\"avail\":0}]}");
        const auto added = std::chrono::steady_clock::now();
        sim_send(p, "add late/gauge float");
        sim_send(p, "add late/list float[] 4");
        sim_send(p, "set late/gauge 2.5");
        sim_send(p, "set late/list[1] 7");
        sim_send(p, "addcmd late/button");
        std::vector<std::string> lines;
        EXPECT_EQ(read_until(&c, "{\"t\":\"cfgack\"", &lines),
                  "{\"t\":\"cfgack\",\"fields\":[{\"id\":0,\"type\":2,\"avail\":1},"
                  "{\"id\":1,\"type\":8,\"avail\":1,\"n\":4}]}");
        const double live_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count();
        std::printf("[ figure ] X-Plane %s: a dataref created later live after %.2f s\n", version, live_s);
        const std::string kf = read_until(&c, "{\"t\":\"tel\",\"kf\":1,", &lines);
        EXPECT_TRUE(contains(kf, "\"0\":2.5") && contains(kf, "\"1\":7")) << kf;
        // The command: pressed until its event comes, which a retry makes possible.
        std::string line;
        bool heard = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!heard && std::chrono::steady_clock::now() < until) {
            sim_send(p, "command late/button 0");
            while (c.read_line(&line, test_ms(200))) {
                if (line == "{\"t\":\"evt\",\"kind\":\"command\",\"epoch\":1,\"s\":\"late/button\"}") heard = true;
            }
        }
        EXPECT_TRUE(heard) << "the command created later raises its events";
        std::printf("[ figure ] X-Plane %s: a command created later heard after %.2f s\n", version,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count());
        EXPECT_EQ(sim_quit(p, 10000), 0);
    }
}

TEST_F(Sim, EnableWithEveryPortTakenStaysInertUntilDisable) {
    std::vector<test_socket> held;
    for (int port = test_port_base(); port < test_port_base() + 10; ++port) {
        held.push_back(listen_on(port));
        ASSERT_NE(held.back(), TEST_SOCKET_INVALID) << port;
    }
    sims_.emplace_back();
    sim_process *p = &sims_.back();
    ASSERT_TRUE(sim_start(p, sim_fresh_root(test_name())));
    EXPECT_TRUE(sim_wait_output(p, "Corvane: XPluginStart v0.2.1\nCorvane: transport_start FAILED\n", 15000))
        << p->output;
    for (test_socket fd : held) test_close(fd);
    // Messages keep arriving while inert; none of them may take the simulator down.
    sim_send(p, "load");
    sim_send(p, "crash");
    sim_send(p, "disable");
    ASSERT_TRUE(sim_wait_output(p, "Corvane: XPluginDisable\n", 5000));
    EXPECT_FALSE(sim_file_exists(*p, kPortFile)) << "an inert enable writes no port file";
    EXPECT_FALSE(sim_file_exists(*p, kMarker));
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

TEST_F(Sim, OlderSimulatorWithXPlanesDataRefListKeepsTheAircraftAndListsFromTheFile) {
    const std::string list = std::string(CORVANE_SHARED_DIR) + "/xplane-data/DataRefs.txt";
    if (!std::filesystem::exists(list)) GTEST_SKIP() << "X-Plane's DataRefs.txt is not beside this clone (../shared/xplane-data)";
    sim_process *p = start(sim_fresh_root(test_name()), {"--datarefs", list, "--no-enumeration"});
    test_client c;
    connect(&c);
    EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"ident\""), "\"icao\":\"C172\""))
        << "the built-in aircraft's texts survive the list's empty values";
    ASSERT_TRUE(c.send("{\"discover\":1,\"filter\":\"sim/flightmodel/position/lati\"}\n"));
    // The older simulator has no enumeration: the listing comes from the list file corvane-sim
    // wrote, whose entries carry no type, and whose units ("???") the entry carries.
    EXPECT_EQ(read_until(&c, "{\"t\":\"disc\""),
              "{\"t\":\"disc\",\"more\":0,\"refs\":[{\"n\":\"sim/flightmodel/position/latitude\",\"ty\":0,\"w\":0,"
              "\"u\":\"???\"}]}");
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

// In this process: the plug-in's code linked with the stand-in simulator library.
TEST(PluginInProcess, StopRemovesCommandHandlersThatDisableKeeps) {
    test_use_own_ports();
    simhost_reset();
    std::string root = sim_fresh_root(test_name());
    std::filesystem::create_directories(root + "/Resources/plugins/CorvanePlugin");
    simhost_set_root(root.c_str());
    XPLMCommandRef flaps = simhost_command_add("sim/flight_controls/flaps_down");
    char name[256], signature[256], description[256];
    ASSERT_EQ(XPluginStart(name, signature, description), 1);
    EXPECT_STREQ(name, "Corvane");
    EXPECT_STREQ(description, "Corvane X-Plane telemetry plugin (read-only).");
    ASSERT_EQ(XPluginEnable(), 1);
    std::string port_text = sim_file_at(root, kPortFile);
    ASSERT_FALSE(port_text.empty());

    test_client c;
    ASSERT_TRUE(c.connect(std::stoi(port_text), kLine));
    std::string line;
    ASSERT_TRUE(c.read_line(&line, kLine));
    ASSERT_TRUE(c.send("{\"auth\":1,\"token\":\"" + kDefaultToken + "\"}\n{\"fields\":[],\"commands\":[\"sim/flight_controls/flaps_down\"]}\n"));
    ASSERT_TRUE(wait_until(
        [&] {
            simhost_run_frame(0.05);
            return simhost_command_handler_count(flaps) == 1;
        },
        kLine));
    c.close();

    XPluginDisable();
    EXPECT_EQ(simhost_command_handler_count(flaps), 1) << "subscriptions outlive a disable";
    XPluginStop();
    EXPECT_EQ(simhost_command_handler_count(flaps), 0) << "nothing of ours may stay registered once unloaded";
    EXPECT_EQ(simhost_misuse_count(), 0) << simhost_misuse_log();
}

TEST_F(Sim, PortFileThatCannotBeWrittenIsLogged) {
    const std::string root = sim_fresh_root(test_name());
    // A folder where the port file belongs: no write can replace it, not even as root.
    std::filesystem::create_directories(root + "/" + kPortFile + "/x");
    sims_.emplace_back();
    sim_process *p = &sims_.back();
    ASSERT_TRUE(sim_start(p, root));
    ASSERT_TRUE(sim_wait_output(p, "Corvane: cannot write " + kPortFile + "\n", 15000)) << p->output;
    EXPECT_TRUE(contains(p->output, "Corvane: listening on 0.0.0.0:" + std::to_string(test_port_base()) + "\n"))
        << p->output;
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

#if defined(CORVANE_FAULTS)
// Files that cannot be written or deleted, in this process with the platform's failure
// injection: a full disk leaves the previous run's marker whole and the failures are logged;
// a marker that cannot be deleted never turns a clean shutdown into an unclean report.
TEST(PluginInProcess, FileFailuresAreLoggedAndACleanShutdownIsNeverReportedAsUnclean) {
    test_use_own_ports();
    simhost_reset();
    const std::string root = sim_fresh_root(test_name());
    std::filesystem::create_directories(root + "/Resources/plugins/CorvanePlugin");
    simhost_set_root(root.c_str());
    sim_process files;
    files.root = root;
    char name[256], signature[256], description[256];
    ASSERT_EQ(XPluginStart(name, signature, description), 1);

    // Lines of one session until the first that starts with `last`.
    auto session_lines = [&](const std::string &last, bool send_config) {
        std::vector<std::string> lines;
        test_client c;
        EXPECT_TRUE(c.connect(std::stoi(sim_file(files, kPortFile)), kLine));
        EXPECT_TRUE(c.send("{\"auth\":1,\"token\":\"" + kDefaultToken + "\"}\n"));
        if (send_config) {
            EXPECT_TRUE(c.send("{\"fields\":[]}\n"));
        }
        std::string line;
        EXPECT_TRUE(wait_until(
            [&] {
                simhost_run_frame(0.05);
                while (c.read_line(&line, test_ms(5))) {
                    lines.push_back(line);
                    if (line.rfind(last, 0) == 0) return true;
                }
                return false;
            },
            kLine))
            << "no line starting with " << last;
        return lines;
    };

    const std::string old_marker = "prev v0.2.1 build " + std::string(40, 'a') + " acf C172 Old";
    {
        std::ofstream(root + "/" + kMarker) << old_marker;
        std::ofstream(root + "/" + kPortFile) << "49999\n";
    }
    simhost_log_clear();
    fault_arm(FAULT_FILE_WRITE, 0, -1);
    ASSERT_EQ(XPluginEnable(), 1);
    fault_disarm_all();
    EXPECT_TRUE(contains(simhost_log(), "Corvane: cannot write " + kPortFile + "\n")) << simhost_log();
    EXPECT_TRUE(contains(simhost_log(), "Corvane: cannot write " + kMarker + "\n")) << simhost_log();
    EXPECT_EQ(sim_file(files, kMarker), old_marker) << "a failed write leaves the old marker whole";
    EXPECT_EQ(sim_file(files, kPortFile), "49999" + kLineEnd) << "a failed write leaves the old port file whole";
    EXPECT_FALSE(sim_file_exists(files, kMarker + ".tmp"));
    std::ofstream(root + "/" + kPortFile) << test_port_base() << "\n";
    auto lines = session_lines("{\"t\":\"error\"", false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "{\"t\":\"error\",\"code\":\"unclean_shutdown\",\"msg\":\"" + old_marker + "\"}");
    XPluginDisable();

    ASSERT_EQ(XPluginEnable(), 1);
    EXPECT_EQ(sim_file(files, kPortFile), std::to_string(test_port_base()) + kLineEnd);
    simhost_log_clear();
    fault_arm(FAULT_FILE_REMOVE, 0, 1);
    XPluginDisable();
    fault_disarm_all();
    EXPECT_TRUE(contains(simhost_log(), "Corvane: cannot delete " + kMarker + "\n")) << simhost_log();
    ASSERT_TRUE(sim_file_exists(files, kMarker));
    ASSERT_EQ(XPluginEnable(), 1);
    lines = session_lines("{\"t\":\"cfgack\"", true);
    for (const std::string &l : lines) EXPECT_NE(l.rfind("{\"t\":\"error\"", 0), 0u) << l;
    XPluginDisable();
    EXPECT_FALSE(sim_file_exists(files, kMarker));
    XPluginStop();
    EXPECT_EQ(simhost_misuse_count(), 0) << simhost_misuse_log();
}
#endif

#if !defined(_WIN32)
// The Windows plug-in's exports and imports are checked on the build machine with objdump.
std::string run(const std::string &command) {
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (f == nullptr) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
    return out;
}

TEST(PluginBinary, ExportsOnlyTheEntryPointsAndCarriesItsOwnRuntime) {
    const std::string xpl = CORVANE_PLUGIN_PATH;
    std::string defined = run("nm -D --defined-only '" + xpl + "' | awk '{print $3}' | sort");
    EXPECT_EQ(defined, "XPluginDisable\nXPluginEnable\nXPluginReceiveMessage\nXPluginStart\nXPluginStop\n");
    std::string undefined = run("nm -D --undefined-only '" + xpl + "'");
    EXPECT_TRUE(contains(undefined, "XPLMDebugString")) << "the simulator's functions are resolved at load time";
#if defined(CORVANE_SANITIZED)
    GTEST_SKIP() << "sanitizer builds link the sanitizer runtimes; the runtime check runs in the default preset";
#else
    std::string needed = run("readelf -d '" + xpl + "' | grep NEEDED");
    EXPECT_FALSE(contains(needed, "libstdc++")) << needed;
    EXPECT_FALSE(contains(needed, "libgcc_s")) << needed;
    EXPECT_FALSE(contains(needed, "XPLM")) << needed;
#endif
}
#endif

} // namespace
