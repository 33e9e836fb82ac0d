// The stand-in simulator behaves as the simulator does towards a plug-in: dataref types and
// conversions, array and byte reads, command phases, flight-loop scheduling on frames that
// come at a rate with jitter, messages to an enabled plug-in only, features and the
// announcement of late datarefs, the dataref enumeration, and X-Plane 12's own dataref and
// command lists. corvane-sim, the program, with the real plug-in: its frame options and
// control lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "simhost.h"
#include "support/sim_process.h"
#include "support/test_client.h"

namespace {

// A fixture that wraps every test in a reset of the simulator's shared state. At teardown it also
// checks that the number of recorded misuses equals what the test declared, and prints the misuse
// log when they differ.
class Simhost : public ::testing::Test {
protected:
    // Each test starts from an empty registry, a clock at zero and a default version, so nothing a
    // previous test added or scheduled leaks in.
    void SetUp() override { simhost_reset(); }
    void TearDown() override {
        // The count is read before the reset on the next line, so it reflects only the calls this
        // test made.
        EXPECT_EQ(simhost_misuse_count(), expected_misuse_) << simhost_misuse_log();
        simhost_reset();
    }
    // A test that misuses the API on purpose sets this to the exact number of misuses it causes.
    // The default of 0 makes any recorded misuse fail the test.
    int expected_misuse_ = 0;
};

// ---- datarefs ----

TEST_F(Simhost, EachGetterReadsTheValueConvertedOrZeroWhenTheTypeIsNotOffered) {
    // Picks which single setter a case calls. The other two types are only ever read, which
    // exercises the conversions.
    enum Set { kInt, kFloat, kDouble };
    struct Case {
        int types;
        Set set;
        double value;
        int want_i;
        float want_f;
        double want_d;
    };
    // A dataref offering all three scalar types, so every getter converts from the one value that
    // was set.
    const int all = xplmType_Int | xplmType_Float | xplmType_Double;
    // Worked rows: 2.75 set as a double reads as int 2, because the conversion truncates toward
    // zero. 1e12 read as int gives 2147483647, the int maximum, instead of a wrapped value. 0.1f
    // read as a double is the widened float, not 0.1. The FloatArray-only row offers no scalar
    // type, so every getter returns 0.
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
        // The same name on every pass returns the existing handle with its types replaced, as the
        // next test shows. Each case therefore redefines one dataref rather than adding a new one.
        XPLMDataRef ref = simhost_dataref_add("test/scalar", c.types, 0);
        ASSERT_NE(ref, nullptr);
        if (c.set == kInt) simhost_dataref_set_int(ref, static_cast<int>(c.value));
        if (c.set == kFloat) simhost_dataref_set_float(ref, static_cast<float>(c.value));
        if (c.set == kDouble) simhost_dataref_set_double(ref, c.value);
        // The types reported are exactly those passed to the add, not the type of the setter used.
        EXPECT_EQ(XPLMGetDataRefTypes(ref), c.types);
        // These are exact comparisons, so each conversion must be a plain cast with no rounding
        // step of its own.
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
    // The 2000 further adds ran between taking these handles and looking them up. The lookup must
    // still return the same pointers, so the registry may not move an entry when it grows.
    EXPECT_EQ(XPLMFindDataRef("sim/test/a"), a);
    EXPECT_EQ(XPLMFindDataRef("sim/test/b"), b);
    EXPECT_EQ(XPLMFindDataRef("sim/test/absent"), nullptr);
    // A null name looks up nothing and returns null.
    EXPECT_EQ(XPLMFindDataRef(nullptr), nullptr);
    // Re-adding an existing name returns the original handle and replaces its types. The total
    // below is 2 + 2000 = 2002, not 2003.
    EXPECT_EQ(simhost_dataref_add("sim/test/a", xplmType_Int | xplmType_Double, 1), a);
    EXPECT_EQ(XPLMGetDataRefTypes(a), xplmType_Int | xplmType_Double);
    // A null handle offers no types.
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
    // The count copied is max clipped to size minus offset, and never below 0. For example, {2,10}
    // copies 5 - 2 = 3 elements and {4,1} copies 1. {5,1} starts at the end, so it copies 0. A
    // negative offset, or a max of 0 or less, copies nothing.
    const Case cases[] = {{0, 5, 5}, {0, 8, 5}, {2, 10, 3}, {4, 1, 1}, {1, 2, 2},
                          {5, 1, 0}, {7, 2, 0}, {-1, 2, 0}, {0, 0, 0}, {0, -3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        float out[12];
        // Fills the buffer with -1 so any write beyond the returned count shows up.
        std::fill(std::begin(out), std::end(out), -1.0f);
        ASSERT_EQ(XPLMGetDatavf(f, out, c.offset, c.max), c.want);
        // The copied elements start at the offset in the source: out[0] holds values[offset].
        for (int i = 0; i < c.want; i++) EXPECT_EQ(out[i], values[c.offset + i]);
        for (int i = c.want; i < 12; i++) EXPECT_EQ(out[i], -1.0f) << "wrote past the count at " << i;
    }
    // A null buffer ignores offset and max and returns the full element count.
    EXPECT_EQ(XPLMGetDatavf(f, nullptr, 0, 0), 5);

    // An int reader on a float-only array, and array readers on a scalar, copy nothing.
    int iout[4] = {-9, -9, -9, -9};
    // An int reader on a float-only array copies nothing and returns 0, even for the null-buffer
    // size query.
    EXPECT_EQ(XPLMGetDatavi(f, iout, 0, 4), 0);
    EXPECT_EQ(XPLMGetDatavi(f, nullptr, 0, 0), 0);
    EXPECT_EQ(iout[0], -9);
    XPLMDataRef scalar = simhost_dataref_add("test/scalar", xplmType_Float, 0);
    float fout[1] = {-1.0f};
    // A scalar dataref read through an array reader copies nothing and leaves the buffer
    // untouched.
    EXPECT_EQ(XPLMGetDatavf(scalar, fout, 0, 1), 0);
    EXPECT_EQ(fout[0], -1.0f);

    // An array offering both element types converts, and growing by index fills zeros.
    XPLMDataRef both = simhost_dataref_add("test/both", xplmType_FloatArray | xplmType_IntArray, 0);
    // Setting index 3 on an empty array grows it to 4 elements, with 0 at indices 0 to 2. The int
    // read then truncates 7.75 to 7.
    simhost_dataref_set_float_at(both, 3, 7.75f);
    EXPECT_EQ(XPLMGetDatavi(both, nullptr, 0, 0), 4);
    EXPECT_EQ(XPLMGetDatavi(both, iout, 0, 4), 4);
    EXPECT_EQ(iout[0], 0);
    EXPECT_EQ(iout[3], 7);
    const int ints[] = {1, -2};
    // set_ints replaces the whole content. The array shrinks from 4 elements to 2, as the size
    // query below shows.
    simhost_dataref_set_ints(both, ints, 2);
    // Offset 1, count 1 reads the int -2 converted to float.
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
    // Worked rows: {5,9} has only 6 - 5 = 1 byte left, so it copies "5". {6,4} starts at the end
    // and copies nothing. A negative offset or a max of 0 copies nothing.
    const Case cases[] = {{0, 100, "N12345"}, {0, 3, "N12"}, {2, 3, "234"}, {5, 9, "5"},
                          {6, 4, ""},         {9, 4, ""},    {-1, 4, ""},   {0, 0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        char out[16];
        // Fills the buffer with '#' so the check below proves no terminator or extra byte is
        // written after the n bytes copied.
        std::memset(out, '#', sizeof out);
        const int n = XPLMGetDatab(b, out, c.offset, c.max);
        ASSERT_EQ(n, static_cast<int>(std::strlen(c.want)));
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want);
        EXPECT_EQ(out[n], '#') << "wrote past the count";
    }
    // A null buffer returns the byte size, 6.
    EXPECT_EQ(XPLMGetDatab(b, nullptr, 0, 0), 6);
    // Every call is counted, including those that copied nothing: the 8 table rows plus the size
    // query make 9.
    EXPECT_EQ(simhost_dataref_reads(b), 9);

    // A simulator that reports a count of its own, and a dataref that offers no bytes.
    char out[8];
    // A forced count of 40 is returned instead of the 7 bytes actually copied.
    simhost_dataref_force_byte_count(b, 40);
    EXPECT_EQ(XPLMGetDatab(b, out, 0, 7), 40);
    // A negative forced count is not reported: the read returns the 6 bytes it copied, clipped
    // from the 7 asked for.
    simhost_dataref_force_byte_count(b, -2);
    EXPECT_EQ(XPLMGetDatab(b, out, 0, 7), 6);
    XPLMDataRef i = simhost_dataref_add("test/int", xplmType_Int, 0);
    // An int dataref offers no bytes, so both the read and the size query return 0.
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
    // Turns off the enumeration symbols so the check below can show that the reset brings them
    // back.
    simhost_set_enumeration(0);
    // Advances the clock and frame count so the reset has something to zero.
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
    // The version returns to 12100 despite the 11550 set above.
    EXPECT_EQ(version, 12100);
    // A handle kept from before the reset is refused and recorded, not followed.
    EXPECT_EQ(XPLMGetDatai(d), 0);
    EXPECT_EQ(simhost_misuse_count(), 1);
    expected_misuse_ = 1;
}

// ---- commands ----

struct CommandLog {
    // Each entry is "name:phase:wN", where N is the simulator's work count at the moment of the
    // call.
    std::vector<std::string> calls;
    // The command every handler expects to be called with, checked inside record_handler.
    XPLMCommandRef cmd = nullptr;
};

// The refcon given to record_handler: it supplies the log name, the value to return and an
// optional self-unregistration.
struct Handler {
    const char *name;
    int result;
    CommandLog *log;
    // Unregistered from inside the handler when set (the handler, its side and its refcon).
    XPLMCommandCallback_f unregister_fn = nullptr;
    // 1 names the before side and 0 the after side, matching the side argument of the register and
    // unregister calls.
    int unregister_before = 0;
    void *unregister_refcon = nullptr;
};

// Logs the call, optionally unregisters a handler while the phase is still iterating its handlers,
// and returns the configured result. A before handler returning 0 stops the command, as the tests
// below show.
int record_handler(XPLMCommandRef cmd, XPLMCommandPhase phase, void *refcon) {
    auto *h = static_cast<Handler *>(refcon);
    EXPECT_EQ(cmd, h->log->cmd);
    // Reading the work count here shows whether the simulator's own action has run yet. Before
    // handlers see the count unchanged and after handlers see it incremented.
    h->log->calls.push_back(std::string(h->name) + ":" + std::to_string(phase) + ":w" +
                            std::to_string(simhost_command_work_count(cmd)));
    // This removal happens while the phase walks its handler list, which the tests below use to
    // check that iteration survives it.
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
    // after is registered first, yet both before handlers run ahead of it. Within one side,
    // handlers run in registration order.
    Handler after{"after", 1, &log}, before1{"before1", 1, &log}, before2{"before2", 1, &log};
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &after);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &before1);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &before2);
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 3);

    // The phase returns 1 because no before handler returned 0.
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 1);
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandEnd), 1);
    // Trace: in Begin, both before handlers see w0, the simulator's work raises the count to 1,
    // and after sees w1. End repeats the pattern one step higher, ending at w2. Every phase that
    // passes its before handlers counts one unit of work.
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
    // stopper returns 0, so the phase returns 0. later, after and the simulator's work all never
    // run, leaving the work count at 0.
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 0);
    EXPECT_EQ(log.calls, std::vector<std::string>{"stopper:0:w0"});
    EXPECT_EQ(simhost_command_work_count(log.cmd), 0);
}

