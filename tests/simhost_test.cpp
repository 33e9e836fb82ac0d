// The stand-in simulator behaves as the simulator does towards a plug-in: dataref types and
// conversions, array and byte reads, command phases, flight-loop scheduling, the dataref
// enumeration, and X-Plane 12's own dataref and command lists.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simhost.h"

namespace {

class Simhost : public ::testing::Test {
protected:
    void SetUp() override { simhost_reset(); }
    void TearDown() override {
        EXPECT_EQ(simhost_misuse_count(), expected_misuse_) << simhost_misuse_log();
        simhost_reset();
    }
    int expected_misuse_ = 0;
};

// ---- datarefs ----

TEST_F(Simhost, EachGetterReadsTheValueConvertedOrZeroWhenTheTypeIsNotOffered) {
    enum Set { kInt, kFloat, kDouble };
    struct Case {
        int types;
        Set set;
        double value;
        int want_i;
        float want_f;
        double want_d;
    };
    const int all = xplmType_Int | xplmType_Float | xplmType_Double;
    const Case cases[] = {
        {all, kDouble, 2.75, 2, 2.75f, 2.75},
        {all, kInt, -7, -7, -7.0f, -7.0},
        {all, kFloat, 0.1f, 0, 0.1f, static_cast<double>(0.1f)},
        {all, kDouble, 1e12, 2147483647, 1e12f, 1e12}, // saturates instead of wrapping
        {xplmType_Float | xplmType_Double, kDouble, 0.1, 0, 0.1f, 0.1},
        {xplmType_Int, kInt, 42, 42, 0.0f, 0.0},
        {xplmType_Float, kFloat, 1.5, 0, 1.5f, 0.0},
        {xplmType_Double, kDouble, 47.4647, 0, 0.0f, 47.4647},
        {xplmType_FloatArray, kDouble, 3.0, 0, 0.0f, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "types " << c.types << " value " << c.value);
        XPLMDataRef ref = simhost_dataref_add("test/scalar", c.types, 0);
        ASSERT_NE(ref, nullptr);
        if (c.set == kInt) simhost_dataref_set_int(ref, static_cast<int>(c.value));
        if (c.set == kFloat) simhost_dataref_set_float(ref, static_cast<float>(c.value));
        if (c.set == kDouble) simhost_dataref_set_double(ref, c.value);
        EXPECT_EQ(XPLMGetDataRefTypes(ref), c.types);
        EXPECT_EQ(XPLMGetDatai(ref), c.want_i);
        EXPECT_EQ(XPLMGetDataf(ref), c.want_f);
        EXPECT_EQ(XPLMGetDatad(ref), c.want_d);
    }
}

TEST_F(Simhost, DatarefsAreFoundByNameAndKeepTheirHandle) {
    XPLMDataRef a = simhost_dataref_add("sim/test/a", xplmType_Int, 1);
    XPLMDataRef b = simhost_dataref_add("sim/test/b", xplmType_Float, 0);
    // Registering many more must not move the first ones.
    for (int i = 0; i < 2000; i++) simhost_dataref_add(("sim/test/many/" + std::to_string(i)).c_str(), 1, 0);
    EXPECT_EQ(XPLMFindDataRef("sim/test/a"), a);
    EXPECT_EQ(XPLMFindDataRef("sim/test/b"), b);
    EXPECT_EQ(XPLMFindDataRef("sim/test/absent"), nullptr);
    EXPECT_EQ(XPLMFindDataRef(nullptr), nullptr);
    EXPECT_EQ(simhost_dataref_add("sim/test/a", xplmType_Int | xplmType_Double, 1), a);
    EXPECT_EQ(XPLMGetDataRefTypes(a), xplmType_Int | xplmType_Double);
    EXPECT_EQ(XPLMGetDataRefTypes(nullptr), 0);
    EXPECT_EQ(simhost_dataref_count(), 2002);
}

TEST_F(Simhost, ArrayReadsCopyTheClippedRangeAndANullOutGivesTheSize) {
    XPLMDataRef f = simhost_dataref_add("test/floats", xplmType_FloatArray, 0);
    const float values[] = {10.5f, 11.5f, 12.5f, 13.5f, 14.5f};
    simhost_dataref_set_floats(f, values, 5);
    struct Case {
        int offset, max, want;
    };
    const Case cases[] = {{0, 5, 5}, {0, 8, 5}, {2, 10, 3}, {4, 1, 1}, {1, 2, 2},
                          {5, 1, 0}, {7, 2, 0}, {-1, 2, 0}, {0, 0, 0}, {0, -3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        float out[12];
        std::fill(std::begin(out), std::end(out), -1.0f);
        ASSERT_EQ(XPLMGetDatavf(f, out, c.offset, c.max), c.want);
        for (int i = 0; i < c.want; i++) EXPECT_EQ(out[i], values[c.offset + i]);
        for (int i = c.want; i < 12; i++) EXPECT_EQ(out[i], -1.0f) << "wrote past the count at " << i;
    }
    EXPECT_EQ(XPLMGetDatavf(f, nullptr, 0, 0), 5);

    // An int reader on a float-only array, and array readers on a scalar, copy nothing.
    int iout[4] = {-9, -9, -9, -9};
    EXPECT_EQ(XPLMGetDatavi(f, iout, 0, 4), 0);
    EXPECT_EQ(XPLMGetDatavi(f, nullptr, 0, 0), 0);
    EXPECT_EQ(iout[0], -9);
    XPLMDataRef scalar = simhost_dataref_add("test/scalar", xplmType_Float, 0);
    float fout[1] = {-1.0f};
    EXPECT_EQ(XPLMGetDatavf(scalar, fout, 0, 1), 0);
    EXPECT_EQ(fout[0], -1.0f);

    // An array offering both element types converts, and growing by index fills zeros.
    XPLMDataRef both = simhost_dataref_add("test/both", xplmType_FloatArray | xplmType_IntArray, 0);
    simhost_dataref_set_float_at(both, 3, 7.75f);
    EXPECT_EQ(XPLMGetDatavi(both, nullptr, 0, 0), 4);
    EXPECT_EQ(XPLMGetDatavi(both, iout, 0, 4), 4);
    EXPECT_EQ(iout[0], 0);
    EXPECT_EQ(iout[3], 7);
    const int ints[] = {1, -2};
    simhost_dataref_set_ints(both, ints, 2);
    EXPECT_EQ(XPLMGetDatavf(both, fout, 1, 1), 1);
    EXPECT_EQ(fout[0], -2.0f);
    EXPECT_EQ(XPLMGetDatavf(both, nullptr, 0, 0), 2);
}

TEST_F(Simhost, ByteReadsCopyTheClippedRangeAndCountEveryRead) {
    XPLMDataRef b = simhost_dataref_add("test/tailnum", xplmType_Data, 0);
    simhost_dataref_set_bytes(b, "N12345", 6);
    struct Case {
        int offset, max;
        const char *want;
    };
    const Case cases[] = {{0, 100, "N12345"}, {0, 3, "N12"}, {2, 3, "234"}, {5, 9, "5"},
                          {6, 4, ""},         {9, 4, ""},    {-1, 4, ""},   {0, 0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        char out[16];
        std::memset(out, '#', sizeof out);
        const int n = XPLMGetDatab(b, out, c.offset, c.max);
        ASSERT_EQ(n, static_cast<int>(std::strlen(c.want)));
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want);
        EXPECT_EQ(out[n], '#') << "wrote past the count";
    }
    EXPECT_EQ(XPLMGetDatab(b, nullptr, 0, 0), 6);
    EXPECT_EQ(simhost_dataref_reads(b), 9);

    // A simulator that reports a count of its own, and a dataref that offers no bytes.
    char out[8];
    simhost_dataref_force_byte_count(b, 40);
    EXPECT_EQ(XPLMGetDatab(b, out, 0, 7), 40);
    simhost_dataref_force_byte_count(b, -2);
    EXPECT_EQ(XPLMGetDatab(b, out, 0, 7), 6);
    XPLMDataRef i = simhost_dataref_add("test/int", xplmType_Int, 0);
    EXPECT_EQ(XPLMGetDatab(i, out, 0, 7), 0);
    EXPECT_EQ(XPLMGetDatab(i, nullptr, 0, 0), 0);
}

TEST_F(Simhost, ResetForgetsEverythingAndStaleHandlesReadAsNothing) {
    XPLMDataRef d = simhost_dataref_add("test/x", xplmType_Int, 0);
    simhost_dataref_set_int(d, 5);
    simhost_command_add("test/cmd");
    XPLMDebugString("line\n");
    simhost_set_root("/tmp/sim");
    simhost_set_version(11550);
    simhost_set_enumeration(0);
    simhost_run_frame(0.5);
    simhost_reset();
    EXPECT_EQ(simhost_dataref_count(), 0);
    EXPECT_EQ(XPLMFindDataRef("test/x"), nullptr);
    EXPECT_EQ(XPLMFindCommand("test/cmd"), nullptr);
    EXPECT_EQ(simhost_log(), "");
    EXPECT_STREQ(simhost_root(), "");
    EXPECT_EQ(simhost_now_s(), 0.0);
    EXPECT_EQ(simhost_frame_count(), 0);
    EXPECT_NE(XPLMFindSymbol("XPLMCountDataRefs"), nullptr);
    int version = 0;
    XPLMGetVersions(&version, nullptr, nullptr);
    EXPECT_EQ(version, 12100);
    // A handle kept from before the reset is refused and recorded, not followed.
    EXPECT_EQ(XPLMGetDatai(d), 0);
    EXPECT_EQ(simhost_misuse_count(), 1);
    expected_misuse_ = 1;
}

// ---- commands ----

struct CommandLog {
    std::vector<std::string> calls;
    XPLMCommandRef cmd = nullptr;
};

struct Handler {
    const char *name;
    int result;
    CommandLog *log;
    // Unregistered from inside the handler when set (the handler, its side and its refcon).
    XPLMCommandCallback_f unregister_fn = nullptr;
    int unregister_before = 0;
    void *unregister_refcon = nullptr;
};

int record_handler(XPLMCommandRef cmd, XPLMCommandPhase phase, void *refcon) {
    auto *h = static_cast<Handler *>(refcon);
    EXPECT_EQ(cmd, h->log->cmd);
    h->log->calls.push_back(std::string(h->name) + ":" + std::to_string(phase) + ":w" +
                            std::to_string(simhost_command_work_count(cmd)));
    if (h->unregister_fn != nullptr)
        XPLMUnregisterCommandHandler(cmd, h->unregister_fn, h->unregister_before, h->unregister_refcon);
    return h->result;
}

TEST_F(Simhost, CommandPhaseRunsBeforeHandlersThenTheSimulatorThenAfterHandlers) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/go");
    EXPECT_EQ(XPLMFindCommand("sim/test/go"), log.cmd);
    EXPECT_EQ(XPLMFindCommand("sim/test/absent"), nullptr);
    EXPECT_EQ(XPLMFindCommand(nullptr), nullptr);
    Handler after{"after", 1, &log}, before1{"before1", 1, &log}, before2{"before2", 1, &log};
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &after);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &before1);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &before2);
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 3);

    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 1);
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandEnd), 1);
    const std::vector<std::string> want = {"before1:0:w0", "before2:0:w0", "after:0:w1",
                                           "before1:2:w1", "before2:2:w1", "after:2:w2"};
    EXPECT_EQ(log.calls, want);
}