TEST_F(Simhost, UnregisterRemovesOnlyTheMatchingRegistrationAlsoFromInsideAHandler) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/unreg");
    Handler a{"a", 1, &log}, b{"b", 1, &log}, c{"c", 1, &log};
    // a is registered on both sides. A registration is matched by callback, side and refcon
    // together.
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &a);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &a);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &b);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &c);

    // Same handler and refcon on the other side stays.
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &a);
    // The after-side registration of a was removed just above; its before-side registration still
    // runs.
    simhost_command_phase(log.cmd, xplm_CommandBegin);
    // a runs before the work and sees w0; b and c run after it and see w1.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:0:w0", "b:0:w1", "c:0:w1"}));

    // b unregisters itself while the phase runs; the handlers after it still run.
    b.unregister_fn = record_handler;
    // b removes its own after-side registration, since unregister_before stays 0.
    b.unregister_refcon = &b;
    log.calls.clear();
    simhost_command_phase(log.cmd, xplm_CommandContinue);
    // b is logged because it ran before removing itself. c, the next entry, is not skipped by the
    // removal. The work count rose from 1 to 2 in this Continue phase.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a:1:w1", "b:1:w2", "c:1:w2"}));
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &c);
    log.calls.clear();
    simhost_command_phase(log.cmd, xplm_CommandEnd);
    // Only a's before-side registration remains, so the handler count is 1.
    EXPECT_EQ(log.calls, std::vector<std::string>{"a:2:w2"});
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);

    // Unregistering what is not registered changes nothing and is recorded.
    XPLMUnregisterCommandHandler(log.cmd, record_handler, 0, &a);
    // a's after-side registration was removed earlier, so the unregister above matched nothing. It
    // leaves the count at 1 and records the one misuse expected below.
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);
    expected_misuse_ = 1;
}

TEST_F(Simhost, AHandlerUnregisteringALaterOneInThePhaseSkipsIt) {
    CommandLog log;
    log.cmd = simhost_command_add("sim/test/skip");
    Handler first{"first", 1, &log}, second{"second", 1, &log};
    first.unregister_fn = record_handler;
    first.unregister_before = 0;
    // first, a before handler, removes second's after-side registration before second's turn
    // comes.
    first.unregister_refcon = &second;
    XPLMRegisterCommandHandler(log.cmd, record_handler, 1, &first);
    XPLMRegisterCommandHandler(log.cmd, record_handler, 0, &second);
    // The phase still succeeds and the simulator's work runs once, but second is never called.
    EXPECT_EQ(simhost_command_phase(log.cmd, xplm_CommandBegin), 1);
    EXPECT_EQ(log.calls, std::vector<std::string>{"first:0:w0"});
    EXPECT_EQ(simhost_command_handler_count(log.cmd), 1);
    EXPECT_EQ(simhost_command_work_count(log.cmd), 1);
}

// ---- flight loops ----

struct LoopCall {
    // since_call is the time since this loop's previous call; since_loop is the time since the
    // previous frame's flight loops ran.
    float since_call, since_loop;
    int counter;
};

struct LoopProbe {
    // What the callback returns: a positive value is a delay in seconds, a negative value is a
    // frame count, and 0 stops the loop. The cases below show each.
    float result = 0.0f;
    std::vector<LoopCall> calls;
    // Simulated time of each call, read from the clock inside the callback.
    std::vector<double> at_s;
    // Destroyed from inside the callback when set (may be the probe's own loop).
    XPLMFlightLoopID destroy = nullptr;
    // When set, the callback appends name here, so several probes can record their relative order.
    std::vector<std::string> *order = nullptr;
    const char *name = "";
};

// Records the call and its time, optionally destroys a loop, then returns the probe's result as
// the loop's next schedule.
float probe_loop(float since_call, float since_loop, int counter, void *refcon) {
    auto *p = static_cast<LoopProbe *>(refcon);
    p->calls.push_back({since_call, since_loop, counter});
    p->at_s.push_back(simhost_now_s());
    if (p->order != nullptr) p->order->push_back(p->name);
    if (p->destroy != nullptr) {
        XPLMDestroyFlightLoop(p->destroy);
        // Cleared so the destroy happens only on the first call; a later call would otherwise
        // destroy the same id again.
        p->destroy = nullptr;
    }
    return p->result;
}

// Creates a loop that is not yet scheduled. By default it runs in the phase after the flight
// model.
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
    // Traces at dt 0.05: {0.12,0.12} becomes due at 0.12 and runs on the 0.15 frame. Its next due
    // time is 0.15 + 0.12 = 0.27, so it runs at 0.30; intervals count from the actual call, not
    // from the due time. {-1,-3} at dt 0.01 runs on the next frame (0.01), then every third frame
    // (0.04, 0.07, 0.10). {-2,-1} first waits two frames, then runs every frame.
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
        // Resets per case so each case starts its clock and frame count at zero.
        simhost_reset();
        LoopProbe p;
        p.result = c.result;
        XPLMFlightLoopID id = make_loop(&p);
        ASSERT_NE(id, nullptr);
        // A created loop that has not been scheduled is never called.
        simhost_run_frame(c.dt); // created, not yet scheduled: never called
        EXPECT_TRUE(p.calls.empty());
        // t0 is dt, taken after that first frame. The expected times are measured from it.
        const double t0 = simhost_now_s();
        // The final 1 makes the first delay relative to now rather than to the last call.
        XPLMScheduleFlightLoop(id, c.first, 1);
        for (int i = 0; i < c.frames; i++) simhost_run_frame(c.dt);
        ASSERT_EQ(p.at_s.size(), c.want_at_s.size());
        for (size_t i = 0; i < p.at_s.size(); i++) EXPECT_NEAR(p.at_s[i] - t0, c.want_at_s[i], 1e-9) << i;
        // Stopping by a 0 result, or never being scheduled, does not destroy the loop, so it is
        // still counted.
        EXPECT_EQ(simhost_flight_loop_count(), 1);
    }
}

TEST_F(Simhost, FlightLoopCallbacksGetTheirElapsedTimesAndTheFrameCounter) {
    LoopProbe p;
    p.result = 0.1f;
    XPLMFlightLoopID id = make_loop(&p);
    // 20 frames of 0.05 s bring the clock to 1.0.
    simhost_run_for(1.0, 0.05); // 20 frames before it is scheduled
    EXPECT_EQ(simhost_frame_count(), 20);
    EXPECT_NEAR(simhost_now_s(), 1.0, 1e-12);
    XPLMScheduleFlightLoop(id, 0.05f, 1);
    // Frames at 1.05, 1.10, 1.15, 1.20 and 1.25. With a result of 0.1 the loop runs at 1.05, 1.15
    // and 1.25: three calls.
    simhost_run_for(0.25, 0.05);
    ASSERT_EQ(p.calls.size(), 3u);
    // The first call counts from the loop's creation.
    EXPECT_NEAR(p.calls[0].since_call, 1.05, 1e-6);
    EXPECT_NEAR(p.calls[1].since_call, 0.1, 1e-6);
    EXPECT_NEAR(p.calls[2].since_call, 0.1, 1e-6);
    // since_loop is one frame, 0.05, on every call.
    for (const LoopCall &c : p.calls) EXPECT_NEAR(c.since_loop, 0.05, 1e-6);
    // The counter is the frame number: frames 21, 23 and 25.
    EXPECT_EQ(p.calls[0].counter, 21);
    EXPECT_EQ(p.calls[1].counter, 23);
    EXPECT_EQ(p.calls[2].counter, 25);
    // The last call was at 1.25, so the next run is due at 1.35, which is 0.1 from now.
    EXPECT_NEAR(simhost_next_due_s(), 0.1, 1e-5);
}

TEST_F(Simhost, SchedulingRelativeToTheLastCallAndStopping) {
    LoopProbe p;
    p.result = 0.0f;
    XPLMFlightLoopID id = make_loop(&p);
    // 10 frames of 0.1 s bring the clock to 1.0.
    simhost_run_for(1.0, 0.1);
    // Relative to the last call, which for a loop never called is its creation: overdue.
    XPLMScheduleFlightLoop(id, 0.5f, 0);
    // Relative to creation at 0, the loop was due at 0.5, which has already passed. The time until
    // due is reported as 0, not negative.
    EXPECT_EQ(simhost_next_due_s(), 0.0);
    // The call lands at 1.1. Its result of 0 leaves nothing scheduled, and the time until due then
    // reads -1.
    simhost_run_frame(0.1);
    ASSERT_EQ(p.at_s.size(), 1u);
    EXPECT_NEAR(p.at_s[0], 1.1, 1e-9);
    EXPECT_EQ(simhost_flight_loop_scheduled_count(), 0);
    EXPECT_EQ(simhost_next_due_s(), -1.0);

    // Three more frames bring the clock to 1.4.
    simhost_run_for(0.3, 0.1); // t = 1.4
    // The last call was at 1.1, so this schedules the loop at 1.6, which is 0.2 from now.
    XPLMScheduleFlightLoop(id, 0.5f, 0); // due 1.6, half a second after the last call
    EXPECT_NEAR(simhost_next_due_s(), 0.2, 1e-5);
    // This schedule replaces the one for 1.6 rather than adding a second: the loop is now due at
    // 1.4 + 0.5 = 1.9.
    XPLMScheduleFlightLoop(id, 0.5f, 1); // rescheduled: due 1.9
    // Frames through 1.8 include 1.6, yet the loop is not called there, which proves the earlier
    // schedule is gone.
    simhost_run_for(0.4, 0.1);
    EXPECT_EQ(p.at_s.size(), 1u);
    simhost_run_frame(0.1);
    ASSERT_EQ(p.at_s.size(), 2u);
    EXPECT_NEAR(p.at_s[1], 1.9, 1e-9);

    XPLMScheduleFlightLoop(id, 0.1f, 1);
    // A delay of 0 cancels the pending 0.1 s schedule.
    XPLMScheduleFlightLoop(id, 0.0f, 1); // 0 unschedules
    simhost_run_for(1.0, 0.1);
    EXPECT_EQ(p.at_s.size(), 2u);
}

TEST_F(Simhost, DestroyingLoopsInsideACallbackIsSafe) {
    std::vector<std::string> order;
    LoopProbe self, killer, victim, survivor, before;
    for (auto *p : {&self, &killer, &victim, &survivor, &before}) {
        // Every probe asks to run again on the next frame.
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
    // self destroys itself inside its own call.
    self.destroy = self_id;
    // killer destroys victim, which comes after it in the run order, before victim's turn.
    killer.destroy = victim_id;
    // All five loops are due on the next frame.
    for (XPLMFlightLoopID id : {self_id, killer_id, victim_id, survivor_id, before_id})
        XPLMScheduleFlightLoop(id, -1.0f, 1);
    EXPECT_EQ(simhost_flight_loop_count(), 5);

    simhost_run_frame(0.01);
    // The loop before the flight model runs first; the victim, destroyed before its
    // turn, is never called.
    EXPECT_EQ(order, (std::vector<std::string>{"before", "self", "killer", "survivor"}));
    // Two loops were destroyed, leaving 5 - 2 = 3.
    EXPECT_EQ(simhost_flight_loop_count(), 3);
    order.clear();
    simhost_run_frame(0.01);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "killer", "survivor"}));

    // Destroying an id twice is refused and recorded, not followed.
    XPLMDestroyFlightLoop(victim_id);
    // Destroying victim_id again, and now scheduling the destroyed self_id, each add one misuse,
    // for the 2 expected at the end.
    XPLMScheduleFlightLoop(self_id, 1.0f, 1);
    XPLMDestroyFlightLoop(killer_id);
    XPLMDestroyFlightLoop(survivor_id);
    XPLMDestroyFlightLoop(before_id);
    EXPECT_EQ(simhost_flight_loop_count(), 0);
    simhost_run_frame(0.01);
    // No loop remains, so the third frame adds nothing to the 3 names from the second frame.
    EXPECT_EQ(order.size(), 3u);
    expected_misuse_ = 2;
}

TEST_F(Simhost, CreatingAFlightLoopChecksTheRecord) {
    LoopProbe p;
    XPLMCreateFlightLoop_t params{};
    // 16 is less than the size of the record, so creation is refused and recorded.
    params.structSize = 16;
    params.callbackFunc = probe_loop;
    params.refcon = &p;
    EXPECT_EQ(XPLMCreateFlightLoop(&params), nullptr);
    EXPECT_EQ(XPLMCreateFlightLoop(nullptr), nullptr);
    EXPECT_EQ(simhost_flight_loop_count(), 0);
    // One misuse for the short record and one for the null record.
    expected_misuse_ = 2;
}

// ---- frames at the simulator's rate ----

// Records the start of every frame: a loop of the phase before the flight model, called on
// every frame, runs before any other.
float frame_recorder(float, float, int, void *refcon) {
    // Records the clock at each call, which is the start of every frame because this loop runs
    // before any other.
    static_cast<std::vector<double> *>(refcon)->push_back(simhost_now_s());
    // -1 keeps the recorder scheduled for every following frame.
    return -1.0f;
}

// The recorder is created and scheduled for the next frame in one step, so a test only needs to
// supply the vector.
XPLMFlightLoopID make_frame_recorder(std::vector<double> *starts) {
    XPLMCreateFlightLoop_t params{};
    params.structSize = sizeof params;
    params.phase = xplm_FlightLoop_Phase_BeforeFlightModel;
    params.callbackFunc = frame_recorder;
    params.refcon = starts;
    XPLMFlightLoopID id = XPLMCreateFlightLoop(&params);
    XPLMScheduleFlightLoop(id, -1.0f, 1);
    return id;
}