TEST_F(Simhost, ABeforeHandlerReturningZeroStopsTheCommand) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/stop");
    Handler stopper{"stopper", 0, &log}, later{"later", 1, &log}, after{"after", 1, &log};
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &stopper);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &later);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &after);
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 0);
    EXPECT_EQ(log.calls, std::vector<std::string>{"stopper:0:w0"});
    EXPECT_EQ(simhost_command_work_count(log.cmd), 0);
}

TEST_F(Simhost, UnregisterRemovesOnlyTheMatchingRegistrationAlsoFromInsideAHandler) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/unreg");
    Handler a{"a", 1, &log}, b{"b", 1, &log}, c{"c", 1, &log};
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &a);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &a);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &b);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &c);

    // Same handler and refcon on the other side stays.
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &a);
    simhost_command_phase(log.cmd, xplm_CommandBegin);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:0:w0", "b:0:w1", "c:0:w1"}));

    // b unregisters itself while the phase runs; the handlers after it still run.
    b.unregister_fn = record_handler;
    b.unregister_refcon = &b;
    log.calls.clear();
    simhost_command_phase(log.cmd, xplm_CommandContinue);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:1:w1", "b:1:w2", "c:1:w2"}));
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &c);
    log.calls.clear();
    simhost_command_phase(log.cmd, xplm_CommandEnd);
    EXPECT_EQ(log.calls, std::vector<std::string>{"a:2:w2"});
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);

    // Unregistering what is not registered changes nothing and is recorded.
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &a);
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);
    expected_misuse_ = 1;
}