TEST_F(Simhost, FramesAtARateComeOnTimeWithinTheirSeededJitter) {
    struct Case {
        double fps, jitter_ms, seconds;
        size_t want_frames;
    };
    // Expected frame counts are fps times seconds, for example 144 × 0.5 = 72. At 20 fps a frame
    // lasts 50 ms, so a 30 ms jitter exceeds half a frame and the nearness check below is skipped.
    const Case cases[] = {
        {25, 0, 2.0, 50}, {30, 5, 1.0, 30}, {90, 2, 1.0, 90}, {144, 3, 0.5, 72},
        {20, 30, 1.0, 20}, // jitter past half a frame: frames bunch up but never go back
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, jitter " << c.jitter_ms << " ms");
        std::vector<std::vector<double>> runs;
        // Seed 7 twice checks that runs repeat exactly; seed 8 checks that another seed differs.
        for (uint32_t seed : {7u, 7u, 8u}) {
            simhost_reset();
            // The run must count its frames from 0.25, where the clock stands, not from zero.
            simhost_run_frame(0.25); // the run starts from wherever the clock is
            std::vector<double> starts;
            make_frame_recorder(&starts);
            simhost_run_frames_at(c.fps, c.jitter_ms, c.seconds, seed);
            ASSERT_EQ(starts.size(), c.want_frames);
            // One more frame than recorded: the 0.25 s frame ran before the recorder existed.
            EXPECT_EQ(simhost_frame_count(), static_cast<int64_t>(c.want_frames) + 1);
            double prev = 0.25;
            for (size_t k = 0; k < starts.size(); k++) {
                // Frame k+1 is nominally due at 0.25 + (k+1)/fps; at 25 fps the first frame falls
                // at 0.29.
                const double nominal = 0.25 + static_cast<double>(k + 1) / c.fps;
                EXPECT_GE(starts[k], prev) << "frame " << k + 1 << " went back in time";
                // Only when twice the jitter is less than a frame does each frame stay within
                // jitter of its nominal time. For example, 30 fps with 5 ms passes because 10 <
                // 33.3.
                if (c.jitter_ms * 2 < 1000.0 / c.fps) {
                    EXPECT_NEAR(starts[k], nominal, c.jitter_ms / 1000.0 + 1e-9) << "frame " << k + 1;
                }
                prev = starts[k];
            }
            runs.push_back(starts);
        }
        EXPECT_EQ(runs[0], runs[1]) << "the same seed gives the same frames";
        if (c.jitter_ms > 0) {
            // With no jitter every seed gives the same frames, so difference is expected only when
            // jitter is above 0.
            EXPECT_NE(runs[0], runs[2]) << "another seed gives other frames";
        }
    }
    // Nothing to run for no rate or no time.
    simhost_reset();
    // A rate of 0 or below, or a duration of 0, runs no frames.
    for (double fps : {0.0, -30.0}) simhost_run_frames_at(fps, 1, 1.0, 1);
    simhost_run_frames_at(30, 1, 0.0, 1);
    EXPECT_EQ(simhost_frame_count(), 0);
}

TEST_F(Simhost, FrameJitterIsUniformWithinItsBoundAndAPureFunction) {
    double lo = 1, hi = -1, sum = 0;
    const int n = 20000;
    for (int k = 0; k < n; k++) {
        // Seed 42, frame index k and a 4 ms bound give a value in seconds within ±0.004.
        const double j = simhost_frame_jitter_s(42, k, 4.0);
        ASSERT_GE(j, -0.004);
        ASSERT_LE(j, 0.004);
        lo = std::min(lo, j);
        hi = std::max(hi, j);
        sum += j;
    }
    // Over 20000 draws the extremes come within 0.1 ms of both bounds and the mean stays near 0,
    // as a uniform spread would give.
    EXPECT_LT(lo, -0.0039);
    EXPECT_GT(hi, 0.0039);
    EXPECT_NEAR(sum / n, 0.0, 0.0001);
    // The same arguments give the same value, a different seed gives a different value, and a 0
    // bound gives exactly 0.
    EXPECT_EQ(simhost_frame_jitter_s(42, 17, 4.0), simhost_frame_jitter_s(42, 17, 4.0));
    EXPECT_NE(simhost_frame_jitter_s(42, 17, 4.0), simhost_frame_jitter_s(43, 17, 4.0));
    EXPECT_EQ(simhost_frame_jitter_s(42, 17, 0.0), 0.0);
}

TEST_F(Simhost, ATimedLoopRunsOnTheFirstFrameAfterItsIntervalSoLessOftenThanAsked) {
    // A callback that always asks for 0.05 s, at the simulator's frame rate with jitter. Where
    // the jitter cannot move a frame across the due time the rate is exact: 12.5 calls a
    // second at 25 frames a second, 15 at 30, 18 at 90; elsewhere it lies between bounds.
    struct Case {
        // min_per_s and max_per_s bound the measured calls per second over the run.
        double fps, jitter_ms;
        double min_per_s, max_per_s;
    };
    // Traces: at 25 fps a frame is 40 ms, so 0.05 s first passes after two frames, 80 ms, giving
    // 12.5 calls a second. At 90 fps, five 11.1 ms frames make 55.6 ms, giving 18. At 144 fps,
    // seven frames make only 48.6 ms, so it takes eight, giving 18. A 0.5 ms jitter cannot lift
    // 48.6 ms to 50 ms.
    const Case cases[] = {
        {25, 3, 12.5, 12.5}, {30, 5, 15, 15}, {90, 2, 18, 18}, {20, 0, 20, 20}, {144, 0.5, 18, 18},
        {60, 4, 15, 20},     // three frames are 50 ms: the jitter decides between 3 and 4
        {20, 5, 10, 20},     // one frame is 50 ms: between 1 and 2
        {144, 3, 16, 20.57}, // between 7 and 9 frames of 6.9 ms
    };
    const double seconds = 10.0;
    // The float 0.05 differs slightly from the double 0.05, so a gap up to 2 µs shorter still
    // counts as on time.
    const double slack = 2e-6; // the float rounding of 0.05 that still counts as due
    for (const Case &c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.fps << " fps, jitter " << c.jitter_ms << " ms, seed " << seed);
            simhost_reset();
            std::vector<double> starts;
            make_frame_recorder(&starts);
            LoopProbe p;
            p.result = 0.05f;
            XPLMScheduleFlightLoop(make_loop(&p), 0.05f, 1);
            simhost_run_frames_at(c.fps, c.jitter_ms, seconds, seed);
            ASSERT_FALSE(p.calls.empty());
            const double per_s = static_cast<double>(p.calls.size()) / seconds;
            // The 0.1 margin allows one call fewer over 10 s, lost at the start or at the cut-off.
            EXPECT_GE(per_s, c.min_per_s - 0.1 - 1e-9);
            EXPECT_LE(per_s, c.max_per_s + 1e-9);
            if (c.min_per_s == c.max_per_s) {
                EXPECT_NEAR(per_s, c.min_per_s, 0.1 + 1e-9);
            }
            // Every call on the first frame at or after its due time: never early, and the
            // frame before it was still early.
            double last = 0.0;
            int last_frame = 0;
            for (size_t i = 0; i < p.calls.size(); i++) {
                // counter is the 1-based frame number, so starts[frame - 1] is the start of the
                // frame the call ran in.
                const int frame = p.calls[i].counter;
                ASSERT_GT(frame, last_frame) << "two calls in one frame";
                // A call is timed at its frame's start, as recorded by the before-phase recorder.
                ASSERT_EQ(starts[static_cast<size_t>(frame) - 1], p.at_s[i]);
                EXPECT_GE(p.at_s[i] - last, 0.05 - slack) << "call " << i << " came early";
                // The frame before the call began less than 0.05 s after the last call, so the
                // loop was not yet due then.
                if (frame >= 2) {
                    EXPECT_LT(starts[static_cast<size_t>(frame) - 2] - last, 0.05)
                        << "call " << i << " skipped a frame where it was due";
                }
                // since_call agrees with the gap measured between consecutive calls.
                EXPECT_NEAR(p.calls[i].since_call, p.at_s[i] - last, 1e-5);
                last = p.at_s[i];
                last_frame = frame;
            }
        }
    }
}

float reschedule_other(float, float, int, void *refcon) {
    // Asks for the other loop again at once, after it ran in this frame.
    XPLMScheduleFlightLoop(*static_cast<XPLMFlightLoopID *>(refcon), 1e-7f, 1);
    // -1 keeps this loop running every frame, so it reschedules the other loop in every frame
    // after that loop has run.
    return -1.0f;
}