TEST_F(Simhost, AHandlerUnregisteringALaterOneInThePhaseSkipsIt) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/skip");
    Handler first{"first", 1, &log}, second{"second", 1, &log};
    first.unregister_fn = record_handler;
    first.unregister_before = 0;
    first.unregister_refcon = &second;
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &first);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &second);
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 1);
    EXPECT_EQ(log.calls, std::vector<std::string>{"first:0:w0"});
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);
    EXPECT_EQ(simhost_command_work_count(log.cmd), 1);
}

// ---- flight loops ----

struct LoopCall {
    float since_call, since_loop;
    int counter;
};

struct LoopProbe {
    float result = 0.0f;
    std::vector<LoopCall> calls;
    std::vector<double> at_s;
    // Destroyed from inside the callback when set (may be the probe's own loop).
    XPLMFlightLoopID destroy = nullptr;
    std::vector<std::string> *order = nullptr;
    const char *name = "";
};

float probe_loop(float since_call, float since_loop, int counter, void *refcon) {
    auto *p = static_cast<LoopProbe *>(refcon);
    p->calls.push_back({since_call, since_loop, counter});
    p->at_s.push_back(simhost_now_s());
    if (p->order != nullptr) p->order->push_back(p->name);
    if (p->destroy != nullptr) {
        XPLMDestroyFlightLoop(p->destroy);
        p->destroy = nullptr;
    }
    return p->result;
}

XPLMFlightLoopID make_loop(LoopProbe *p, int phase = xplm_FlightLoop_Phase_AfterFlightModel) {
    XPLMCreateFlightLoop_t params{};
    params.structSize = sizeof params;
    params.phase = phase;
    params.callbackFunc = probe_loop;
    params.refcon = p;
    return XPLMCreateFlightLoop(&params);
}

TEST_F(Simhost, FlightLoopsRunWhenDueAndFollowTheirResult) {
    struct Case {
        float first;  // scheduled relative to now
        float result; // what every callback returns
        double dt;
        int frames;
        std::vector<double> want_at_s;
    };
    const Case cases[] = {
        {0.05f, 0.05f, 0.05, 5, {0.05, 0.10, 0.15, 0.20, 0.25}}, // the plug-in's 20 Hz tick
        {0.1f, 0.1f, 0.05, 6, {0.10, 0.20, 0.30}},
        {0.12f, 0.12f, 0.05, 6, {0.15, 0.30}}, // the first frame at or after the due time
        {-1.0f, -3.0f, 0.01, 10, {0.01, 0.04, 0.07, 0.10}},   // frame counts
        {-2.0f, -1.0f, 0.01, 5, {0.02, 0.03, 0.04, 0.05}},
        {0.05f, 0.0f, 0.05, 5, {0.05}},                       // 0 stops
        {0.0f, 0.05f, 0.05, 5, {}},                           // never scheduled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " result " << c.result << " dt " << c.dt);
        simhost_reset();
        LoopProbe p;
        p.result = c.result;
        XPLMFlightLoopID id = make_loop(&p);
        ASSERT_NE(id, nullptr);
        simhost_run_frame(c.dt); // created, not yet scheduled: never called
        EXPECT_TRUE(p.calls.empty());
        const double t0 = simhost_now_s();
        XPLMScheduleFlightLoop(id, c.first, 1);
        for (int i = 0; i < c.frames; i++) simhost_run_frame(c.dt);
        ASSERT_EQ(p.at_s.size(), c.want_at_s.size());
        for (size_t i = 0; i < p.at_s.size(); i++) EXPECT_NEAR(p.at_s[i] - t0, c.want_at_s[i], 1e-9) << i;
        EXPECT_EQ(simhost_flight_loop_count(), 1);
    }
}