TEST_F(Simhost, ALoopRunsAtMostOnceAFrameWhateverItAsks) {
    // Results below the rounding slack, frame counts, and a reschedule by another loop after
    // the loop ran in the frame: each still waits for the next frame.
    for (float result : {1e-9f, 1e-7f, -1.0f, -0.2f}) {
        // 1e-9 and 1e-7 lie below the 2e-6 slack; -1 and -0.2 are negative results. In every case
        // the loop still runs once per frame.
        SCOPED_TRACE(testing::Message() << "result " << result);
        simhost_reset();
        LoopProbe p;
        p.result = result;
        // The before phase makes this loop run ahead of reschedule_other within each frame.
        XPLMFlightLoopID id = make_loop(&p, xplm_FlightLoop_Phase_BeforeFlightModel);
        XPLMScheduleFlightLoop(id, result, 1);
        XPLMCreateFlightLoop_t params{};
        params.structSize = sizeof params;
        params.phase = xplm_FlightLoop_Phase_AfterFlightModel;
        params.callbackFunc = reschedule_other;
        params.refcon = &id;
        // This loop is created in the after phase and passed &id, so it reschedules the loop
        // created just above.
        XPLMScheduleFlightLoop(XPLMCreateFlightLoop(&params), -1.0f, 1);
        // 60 fps for 1 s gives 60 frames.
        simhost_run_frames_at(60, 3, 1.0, 5);
        ASSERT_EQ(p.calls.size(), 60u);
        // Exactly one call per frame, numbered 1 to 60, despite the immediate reschedule that
        // arrives in the same frame.
        for (size_t i = 0; i < p.calls.size(); i++) EXPECT_EQ(p.calls[i].counter, static_cast<int>(i) + 1);
    }
}

// ---- the simulator's symbols, versions, folder and log ----

TEST_F(Simhost, FindSymbolHandsOutTheEnumerationOnlyWhenTheSimulatorHasIt) {
    // Three datarefs, in the add order that the index lookups below follow.
    simhost_dataref_add("sim/a", xplmType_Int, 1);
    simhost_dataref_add("sim/b", xplmType_FloatArray, 0);
    simhost_dataref_add("sim/c", xplmType_Float | xplmType_Double, 1);
    // Only the three enumeration names are handed out. Other API names, a near miss of a real
    // name, and null all give null.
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

    // The slots start as a non-null marker, so a slot set to null can be seen.
    XPLMDataRef page[4];
    std::fill(std::begin(page), std::end(page), reinterpret_cast<XPLMDataRef>(1));
    // Start 1, count 4 over 3 datarefs: indices 1 and 2 are sim/b and sim/c, and the two slots
    // past the end become null.
    by_index(1, 4, page);
    EXPECT_EQ(page[0], XPLMFindDataRef("sim/b"));
    EXPECT_EQ(page[1], XPLMFindDataRef("sim/c"));
    EXPECT_EQ(page[2], nullptr);
    EXPECT_EQ(page[3], nullptr);
    // Index -1 fills slot 0 with null, and slot 1 receives index 0.
    by_index(-1, 2, page);
    EXPECT_EQ(page[0], nullptr);
    EXPECT_EQ(page[1], XPLMFindDataRef("sim/a"));

    XPLMDataRefInfo_t rec{};
    rec.structSize = sizeof rec;
    // owner starts at -5 to show the lookup overwrites it with 0.
    rec.owner = -5;
    info(XPLMFindDataRef("sim/c"), &rec);
    EXPECT_STREQ(rec.name, "sim/c");
    EXPECT_EQ(rec.type, xplmType_Float | xplmType_Double);
    EXPECT_EQ(rec.writable, 1);
    EXPECT_EQ(rec.owner, 0);
    XPLMDataRefInfo_t old{};
    // A record of another size is refused, leaves name null, and records the one misuse expected
    // below.
    old.structSize = 24; // a record of another size is left alone
    info(XPLMFindDataRef("sim/a"), &old);
    EXPECT_EQ(old.name, nullptr);
    expected_misuse_ = 1;

    // With the enumeration off, all three names resolve to null.
    simhost_set_enumeration(0);
    for (const char *name : {"XPLMCountDataRefs", "XPLMGetDataRefsByIndex", "XPLMGetDataRefInfo"})
        EXPECT_EQ(XPLMFindSymbol(name), nullptr) << name;
}

std::string captured_sink;
// Appends every debug line it receives, so the test can compare the received text with the kept
// log.
void capture_sink(const char *text) { captured_sink += text; }

TEST_F(Simhost, VersionsFolderAndLog) {
    int xp = 0, xplm = 0;
    XPLMHostApplicationID host = 0;
    XPLMGetVersions(&xp, &xplm, &host);
    EXPECT_EQ(xp, 12100);
    EXPECT_EQ(xplm, 400);
    // Default host id 1, alongside version 12100 and API version 400.
    EXPECT_EQ(host, 1);
    simhost_set_version(11550);
    XPLMGetVersions(&xp, &xplm, &host);
    EXPECT_EQ(xp, 11550);

    char path[1024];
    // A trailing '/' is added only when it is missing; an empty root stays empty.
    const struct {
        const char *root, *want;
    } roots[] = {{"/opt/X-Plane 12", "/opt/X-Plane 12/"}, {"/opt/X-Plane 12/", "/opt/X-Plane 12/"}, {"", ""}};
    for (const auto &r : roots) {
        simhost_set_root(r.root);
        // Fills the buffer with 'x' so the check below proves a terminator was written.
        std::memset(path, 'x', sizeof path);
        XPLMGetSystemPath(path);
        EXPECT_STREQ(path, r.want);
        EXPECT_STREQ(simhost_root(), r.want);
    }
    const std::string long_root(2000, 'd');
    simhost_set_root(long_root.c_str());
    XPLMGetSystemPath(path);
    // A 2000-character root is cut to 1023 characters plus the terminator.
    EXPECT_EQ(std::strlen(path), 1023u) << "the 1024-byte buffer must stay terminated";

    captured_sink.clear();
    // The sink receives each line as well as the kept log, so the two texts must match.
    simhost_set_log_sink(capture_sink);
    XPLMDebugString("Corvane: one\n");
    XPLMDebugString("Corvane: two\n");
    EXPECT_EQ(simhost_log(), "Corvane: one\nCorvane: two\n");
    EXPECT_EQ(captured_sink, simhost_log());
    simhost_log_clear();
    EXPECT_EQ(simhost_log(), "");
    // Unhooks the sink so later debug output does not append to this test's global.
    simhost_set_log_sink(nullptr);
}

// ---- the plug-in's messages, features and announcements ----

struct Received {
    // The sender id, as passed to the plug-in's receive function.
    XPLMPluginID from;
    int message;
    intptr_t param;
};
// Filled by receive_message; each test that uses it clears it first.
std::vector<Received> received;

void receive_message(XPLMPluginID from, int message, void *param) {
    received.push_back({from, message, reinterpret_cast<intptr_t>(param)});
}

TEST_F(Simhost, MessagesReachTheAttachedPluginOnlyWhileItIsEnabled) {
    // One action per step. The table gives the expected received and dropped totals after each.
    enum Step { kSend, kAttach, kEnable, kDisable, kReset };
    struct Case {
        Step step;
        int want_received, want_dropped; // totals after the step
    };
    // A message reaches the plug-in only when it is attached and enabled. Every other send counts
    // as dropped, and attaching again leaves the plug-in disabled.
    const Case steps[] = {
        {kSend, 0, 1},                    // nothing attached
        {kAttach, 0, 1}, {kSend, 0, 2},   // attached, not yet enabled
        {kEnable, 0, 2}, {kSend, 1, 2},   {kSend, 2, 2},
        {kDisable, 2, 2}, {kSend, 2, 3},  // disabled: dropped
        {kEnable, 2, 3}, {kSend, 3, 3},
        {kAttach, 3, 3}, {kSend, 3, 4},   // attached afresh: disabled again
        {kEnable, 3, 4}, {kReset, 3, 0}, {kSend, 3, 1}, // reset forgets the plug-in
    };
    received.clear();
    int sent = 0;
    for (const Case &c : steps) {
        // The step index, from the pointer difference within the array.
        SCOPED_TRACE(testing::Message() << "step " << (&c - steps));
        switch (c.step) {
        case kSend:
            // The id and parameter both encode the send number, so each delivered message can be
            // matched to its send.
            simhost_send_message(XPLM_MSG_PLANE_CRASHED + sent, 1000 + sent);
            sent++;
            break;
        case kAttach: simhost_plugin_attach(receive_message); break;
        case kEnable: simhost_plugin_set_enabled(1); break;
        case kDisable: simhost_plugin_set_enabled(0); break;
        // The reset detaches the plug-in and zeroes the dropped count, so the next send is dropped
        // with a total of 1.
        case kReset: simhost_reset(); break;
        }
        EXPECT_EQ(static_cast<int>(received.size()), c.want_received);
        EXPECT_EQ(simhost_messages_dropped(), c.want_dropped);
    }
    // The messages delivered, from the simulator (id 0), with their own parameter.
    ASSERT_EQ(received.size(), 3u);
    // Sends numbered 0 to 7: only 2, 3 and 5 went out while the plug-in was attached and enabled.
    const int want_sent[] = {2, 3, 5};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(received[i].from, 0);
        EXPECT_EQ(received[i].message, XPLM_MSG_PLANE_CRASHED + want_sent[i]);
        EXPECT_EQ(received[i].param, 1000 + want_sent[i]);
    }
    // After the reset no plug-in is enabled.
    EXPECT_EQ(simhost_plugin_enabled(), 0);
}