TEST_F(Simhost, FlightLoopCallbacksGetTheirElapsedTimesAndTheFrameCounter) {
    LoopProbe p;
    p.result = 0.1f;
    XPLMFlightLoopID id = make_loop(&p);
    simhost_run_for(1.0, 0.05); // 20 frames before it is scheduled
    EXPECT_EQ(simhost_frame_count(), 20);
    EXPECT_NEAR(simhost_now_s(), 1.0, 1e-12);
    XPLMScheduleFlightLoop(id, 0.05f, 1);
    simhost_run_for(0.25, 0.05);
    ASSERT_EQ(p.calls.size(), 3u);
    // The first call counts from the loop's creation.
    EXPECT_NEAR(p.calls[0].since_call, 1.05, 1e-6);
    EXPECT_NEAR(p.calls[1].since_call, 0.1, 1e-6);
    EXPECT_NEAR(p.calls[2].since_call, 0.1, 1e-6);
    for (const LoopCall &c : p.calls) EXPECT_NEAR(c.since_loop, 0.05, 1e-6);
    EXPECT_EQ(p.calls[0].counter, 21);
    EXPECT_EQ(p.calls[1].counter, 23);
    EXPECT_EQ(p.calls[2].counter, 25);
    EXPECT_NEAR(simhost_next_due_s(), 0.1, 1e-5);
}

TEST_F(Simhost, SchedulingRelativeToTheLastCallAndStopping) {
    LoopProbe p;
    p.result = 0.0f;
    XPLMFlightLoopID id = make_loop(&p);
    simhost_run_for(1.0, 0.1);
    // Relative to the last call, which for a loop never called is its creation: overdue.
    XPLMScheduleFlightLoop(id, 0.5f, 0);
    EXPECT_EQ(simhost_next_due_s(), 0.0);
    simhost_run_frame(0.1);
    ASSERT_EQ(p.at_s.size(), 1u);
    EXPECT_NEAR(p.at_s[0], 1.1, 1e-9);
    EXPECT_EQ(simhost_flight_loop_scheduled_count(), 0);
    EXPECT_EQ(simhost_next_due_s(), -1.0);

    simhost_run_for(0.3, 0.1); // t = 1.4
    XPLMScheduleFlightLoop(id, 0.5f, 0); // due 1.6, half a second after the last call
    EXPECT_NEAR(simhost_next_due_s(), 0.2, 1e-5);
    XPLMScheduleFlightLoop(id, 0.5f, 1); // rescheduled: due 1.9
    simhost_run_for(0.4, 0.1);
    EXPECT_EQ(p.at_s.size(), 1u);
    simhost_run_frame(0.1);
    ASSERT_EQ(p.at_s.size(), 2u);
    EXPECT_NEAR(p.at_s[1], 1.9, 1e-9);

    XPLMScheduleFlightLoop(id, 0.1f, 1);
    XPLMScheduleFlightLoop(id, 0.0f, 1); // 0 unschedules
    simhost_run_for(1.0, 0.1);
    EXPECT_EQ(p.at_s.size(), 2u);
}

TEST_F(Simhost, DestroyingLoopsInsideACallbackIsSafe) {
    std::vector<std::string> order;
    LoopProbe self, killer, victim, survivor, before;
    for (auto *p : {&self, &killer, &victim, &survivor, &before}) {
        p->result = -1.0f;
        p->order = &order;
    }
    self.name = "self";
    killer.name = "killer";
    victim.name = "victim";
    survivor.name = "survivor";
    before.name = "before";
    XPLMFlightLoopID self_id = make_loop(&self);
    XPLMFlightLoopID killer_id = make_loop(&killer);
    XPLMFlightLoopID victim_id = make_loop(&victim);
    XPLMFlightLoopID survivor_id = make_loop(&survivor);
    XPLMFlightLoopID before_id = make_loop(&before, xplm_FlightLoop_Phase_BeforeFlightModel);
    self.destroy = self_id;
    killer.destroy = victim_id;
    for (XPLMFlightLoopID id : {self_id, killer_id, victim_id, survivor_id, before_id})
        XPLMScheduleFlightLoop(id, -1.0f, 1);
    EXPECT_EQ(simhost_flight_loop_count(), 5);

    simhost_run_frame(0.01);
    // The loop before the flight model runs first; the victim, destroyed before its
    // turn, is never called.
    EXPECT_EQ(order, (std::vector<std::string>{"before", "self", "killer", "survivor"}));
    EXPECT_EQ(simhost_flight_loop_count(), 3);
    order.clear();
    simhost_run_frame(0.01);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "killer", "survivor"}));

    // Destroying an id twice is refused and recorded, not followed.
    XPLMDestroyFlightLoop(victim_id);
    XPLMScheduleFlightLoop(self_id, 1.0f, 1);
    XPLMDestroyFlightLoop(killer_id);
    XPLMDestroyFlightLoop(survivor_id);
    XPLMDestroyFlightLoop(before_id);
    EXPECT_EQ(simhost_flight_loop_count(), 0);
    simhost_run_frame(0.01);
    EXPECT_EQ(order.size(), 3u);
    expected_misuse_ = 2;
}