TEST_F(Simhost, DatarefNotificationsAreAFeatureFromVersion12040On) {
    const char *const kFeature = "XPLM_WANTS_DATAREF_NOTIFICATIONS";
    struct Case {
        int version;
        int has;
    };
    // The feature is present from 12040 on: 12039 lacks it and 12040 has it.
    const Case cases[] = {{11550, 0}, {12000, 0}, {12039, 0}, {12040, 1}, {12100, 1}, {12200, 1}};
    int misuse = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version);
        simhost_set_version(c.version);
        EXPECT_EQ(XPLMHasFeature(kFeature), c.has);
        EXPECT_EQ(XPLMHasFeature("XPLM_NO_SUCH_FEATURE"), 0);
        EXPECT_EQ(XPLMHasFeature(nullptr), 0);
        XPLMEnableFeature(kFeature, 1);
        // When the feature is absent, both enabling and disabling it count a misuse, so each such
        // version adds 2.
        misuse += 1 - c.has; // enabling what the simulator does not have is an error
        EXPECT_EQ(simhost_feature_enabled(kFeature), c.has);
        EXPECT_EQ(simhost_misuse_count(), misuse);
        XPLMEnableFeature(kFeature, 0);
        misuse += 1 - c.has;
        EXPECT_EQ(simhost_feature_enabled(kFeature), 0);
    }
    // An unknown name and a null name each add one misuse, which is the +2 expected below.
    XPLMEnableFeature("XPLM_NO_SUCH_FEATURE", 1);
    XPLMEnableFeature(nullptr, 1);
    EXPECT_EQ(simhost_feature_enabled("XPLM_NO_SUCH_FEATURE"), 0);
    // Enabling an unknown feature enables nothing.
    EXPECT_EQ(simhost_feature_enabled(nullptr), 0);
    expected_misuse_ = misuse + 2;
}

TEST_F(Simhost, AddedDatarefsAreAnnouncedOnlyToAnEnabledPluginThatAskedForThem) {
    const char *const kFeature = "XPLM_WANTS_DATAREF_NOTIFICATIONS";
    received.clear();
    simhost_plugin_attach(receive_message);
    simhost_plugin_set_enabled(1);
    simhost_dataref_add("sim/first", xplmType_Float, 0);

    // The plug-in has not enabled the feature, so nothing is sent and no announcement is counted.
    simhost_announce_datarefs(); // not asked for
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(simhost_datarefs_announced(), 0);

    XPLMEnableFeature(kFeature, 1);
    simhost_dataref_add("other/plugin/late", xplmType_Int, 1);
    // The parameter is the total dataref count, 2, not the number just added.
    simhost_announce_datarefs();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].from, 0);
    EXPECT_EQ(received[0].message, XPLM_MSG_DATAREFS_ADDED);
    EXPECT_EQ(received[0].message, 114);
    EXPECT_EQ(received[0].param, 2) << "the new dataref count";

    // Disabled, the plug-in hears nothing; the announcement is made and dropped.
    simhost_plugin_set_enabled(0);
    // A third dataref, so the next count is 3.
    simhost_dataref_add("other/plugin/later", xplmType_Int, 1);
    simhost_announce_datarefs();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(simhost_messages_dropped(), 1);
    // Counts announcements made, including the one that was dropped: 2.
    EXPECT_EQ(simhost_datarefs_announced(), 2);

    // Some versions pass a pointer to the count.
    simhost_plugin_set_enabled(1);
    // With this set, the parameter is the address of the count rather than the count itself.
    simhost_set_announce_by_pointer(1);
    simhost_announce_datarefs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(*reinterpret_cast<const int *>(received[1].param), 3);

    // Turned off again, or a simulator that reports an older version: nothing.
    XPLMEnableFeature(kFeature, 0);
    // No announcement goes out with the feature off, or with version 12030, which is below 12040.
    // The announced total stays 3.
    simhost_announce_datarefs();
    XPLMEnableFeature(kFeature, 1);
    simhost_set_version(12030);
    simhost_announce_datarefs();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(simhost_datarefs_announced(), 3);

    // After the reset and a fresh attach, the feature request is gone, so no announcement goes
    // out.
    simhost_reset(); // forgets what the plug-in asked for
    simhost_plugin_attach(receive_message);
    simhost_plugin_set_enabled(1);
    simhost_announce_datarefs();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(simhost_feature_enabled(kFeature), 0);
}

// ---- X-Plane 12's own lists ----

// The element or byte count of whichever array the dataref offers; 0 for a scalar.
int array_size(XPLMDataRef ref) {
    // Each query returns 0 for a type the dataref does not offer, so for a dataref with one array
    // type the sum is that array's size.
    return XPLMGetDatavf(ref, nullptr, 0, 0) + XPLMGetDatavi(ref, nullptr, 0, 0) + XPLMGetDatab(ref, nullptr, 0, 0);
}

// Both lists are read from the shared folder; a test skips when its file is absent.
const std::string kDataRefsTxt = CORVANE_SHARED_DIR "/xplane-data/DataRefs.txt";
const std::string kCommandsTxt = CORVANE_SHARED_DIR "/xplane-data/Commands.txt";

TEST_F(Simhost, LoadsXPlane12DataRefsWithTheirTypesAndSizes) {
    if (!std::filesystem::exists(kDataRefsTxt))
        GTEST_SKIP() << "X-Plane 12's DataRefs.txt is not beside this clone (" << kDataRefsTxt << ")";
    // The return value is the number of datarefs loaded.
    ASSERT_EQ(simhost_load_datarefs_file(kDataRefsTxt.c_str()), 5637);
    EXPECT_EQ(simhost_dataref_count(), 5637);

    XPLMDataRef lat = XPLMFindDataRef("sim/flightmodel/position/latitude");
    ASSERT_NE(lat, nullptr);
    EXPECT_EQ(XPLMGetDataRefTypes(lat), xplmType_Double);
    // Loaded datarefs start with the value 0.
    EXPECT_EQ(XPLMGetDatad(lat), 0.0);

    struct Case {
        const char *name;
        int type;
        int size;
    };
    // A multi-dimensional array is stored flat: 56 × 2 × 2 × 721 = 161504 elements.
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
    // Filled with 1 so the read can be seen to copy zeros.
    float zeros[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(XPLMGetDatavf(XPLMFindDataRef("sim/cockpit2/electrical/battery_amps"), zeros, 0, 8), 8);
    EXPECT_EQ(zeros[7], 0.0f);

    // Every dataref lands with one of the listed types; the tallies match the file's.
    auto by_index = reinterpret_cast<XPLMGetDataRefsByIndex_f>(XPLMFindSymbol("XPLMGetDataRefsByIndex"));
    // Fetches every handle by index to tally the types.
    std::vector<XPLMDataRef> all(5637);
    by_index(0, 5637, all.data());
    std::map<int, int> tally;
    int empty_bytes = 0;
    for (XPLMDataRef ref : all) {
        tally[XPLMGetDataRefTypes(ref)]++;
        if (XPLMGetDataRefTypes(ref) == xplmType_Data && XPLMGetDatab(ref, nullptr, 0, 0) == 0) empty_bytes++;
    }
    // The tallies add up to 2172 + 2044 + 726 + 320 + 226 + 149 = 5637, every dataref loaded.
    const std::map<int, int> want = {{xplmType_Float, 2172}, {xplmType_Int, 2044}, {xplmType_FloatArray, 726},
                                     {xplmType_Double, 320}, {xplmType_IntArray, 226}, {xplmType_Data, 149}};
    EXPECT_EQ(tally, want);
    // 51 of the 149 byte datarefs are listed without a size and load with 0 bytes.
    EXPECT_EQ(empty_bytes, 51); // byte[]: strings sized at run time
}

TEST_F(Simhost, LoadsXPlane12Commands) {
    if (!std::filesystem::exists(kCommandsTxt))
        GTEST_SKIP() << "X-Plane 12's Commands.txt is not beside this clone (" << kCommandsTxt << ")";
    ASSERT_EQ(simhost_load_commands_file(kCommandsTxt.c_str()), 3126);
    XPLMCommandRef quit = XPLMFindCommand("sim/operation/quit");
    ASSERT_NE(quit, nullptr);
    EXPECT_NE(XPLMFindCommand("sim/none/none"), nullptr);
    // Names are matched exactly; a description word is not a command name.
    EXPECT_EQ(XPLMFindCommand("Quit"), nullptr);
    // The once call runs a begin phase and an end phase, each counting one unit of work, for a
    // total of 2.
    EXPECT_EQ(simhost_command_once(quit), 1);
    EXPECT_EQ(simhost_command_work_count(quit), 2);
}

TEST_F(Simhost, ListFilesWithOddLinesAndMissingFiles) {
    const std::filesystem::path dir = std::filesystem::path(CORVANE_TEST_TMP) / "simhost_lists";
    std::filesystem::create_directories(dir);
    const std::filesystem::path drefs = dir / "DataRefs.txt", cmds = dir / "Commands.txt";
    {
        std::ofstream out(drefs, std::ios::binary);
        // The header line and blank lines are skipped, and both CRLF and LF endings are read.
        // Missing trailing columns are allowed. [3][2] multiplies to 6 elements, byte[] gets size
        // 0, and the unknown type "string" is not loaded.
        out << "2 1210 Fri Apr 17 17:19:01 2026\r\n\r\n"
            << "sim/x/windows\tint[4]\ty\tunits\tdesc\r\n"
            << "sim/x/no_units\tdouble\tn\r\n"
            << "sim/x/no_flag\tfloat\n"
            << "sim/x/grid\tint[3][2]\tn\t\t\n"
            << "sim/x/text\tbyte[]\ty\t\t\n"
            << "sim/x/strange\tstring\ty\t\t\n"
            << "\n";
        std::ofstream c(cmds, std::ios::binary);
        // A name ends at spaces or a tab before its description. Blank and whitespace-only lines
        // are skipped, and a name with no description is accepted.
        c << "sim/x/one   First.\r\n\n   \nsim/x/two\tSecond one.\nsim/x/three\n";
    }
    // 5 of the 6 dataref lines load; the one with the unknown type does not.
    EXPECT_EQ(simhost_load_datarefs_file(drefs.string().c_str()), 5);
    struct Case {
        const char *name;
        int type, size, writable;
    };
    // A 'y' flag makes a dataref writable; 'n' or a missing flag leaves it read-only.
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

    // A missing file returns -1 from both loaders.
    EXPECT_EQ(simhost_load_datarefs_file((dir / "absent.txt").string().c_str()), -1);
    EXPECT_EQ(simhost_load_commands_file((dir / "absent.txt").string().c_str()), -1);
    std::filesystem::remove_all(dir);
}

// ---- corvane-sim, the program, with the real plug-in ----

constexpr int kStartMs = 15000;
// How long each single line from the program or a client may take.
constexpr test_ms kLine{5000};
// The token that connect sends in the auth line.
const std::string kToken = "qtn-vb-4Hw8Ys2LcR6f";
// Relative to the simulator folder. start waits for this file before connecting.
const std::string kPortFile = "Resources/plugins/CorvanePlugin/port.txt";

// Used to name a fresh simulator folder for each test.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

class SimhostProgram : public ::testing::Test {
protected:
    // Gives each test its own ports, as set up by test_use_own_ports.
    void SetUp() override { test_use_own_ports(); }
    void TearDown() override {
        // Kills every process still running, including those whose test failed before quitting
        // them.
        for (sim_process &p : sims_) sim_kill(&p);
    }

    // Starts corvane-sim in a fresh folder and waits for the plug-in's port.
    sim_process *start(const std::vector<std::string> &args) {
        // A deque keeps earlier elements in place as more are added, so pointers returned by
        // earlier calls stay valid.
        sims_.emplace_back();
        sim_process *p = &sims_.back();
        // Appending the process count gives a second start in the same test a folder of its own.
        EXPECT_TRUE(sim_start(p, sim_fresh_root(test_name() + std::to_string(sims_.size())), args));
        // Stored for connect to use.
        port_ = sim_wait_port(p, kStartMs);
        EXPECT_GT(port_, 0) << "no port file; output:\n" << p->output;
        return p;
    }

    // The numbers of a status line, asked for now.
    std::map<std::string, double> status(sim_process *p) {
        // Only output after this point is searched, so an older status line cannot be taken.
        const size_t from = p->output.size();
        sim_send(p, "status");
        std::map<std::string, double> values;
        if (!sim_wait_output(p, "corvane-sim: status ", static_cast<int>(kLine.count()), from)) {
            ADD_FAILURE() << "no status line; output:\n" << p->output.substr(from);
            return values;
        }
        const size_t at = p->output.find("corvane-sim: status ", from);
        // Waits for the line's end so the last number has been printed in full.
        if (!sim_wait_output(p, "\n", static_cast<int>(kLine.count()), at)) ADD_FAILURE() << "a status line cut short";
        const size_t end = p->output.find('\n', at);
        // 20 is the length of the "corvane-sim: status " prefix; the rest is "key value" pairs.
        std::istringstream words(p->output.substr(at + 20, end - at - 20));
        std::string key;
        // Pairs are read until the first word that is not followed by a number.
        double value = 0;
        while (words >> key >> value) values[key] = value;
        return values;
    }

    void connect(test_client *c) {
        ASSERT_TRUE(c->connect(port_, kLine));
        std::string hello;
        ASSERT_TRUE(c->read_line(&hello, kLine));
        // rfind from position 0 tests for a prefix: the first line must open a hello object.
        ASSERT_EQ(hello.rfind("{\"t\":\"hello\"", 0), 0u) << hello;
        // Authenticates with the token before any other request.
        ASSERT_TRUE(c->send("{\"auth\":1,\"token\":\"" + kToken + "\"}\n"));
    }

    std::string read_until(test_client *c, const std::string &prefix) {
        std::string line;
        // Skips other lines until one starts with the prefix. A read that times out ends the
        // search as a failure.
        while (c->read_line(&line, kLine))
            if (line.rfind(prefix, 0) == 0) return line;
        ADD_FAILURE() << "no line starting with " << prefix;
        return "";
    }

    // The processes this test started, killed at teardown.
    std::deque<sim_process> sims_;
    int port_ = -1;
};

TEST_F(SimhostProgram, HelpNamesTheFrameOptionsAndTheControlLinesAndBadValuesAreRefused) {
    sims_.emplace_back();
    sim_process *p = &sims_.back();
    ASSERT_TRUE(sim_start(p, sim_fresh_root(test_name()), {"--help"}));
    // --help prints usage and exits 0.
    EXPECT_EQ(sim_quit(p, 10000), 0);
    for (const char *text : {"--fps N", "--jitter-ms J", "--seed N", "add NAME TYPE [SIZE]", "addcmd NAME",
                             "aircraft ICAO PATH [DESCRIPTION...]", "status", "disable, enable"})
        EXPECT_TRUE(contains(p->output, text)) << text << " missing from:\n" << p->output;

    // Each set must end with exit code 2: a rate of 0 or 1001, a non-number, a missing value, a
    // negative jitter, and a fractional or negative seed.
    const std::vector<std::vector<std::string>> refused = {
        {"--fps", "0"},       {"--fps", "1001"}, {"--fps", "fast"}, {"--fps"},
        {"--jitter-ms", "-1"}, {"--seed", "1.5"}, {"--seed", "-3"},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        // The same slot is reused; each refused start exits before the next one begins.
        ASSERT_TRUE(sim_start(p, sim_fresh_root(test_name()), args));
        EXPECT_EQ(sim_quit(p, 10000), 2);
    }
}

TEST_F(SimhostProgram, MessagesWhileThePluginIsDisabledReachNothingAndTheAircraftChangesAnyway) {
    // The plug-in starts enabled and writes its port, so start returns once a client can connect.
    sim_process *p = start({"--fps", "40", "--jitter-ms", "3"});
    // No aircraft is loaded while the plug-in starts: the DataRefs.txt written then lists its
    // texts empty. They are set for the flight's start, before the plug-in hears of it.
    const std::string list = sim_file(*p, "Resources/plugins/DataRefs.txt");
    // The list shows each aircraft text with size 0, written before any aircraft was loaded.
    for (const char *text : {"acf_ICAO", "acf_descrip", "acf_ui_name", "acf_relative_path", "acf_livery_path",
                             "acf_tailnum"})
        EXPECT_TRUE(contains(list, "sim/aircraft/view/" + std::string(text) + "\tbyte[0]\t")) << text;
    {
        test_client c;
        connect(&c);
        // The ident carries the aircraft loaded for the flight's start.
        EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"ident\""), "\"icao\":\"C172\""));
    }
    std::map<std::string, double> s = status(p);
    EXPECT_EQ(s["enabled"], 1);
    EXPECT_EQ(s["dropped"], 0);

    sim_send(p, "disable");
    // Six lines, each sending one message to the disabled plug-in, so all 6 are dropped.
    for (const char *line : {"crash", "load", "load 2", "livery Aircraft/liveries/Red", "unload 1",
                             "aircraft B738 \"Aircraft/Laminar Research/Boeing 737-800/b738.acf\" Boeing 737-800"})
        sim_send(p, line);
    s = status(p);
    EXPECT_EQ(s["enabled"], 0);
    EXPECT_EQ(s["dropped"], 6) << "every message sent while disabled is dropped";

    // Removing the port file lets the wait below see the plug-in write it again once enabled.
    std::remove((p->root + "/" + kPortFile).c_str());
    sim_send(p, "enable");
    // Quoted fields keep their spaces. The description fills both descrip and ui_name, as the
    // ident check shows, and the livery stays empty.
    sim_send(p, "aircraft A320 \"Aircraft/Airbus A320/a320.acf\" \"Airbus A320neo\"");
    s = status(p);
    EXPECT_EQ(s["enabled"], 1);
    // Still 6: the aircraft change after enabling was delivered, not dropped.
    EXPECT_EQ(s["dropped"], 6);
    // Waits for the port file the plug-in writes once enabled again.
    port_ = sim_wait_port(p, kStartMs);
    ASSERT_GT(port_, 0);
    test_client c;
    connect(&c);
    const std::string ident = read_until(&c, "{\"t\":\"ident\"");
    for (const char *part : {"\"icao\":\"A320\"", "\"descrip\":\"Airbus A320neo\"", "\"ui_name\":\"Airbus A320neo\"",
                             "\"rel\":\"Aircraft/Airbus A320/a320.acf\"", "\"livery\":\"\""})
        EXPECT_TRUE(contains(ident, part)) << part << " missing from " << ident;
    EXPECT_EQ(sim_quit(p, 10000), 0);
}