TEST_F(Simhost, CreatingAFlightLoopChecksTheRecord) {
    LoopProbe p;
    XPLMCreateFlightLoop_t params{};
    params.structSize = 16;
    params.callbackFunc = probe_loop;
    params.refcon = &p;
    EXPECT_EQ(XPLMCreateFlightLoop(&params), nullptr);
    EXPECT_EQ(XPLMCreateFlightLoop(nullptr), nullptr);
    EXPECT_EQ(simhost_flight_loop_count(), 0);
    expected_misuse_ = 2;
}

// ---- the simulator's symbols, versions, folder and log ----

TEST_F(Simhost, FindSymbolHandsOutTheEnumerationOnlyWhenTheSimulatorHasIt) {
    simhost_dataref_add("sim/a", xplmType_Int, 1);
    simhost_dataref_add("sim/b", xplmType_FloatArray, 0);
    simhost_dataref_add("sim/c", xplmType_Float | xplmType_Double, 1);
    EXPECT_EQ(XPLMFindSymbol("XPLMFindDataRef"), nullptr);
    EXPECT_EQ(XPLMFindSymbol("XPLMCountDataRef"), nullptr);
    EXPECT_EQ(XPLMFindSymbol(nullptr), nullptr);
    auto count = reinterpret_cast<XPLMCountDataRefs_f>(XPLMFindSymbol("XPLMCountDataRefs"));
    auto by_index = reinterpret_cast<XPLMGetDataRefsByIndex_f>(XPLMFindSymbol("XPLMGetDataRefsByIndex"));
    auto info = reinterpret_cast<XPLMGetDataRefInfo_f>(XPLMFindSymbol("XPLMGetDataRefInfo"));
    ASSERT_NE(count, nullptr);
    ASSERT_NE(by_index, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(count(), 3);

    XPLMDataRef page[4];
    std::fill(std::begin(page), std::end(page), reinterpret_cast<XPLMDataRef>(1));
    by_index(1, 4, page);
    EXPECT_EQ(page[0], XPLMFindDataRef("sim/b"));
    EXPECT_EQ(page[1], XPLMFindDataRef("sim/c"));
    EXPECT_EQ(page[2], nullptr);
    EXPECT_EQ(page[3], nullptr);
    by_index(-1, 2, page);
    EXPECT_EQ(page[0], nullptr);
    EXPECT_EQ(page[1], XPLMFindDataRef("sim/a"));

    XPLMDataRefInfo_t rec{};
    rec.structSize = sizeof rec;
    rec.owner = -5;
    info(XPLMFindDataRef("sim/c"), &rec);
    EXPECT_STREQ(rec.name, "sim/c");
    EXPECT_EQ(rec.type, xplmType_Float | xplmType_Double);
    EXPECT_EQ(rec.writable, 1);
    EXPECT_EQ(rec.owner, 0);
    XPLMDataRefInfo_t old{};
    old.structSize = 24; // a record of another size is left alone
    info(XPLMFindDataRef("sim/a"), &old);
    EXPECT_EQ(old.name, nullptr);
    expected_misuse_ = 1;

    simhost_set_enumeration(0);
    for (const char *name : {"XPLMCountDataRefs", "XPLMGetDataRefsByIndex", "XPLMGetDataRefInfo"})
        EXPECT_EQ(XPLMFindSymbol(name), nullptr) << name;
}

std::string captured_sink;
void capture_sink(const char *text) { captured_sink += text; }

TEST_F(Simhost, VersionsFolderAndLog) {
    int xp = 0, xplm = 0;
    XPLMHostApplicationID host = 0;
    XPLMGetVersions(&xp, &xplm, &host);
    EXPECT_EQ(xp, 12100);
    EXPECT_EQ(xplm, 400);
    EXPECT_EQ(host, 1);
    simhost_set_version(11550);
    XPLMGetVersions(&xp, &xplm, &host);
    EXPECT_EQ(xp, 11550);

    char path[1024];
    const struct {
        const char *root, *want;
    } roots[] = {{"/opt/X-Plane 12", "/opt/X-Plane 12/"}, {"/opt/X-Plane 12/", "/opt/X-Plane 12/"}, {"", ""}};
    for (const auto &r : roots) {
        simhost_set_root(r.root);
        std::memset(path, 'x', sizeof path);
        XPLMGetSystemPath(path);
        EXPECT_STREQ(path, r.want);
        EXPECT_STREQ(simhost_root(), r.want);
    }
    const std::string long_root(2000, 'd');
    simhost_set_root(long_root.c_str());
    XPLMGetSystemPath(path);
    EXPECT_EQ(std::strlen(path), 1023u) << "the 1024-byte buffer must stay terminated";

    captured_sink.clear();
    simhost_set_log_sink(capture_sink);
    XPLMDebugString("Corvane: one\n");
    XPLMDebugString("Corvane: two\n");
    EXPECT_EQ(simhost_log(), "Corvane: one\nCorvane: two\n");
    EXPECT_EQ(captured_sink, simhost_log());
    simhost_log_clear();
    EXPECT_EQ(simhost_log(), "");
    simhost_set_log_sink(nullptr);
}

// ---- X-Plane 12's own lists ----

// The element or byte count of whichever array the dataref offers; 0 for a scalar.
int array_size(XPLMDataRef ref) {
    return XPLMGetDatavf(ref, nullptr, 0, 0) + XPLMGetDatavi(ref, nullptr, 0, 0) + XPLMGetDatab(ref, nullptr, 0, 0);
}

const std::string kDataRefsTxt = CORVANE_SHARED_DIR "/xplane-data/DataRefs.txt";
const std::string kCommandsTxt = CORVANE_SHARED_DIR "/xplane-data/Commands.txt";

TEST_F(Simhost, LoadsXPlane12DataRefsWithTheirTypesAndSizes) {
    if (!std::filesystem::exists(kDataRefsTxt))
        GTEST_SKIP() << "X-Plane 12's DataRefs.txt is not beside this clone (" << kDataRefsTxt << ")";
    ASSERT_EQ(simhost_load_datarefs_file(kDataRefsTxt.c_str()), 5637);
    EXPECT_EQ(simhost_dataref_count(), 5637);

    XPLMDataRef lat = XPLMFindDataRef("sim/flightmodel/position/latitude");
    ASSERT_NE(lat, nullptr);
    EXPECT_EQ(XPLMGetDataRefTypes(lat), xplmType_Double);
    EXPECT_EQ(XPLMGetDatad(lat), 0.0);

    struct Case {
        const char *name;
        int type;
        int size;
    };
    const Case cases[] = {
        {"sim/cockpit2/electrical/battery_amps", xplmType_FloatArray, 8},
        {"sim/aircraft/view/acf_tailnum", xplmType_Data, 40},
        {"sim/aircraft/view/acf_descrip", xplmType_Data, 260},
        {"sim/airfoils/afl_cl", xplmType_FloatArray, 56 * 2 * 2 * 721}, // flattened
        {"sim/aircraft/autopilot/vvi_step_ft", xplmType_Float, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XPLMDataRef ref = XPLMFindDataRef(c.name);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(XPLMGetDataRefTypes(ref), c.type);
        EXPECT_EQ(array_size(ref), c.size);
    }
    float zeros[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(XPLMGetDatavf(XPLMFindDataRef("sim/cockpit2/electrical/battery_amps"), zeros, 0, 8), 8);
    EXPECT_EQ(zeros[7], 0.0f);

    // Every dataref lands with one of the listed types; the tallies match the file's.
    auto by_index = reinterpret_cast<XPLMGetDataRefsByIndex_f>(XPLMFindSymbol("XPLMGetDataRefsByIndex"));
    std::vector<XPLMDataRef> all(5637);
    by_index(0, 5637, all.data());
    std::map<int, int> tally;
    int empty_bytes = 0;
    for (XPLMDataRef ref : all) {
        tally[XPLMGetDataRefTypes(ref)]++;
        if (XPLMGetDataRefTypes(ref) == xplmType_Data && XPLMGetDatab(ref, nullptr, 0, 0) == 0) empty_bytes++;
    }
    const std::map<int, int> want = {{xplmType_Float, 2172}, {xplmType_Int, 2044}, {xplmType_FloatArray, 726},
                                     {xplmType_Double, 320}, {xplmType_IntArray, 226}, {xplmType_Data, 149}};
    EXPECT_EQ(tally, want);
    EXPECT_EQ(empty_bytes, 51); // byte[]: strings sized at run time
}

TEST_F(Simhost, LoadsXPlane12Commands) {
    if (!std::filesystem::exists(kCommandsTxt))
        GTEST_SKIP() << "X-Plane 12's Commands.txt is not beside this clone (" << kCommandsTxt << ")";
    ASSERT_EQ(simhost_load_commands_file(kCommandsTxt.c_str()), 3126);
    XPLMCommandRef quit = XPLMFindCommand("sim/operation/quit");
    ASSERT_NE(quit, nullptr);
    EXPECT_NE(XPLMFindCommand("sim/none/none"), nullptr);
    EXPECT_EQ(XPLMFindCommand("Quit"), nullptr);
    EXPECT_EQ(simhost_command_once(quit), 1);
    EXPECT_EQ(simhost_command_work_count(quit), 2);
}

TEST_F(Simhost, ListFilesWithOddLinesAndMissingFiles) {
    const std::filesystem::path dir = std::filesystem::path(CORVANE_TEST_TMP) / "simhost_lists";
    std::filesystem::create_directories(dir);
    const std::filesystem::path drefs = dir / "DataRefs.txt", cmds = dir / "Commands.txt";
    {
        std::ofstream out(drefs, std::ios::binary);
        out << "2 1210 Fri Apr 17 17:19:01 2026\r\n\r\n"
            << "sim/x/windows\tint[4]\ty\tunits\tdesc\r\n"
            << "sim/x/no_units\tdouble\tn\r\n"
            << "sim/x/no_flag\tfloat\n"
            << "sim/x/grid\tint[3][2]\tn\t\t\n"
            << "sim/x/text\tbyte[]\ty\t\t\n"
            << "sim/x/strange\tstring\ty\t\t\n"
            << "\n";
        std::ofstream c(cmds, std::ios::binary);
        c << "sim/x/one   First.\r\n\n   \nsim/x/two\tSecond one.\nsim/x/three\n";
    }
    EXPECT_EQ(simhost_load_datarefs_file(drefs.string().c_str()), 5);
    struct Case {
        const char *name;
        int type, size, writable;
    };
    const Case cases[] = {{"sim/x/windows", xplmType_IntArray, 4, 1}, {"sim/x/no_units", xplmType_Double, 0, 0},
                          {"sim/x/no_flag", xplmType_Float, 0, 0},    {"sim/x/grid", xplmType_IntArray, 6, 0},
                          {"sim/x/text", xplmType_Data, 0, 1}};
    auto info = reinterpret_cast<XPLMGetDataRefInfo_f>(XPLMFindSymbol("XPLMGetDataRefInfo"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XPLMDataRef ref = XPLMFindDataRef(c.name);
        ASSERT_NE(ref, nullptr);
        XPLMDataRefInfo_t rec{};
        rec.structSize = sizeof rec;
        info(ref, &rec);
        EXPECT_EQ(rec.type, c.type);
        EXPECT_EQ(rec.writable, c.writable);
        EXPECT_EQ(array_size(ref), c.size);
    }
    EXPECT_EQ(XPLMFindDataRef("sim/x/strange"), nullptr);

    EXPECT_EQ(simhost_load_commands_file(cmds.string().c_str()), 3);
    for (const char *name : {"sim/x/one", "sim/x/two", "sim/x/three"}) EXPECT_NE(XPLMFindCommand(name), nullptr) << name;

    EXPECT_EQ(simhost_load_datarefs_file((dir / "absent.txt").string().c_str()), -1);
    EXPECT_EQ(simhost_load_commands_file((dir / "absent.txt").string().c_str()), -1);
    std::filesystem::remove_all(dir);
}

} // namespace