TEST_F(SimhostProgram, LateDatarefsAndCommandsServeTheirValuesAndAreAnnouncedToAPluginThatAsks) {
    struct Case {
        const char *version;
        bool knows_feature;
    };
    // At 12030 the plug-in gets no notifications, so announced stays 0. At 12100 it asks for them
    // and hears 4 announcements.
    for (const Case &v : {Case{"12030", false}, Case{"12100", true}}) {
        SCOPED_TRACE(v.version);
        sim_process *p = start({"--xplane-version", v.version, "--fps", "60", "--jitter-ms", "2"});
        const std::map<std::string, double> before = status(p);
        if (!v.knows_feature) {
            EXPECT_EQ(before.at("notifications"), 0);
        }
        // Four adds and one addcmd succeed. The refused lines reuse a name, name an unknown type,
        // give a negative size, or omit the type; the last addcmd repeats a listed command. The
        // sets then fill the four new datarefs.
        for (const char *line : {"add test/late/float float", "add test/late/ints int[] 3", "add test/late/text bytes 16",
                                 "add test/late/dbl double", "addcmd test/late/cmd",
                                 // refused: a name taken, an unknown type, a bad size, no type
                                 "add test/late/float int", "add sim/flightmodel/position/latitude double",
                                 "add test/late/quat quaternion", "add test/late/neg float[] -1", "add test/late/none",
                                 "addcmd sim/flight_controls/flaps_down",
                                 "set test/late/float 2.5", "set test/late/ints[2] 7", "set test/late/text \"late text\"",
                                 "set test/late/dbl 4.25"})
            sim_send(p, line);
        const std::map<std::string, double> after = status(p);
        EXPECT_EQ(after.at("datarefs"), before.at("datarefs") + 4);
        // One announcement per added dataref when notifications are on, none when they are off.
        EXPECT_EQ(after.at("announced"), 4 * after.at("notifications")) << "one announcement per dataref added";
        EXPECT_EQ(after.at("dropped"), 0);

        test_client c;
        connect(&c);
        // test/late/ints[2] asks for a single element of the array.
        ASSERT_TRUE(c.send("{\"fields\":[{\"name\":\"test/late/float\"},{\"name\":\"test/late/ints[2]\"},"
                           "{\"name\":\"test/late/text\"},{\"name\":\"test/late/dbl\"}],"
                           "\"commands\":[\"test/late/cmd\"]}\n"));
        const std::string ack = read_until(&c, "{\"t\":\"cfgack\"");
        EXPECT_FALSE(contains(ack, "\"avail\":0")) << ack;
        const std::string kf = read_until(&c, "{\"t\":\"tel\",\"kf\":1");
        // Keyframe values are keyed by each field's position in the request: 0 to 3.
        for (const char *part : {"\"0\":2.5", "\"1\":7", "\"2\":\"late text\"", "\"3\":4.25"})
            EXPECT_TRUE(contains(kf, part)) << part << " missing from " << kf;
        // Phase 0 of the late command is reported to the client as an event naming it.
        sim_send(p, "command test/late/cmd 0");
        EXPECT_TRUE(contains(read_until(&c, "{\"t\":\"evt\""), "\"s\":\"test/late/cmd\""));
        EXPECT_EQ(sim_quit(p, 10000), 0);
    }
}

TEST_F(SimhostProgram, FramesNeverComeFasterThanTheRateAsked) {
    // A loaded machine makes frames late, never early: the count is bounded from above only.
    struct Case {
        double fps, jitter_ms;
    };
    // A slow rate with a wide jitter, and a fast rate with a narrow one.
    for (const Case &c : {Case{20, 10}, Case{250, 1}}) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps");
        std::ostringstream fps, jitter;
        fps << c.fps;
        jitter << c.jitter_ms;
        sim_process *p = start({"--fps", fps.str(), "--jitter-ms", jitter.str()});
        double frames = -1;
        int checks = 0;
        // Polls status until enough frames and checks have passed, or until 30 s run out.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::map<std::string, double> s = status(p);
                // A status with no frames entry ends the wait.
                if (s.count("frames") == 0) return true;
                // Frames run before the one that read the line started, at `seconds`; the
                // time is printed to the millisecond.
                EXPECT_LE(s.at("frames"), std::floor((s.at("seconds") + 0.0005 + c.jitter_ms / 1000) * c.fps))
                    << "at " << s.at("seconds") << " s";
                // The frame count never goes down between checks.
                EXPECT_GE(s.at("frames"), frames);
                frames = s.at("frames");
                checks++;
                // Stops after half a second's worth of frames and at least five checks.
                return frames >= c.fps / 2 && checks >= 5;
            },
            test_ms(30000)));
        EXPECT_EQ(sim_quit(p, 10000), 0);
    }
}

TEST_F(SimhostProgram, AReaderOfItsOutputGoneEndsItWithSigpipeAsInTheSimulator) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no SIGPIPE";
#else
    // Nothing ignores SIGPIPE for the whole program, so a plug-in send to a client gone
    // without MSG_NOSIGNAL would end it too; its own log line to a closed pipe shows it.
    sim_process *p = start({});
    // Closes the pipe the program writes its output to; the status line then becomes a write to a
    // closed pipe.
    ASSERT_TRUE(sim_close_output(p));
    sim_send(p, "status");
    // The program must die of SIGPIPE, which sim_quit reports as 128 plus the signal number.
    EXPECT_EQ(sim_quit(p, 10000), 128 + SIGPIPE);
#endif
}

} // namespace
