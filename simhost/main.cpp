// corvane-sim: the stand-in simulator as a program. It loads the plug-in the way the
// simulator does (the .xpl from the simulator folder, with the simulator's functions exported
// from this program on Linux and from XPLM_64.dll on Windows), starts it in the simulator's
// order (XPluginStart, XPluginEnable, then the flight with the user's aircraft), flies a
// built-in aircraft whose datarefs move, or replays a recorded flight (replay.h), runs frames
// in real time at a set rate with jitter, and takes control lines on standard input between
// frames.
//
// Sections: [options] [aircraft] [folder] [plug-in] [control lines] [replay] [main]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "replay.h"
#include "sdk/xplm.h"
#include "sim_os.h"
#include "simhost.h"

namespace fs = std::filesystem;

namespace {

// ---- [options] ----

struct sim_options {
    // A relative folder is made absolute in prepare_folder before use.
    std::string root = "corvane-sim-root";
    // The default comes from the build, as a macro.
    std::string plugin = CORVANE_DEFAULT_PLUGIN;
    double seconds = 0.0; // 0: until quit
    std::string datarefs_file;
    std::string commands_file;
    bool enumeration = true;
    // The number reported to the plug-in as the simulator's version.
    int xplane_version = 12100;
    // Checked to lie between 1 and 1000 by parse_options.
    double fps = 100.0;
    double jitter_ms = 0.0;
    // Together with a frame's index it decides that frame's jitter, so one seed always gives the
    // same jitter.
    uint32_t seed = 1;
    std::string replay_file; // empty: fly the built-in aircraft
    double speed = 1.0;
    bool loop = false;
    bool speed_or_loop = false; // given, which only a replay takes
};

// Written to standard error after a refused option and to standard output by help.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: corvane-sim [--root DIR] [--plugin PATH] [--seconds N] [--datarefs FILE]\n"
                 "                   [--commands FILE] [--no-enumeration] [--xplane-version N]\n"
                 "                   [--fps N] [--jitter-ms J] [--seed N]\n"
                 "                   [--replay RECORDING [--speed X] [--loop]]\n");
}

// The control lines, as --help and a line that is not understood list them.
const char CONTROL_LINES[] =
    "control lines on standard input:\n"
    "  set NAME VALUE       set a number dataref (it then stays put)\n"
    "  set NAME[I] VALUE    set element I of an array dataref\n"
    "  set NAME \"text\"      set a byte-data (text) dataref\n"
    "  add NAME TYPE [SIZE] another plug-in creates the dataref NAME, holding 0 until set;\n"
    "                       TYPE int, float, double, float[], int[] or bytes, SIZE the\n"
    "                       elements or bytes (default 8); announced to a plug-in that asked\n"
    "  addcmd NAME          another plug-in creates the command NAME\n"
    "  aircraft ICAO PATH [DESCRIPTION...]\n"
    "                       the user loads another aircraft (PATH relative to the simulator\n"
    "                       folder, in double quotes when it holds spaces)\n"
    "  load [INDEX]         the aircraft INDEX (0, the user's, by default) was loaded\n"
    "  livery PATH          the user's aircraft got the livery at PATH\n"
    "  crash                the user's aircraft crashed\n"
    "  unload INDEX         the aircraft INDEX was unloaded\n"
    "  command NAME SECONDS hold the simulator command NAME down for SECONDS\n"
    "  disable, enable      disable or enable the plug-in (a disabled plug-in gets no messages)\n"
    "  status               log one line: frames, seconds, plug-in enabled, messages dropped,\n"
    "                       datarefs, announcements, whether the plug-in wants them\n"
    "  quit                 end the program (also SIGINT, SIGTERM)\n";

// How a replay plays a recording, as --help tells it.
const char REPLAY_HELP[] =
    "\n"
    "replay (--replay RECORDING):\n"
    "  Record a flight with `corvane record --jsonl --out flight.jsonl [--command NAME] FIELD...`\n"
    "  against the simulator or this stand-in, then `corvane-sim --replay flight.jsonl` flies it\n"
    "  again: every recorded dataref takes its recorded value at its recorded time, and the\n"
    "  recorded events happen again (aircraft loads with the recorded identity, liveries,\n"
    "  crashes, unloads, presses of the recorded commands), while clients connect as usual.\n"
    "  - Times: each line's \"st\" (the simulator's time), counted from the first tel line's,\n"
    "    less the lateness of its sampling pass, which \"pass\" shows (passes are due every\n"
    "    1/20 s): the replay's own pass, due at the same time, reads what the recorded one\n"
    "    read. A recording without \"st\" plays by \"time\", when each line was received.\n"
    "    Values change on frames: on the first frame at or after their time. An event is\n"
    "    raised halfway between the pass its st names and the next (1/40 s after it).\n"
    "  - The events before the recording's first tel line start the flight.\n"
    "  - A dataref holds its first recorded value until its first recorded time; datarefs the\n"
    "    recording does not hold (element by element) fly on as without a replay.\n"
    "  - Types: a dataref this stand-in has keeps its type. Others are made: a number is a\n"
    "    float and a double, a name[I] element an element of a float array, text byte data.\n"
    "    Text values (\"nan\", \"inf\", \"-inf\" are numbers) and elements are replayed too.\n"
    "  - At the end the recorded datarefs keep their last values and the log says\n"
    "    \"replay: the end\"; --loop starts over a twentieth of a second after the last line\n"
    "    (rounds of at least 1 s), raising the starting events again (a new aircraft load).\n"
    "  - A recording that cannot be read or a line that is not what `corvane record` writes\n"
    "    ends the program with status 2, naming the line; lines of other kinds are skipped.\n";

// Prints the usage, the options, the control lines and the replay notes, all to standard output;
// parse_options exits with status 0 right after it.
void help() {
    usage(stdout);
    std::fputs("\nRuns the Corvane plug-in inside a stand-in X-Plane that flies one aircraft in circles.\n"
               "\n"
               "options:\n"
               "  --root DIR            the simulator folder to lay out and use (default corvane-sim-root)\n"
               "  --plugin PATH         the plug-in to load (default: the one built beside this program)\n"
               "  --seconds N           end after N seconds (default: run until quit)\n"
               "  --datarefs FILE       add the datarefs of an X-Plane DataRefs.txt\n"
               "  --commands FILE       add the commands of an X-Plane Commands.txt\n"
               "  --no-enumeration      offer no dataref enumeration, like simulators before 12\n"
               "  --xplane-version N    the version number to report (default 12100; from 12040 on the\n"
               "                        plug-in can ask to hear of datarefs added later)\n"
               "  --fps N               frames a second, 1 to 1000 (default 100); a flight loop runs on the\n"
               "                        first frame after its interval, so a little late, as in the simulator\n"
               "  --jitter-ms J         move each frame's start by a random amount of up to J ms either way\n"
               "                        (default 0)\n"
               "  --seed N              the seed of that jitter (default 1): the same seed, the same jitter\n"
               "  --replay RECORDING    fly a flight recorded by `corvane record --jsonl` (see below)\n"
               "  --speed X             replay X times as fast (default 1; 0.5 is half as fast)\n"
               "  --loop                start the replay over at its end instead of holding the last values\n"
               "  --help, -h            show this help\n"
               "\n",
               stdout);
    std::fputs(CONTROL_LINES, stdout);
    std::fputs(REPLAY_HELP, stdout);
}

// Walks the arguments left to right; any option lacking its value, any value out of range and any
// unknown word returns false, after which main prints the usage and exits with status 2.
bool parse_options(int argc, char **argv, sim_options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value; an option given last, as in "corvane-sim
        // --root", has none and fails.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--root") {
            if (!value(&o->root)) return false;
        } else if (a == "--plugin") {
            if (!value(&o->plugin)) return false;
        } else if (a == "--seconds") {
            if (!value(&v)) return false;
            // Not checked: text that is not a number reads as 0, which runs until quit.
            o->seconds = std::strtod(v.c_str(), nullptr);
        } else if (a == "--datarefs") {
            if (!value(&o->datarefs_file)) return false;
        } else if (a == "--commands") {
            if (!value(&o->commands_file)) return false;
        } else if (a == "--no-enumeration") {
            o->enumeration = false;
        } else if (a == "--xplane-version") {
            if (!value(&v)) return false;
            // Not checked either: text that is not a number gives 0.
            o->xplane_version = std::atoi(v.c_str());
        } else if (a == "--fps" || a == "--jitter-ms" || a == "--seed") {
            if (!value(&v)) return false;
            char *end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            // A value counts as a number only when all of it was read and it is finite: "12x", ""
            // and "inf" are refused.
            const bool number = end != v.c_str() && *end == '\0' && std::isfinite(d);
            bool ok = false;
            if (a == "--fps") {
                ok = number && d >= 1.0 && d <= 1000.0;
                // Stored even when refused; the false return below ends the program before the
                // value is used.
                o->fps = d;
            } else if (a == "--jitter-ms") {
                ok = number && d >= 0.0 && d <= 1000.0;
                o->jitter_ms = d;
            } else {
                // The seed must be a whole number within 32 bits: "1.5" and "-1" are refused,
                // "4294967295" is taken.
                ok = number && d >= 0.0 && d <= 4294967295.0 && d == std::floor(d);
                o->seed = ok ? static_cast<uint32_t>(d) : 0;
            }
            if (!ok) {
                std::fprintf(stderr, "corvane-sim: %s: not a valid value: %s\n", a.c_str(), v.c_str());
                return false;
            }
        } else if (a == "--replay") {
            if (!value(&o->replay_file)) return false;
        } else if (a == "--loop") {
            o->loop = true;
            o->speed_or_loop = true;
        } else if (a == "--speed") {
            if (!value(&v)) return false;
            char *end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            // The speed must be above 0 and at most 1000, read in full, so "0", "abc" and "2x" are
            // refused.
            if (end == v.c_str() || *end != '\0' || !std::isfinite(d) || d <= 0.0 || d > 1000.0) {
                std::fprintf(stderr, "corvane-sim: --speed: not a valid value (above 0, at most 1000): %s\n", v.c_str());
                return false;
            }
            o->speed = d;
            o->speed_or_loop = true;
        } else if (a == "--help" || a == "-h") {
            help();
            std::exit(0);
        } else {
            std::fprintf(stderr, "corvane-sim: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // Checked after every option is read, so the order does not matter: "--loop --replay f" is
    // accepted, "--loop" alone is not.
    if (o->speed_or_loop && o->replay_file.empty()) {
        std::fprintf(stderr, "corvane-sim: --speed and --loop go with --replay\n");
        return false;
    }
    return true;
}

// ---- [aircraft] ----

// The built-in aircraft: real X-Plane dataref names, values that move as it circles.
struct aircraft {
    // Handles of the built-in aircraft's datarefs, filled by aircraft_register and moved by
    // aircraft_fly.
    XPLMDataRef latitude, longitude, elevation, theta, phi, psi, ias, tas, groundspeed, vvi_fpm, vh_ind,
        y_agl, g_nrml, n1, n2, engn_n1, throttle, burning, gear, flap_ratio, flaprat, running_time, num_engines,
        internal_version;
    std::set<XPLMDataRef> pinned; // set by a control line or replayed: the script leaves them alone
    std::set<std::pair<XPLMDataRef, int>> pinned_elements; // replayed elements of arrays
};

// The one aircraft the program flies; control lines and the replay add to its pinned sets.
aircraft acf;

// Adds or finds the byte-data dataref by name and sets its bytes to the text without its
// terminating NUL.
void set_text(const char *name, const char *text) {
    XPLMDataRef ref = simhost_dataref_add(name, xplmType_Data, 0);
    simhost_dataref_set_bytes(ref, text, static_cast<int>(std::strlen(text)));
}

// The texts that tell which aircraft the user flies.
struct identity {
    const char *icao, *tailnum, *descrip, *ui_name, *relative_path, *livery_path;
};

// Sets all six view texts at once; an empty string empties its dataref.
void aircraft_identity(const identity &id) {
    set_text("sim/aircraft/view/acf_ICAO", id.icao);
    set_text("sim/aircraft/view/acf_tailnum", id.tailnum);
    set_text("sim/aircraft/view/acf_descrip", id.descrip);
    set_text("sim/aircraft/view/acf_ui_name", id.ui_name);
    set_text("sim/aircraft/view/acf_relative_path", id.relative_path);
    set_text("sim/aircraft/view/acf_livery_path", id.livery_path);
}

const identity BUILT_IN_AIRCRAFT = {"C172",
                                    "N172SP",
                                    "Cessna 172 SP Skyhawk - 180HP",
                                    "Cessna Skyhawk (stand-in)",
                                    "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf",
                                    "Aircraft/Laminar Research/Cessna 172 SP/liveries/Default/"};

// Makes every dataref the built-in aircraft needs and gives the arrays and the constants their
// starting values, then adds the commands a client can press.
void aircraft_register() {
    acf.latitude = simhost_dataref_add("sim/flightmodel/position/latitude", xplmType_Double, 0);
    acf.longitude = simhost_dataref_add("sim/flightmodel/position/longitude", xplmType_Double, 0);
    acf.elevation = simhost_dataref_add("sim/flightmodel/position/elevation", xplmType_Double, 0);
    acf.theta = simhost_dataref_add("sim/flightmodel/position/theta", xplmType_Float, 1);
    acf.phi = simhost_dataref_add("sim/flightmodel/position/phi", xplmType_Float, 1);
    acf.psi = simhost_dataref_add("sim/flightmodel/position/psi", xplmType_Float, 1);
    acf.ias = simhost_dataref_add("sim/flightmodel/position/indicated_airspeed", xplmType_Float, 1);
    acf.tas = simhost_dataref_add("sim/flightmodel/position/true_airspeed", xplmType_Float, 1);
    acf.groundspeed = simhost_dataref_add("sim/flightmodel/position/groundspeed", xplmType_Float, 0);
    acf.vvi_fpm = simhost_dataref_add("sim/flightmodel/position/vh_ind_fpm", xplmType_Float, 1);
    acf.vh_ind = simhost_dataref_add("sim/flightmodel/position/vh_ind", xplmType_Float, 0);
    acf.y_agl = simhost_dataref_add("sim/flightmodel/position/y_agl", xplmType_Float, 0);
    acf.g_nrml = simhost_dataref_add("sim/flightmodel/forces/g_nrml", xplmType_Float, 0);
    acf.n1 = simhost_dataref_add("sim/flightmodel2/engines/N1_percent", xplmType_FloatArray, 0);
    acf.n2 = simhost_dataref_add("sim/flightmodel2/engines/N2_percent", xplmType_FloatArray, 0);
    acf.engn_n1 = simhost_dataref_add("sim/flightmodel/engine/ENGN_N1_", xplmType_FloatArray, 1);
    acf.throttle = simhost_dataref_add("sim/flightmodel2/engines/throttle_used_ratio", xplmType_FloatArray, 0);
    acf.burning = simhost_dataref_add("sim/flightmodel2/engines/engine_is_burning_fuel", xplmType_IntArray, 0);
    acf.gear = simhost_dataref_add("sim/flightmodel2/gear/deploy_ratio", xplmType_FloatArray, 0);
    acf.flap_ratio = simhost_dataref_add("sim/cockpit2/controls/flap_ratio", xplmType_Float, 1);
    acf.flaprat = simhost_dataref_add("sim/flightmodel/controls/flaprat", xplmType_Float, 1);
    acf.running_time = simhost_dataref_add("sim/time/total_running_time_sec", xplmType_Float, 1);
    acf.num_engines = simhost_dataref_add("sim/aircraft/engine/acf_num_engines", xplmType_Int, 1);
    acf.internal_version = simhost_dataref_add("sim/version/xplane_internal_version", xplmType_Int, 0);

    // The engine arrays hold 16 elements and the gear array 10, all starting at zero except the
    // first three gear legs, which start down.
    const float zeros16[16] = {};
    const int izeros16[16] = {};
    simhost_dataref_set_floats(acf.n1, zeros16, 16);
    simhost_dataref_set_floats(acf.n2, zeros16, 16);
    simhost_dataref_set_floats(acf.engn_n1, zeros16, 16);
    simhost_dataref_set_floats(acf.throttle, zeros16, 16);
    simhost_dataref_set_ints(acf.burning, izeros16, 16);
    const float gear_down[10] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    simhost_dataref_set_floats(acf.gear, gear_down, 10);
    // Two engines, matching the two that aircraft_fly moves.
    simhost_dataref_set_int(acf.num_engines, 2);
    simhost_dataref_set_int(acf.internal_version, 121000);
    simhost_dataref_set_float(acf.flap_ratio, 0.0f);

    // No aircraft is loaded while the plug-ins start and are enabled: its texts are empty
    // until the flight starts (flight_start).
    aircraft_identity({"", "", "", "", "", ""});
    // The build text the plug-in can read; its content is fixed.
    set_text("sim/version/sim_build_string", "corvane-sim 12.1.0 (stand-in simulator)");

    const char *commands[] = {"sim/flight_controls/flaps_down",      "sim/flight_controls/flaps_up",
                              "sim/flight_controls/landing_gear_toggle", "sim/flight_controls/landing_gear_down",
                              "sim/flight_controls/landing_gear_up", "sim/flight_controls/brakes_toggle_regular",
                              "sim/engines/throttle_up",             "sim/engines/throttle_down",
                              "sim/operation/pause_toggle",          "sim/view/default_view"};
    // Commands only: simhost_command_add returns a handle, which is not kept.
    for (const char *c : commands) (void)simhost_command_add(c);
}

// A pinned dataref keeps what was set on it; otherwise a double dataref takes the value as a
// double and any other as a float.
void set_if_free(XPLMDataRef ref, double v, int type) {
    if (acf.pinned.count(ref) != 0) return;
    if (type == xplmType_Double) simhost_dataref_set_double(ref, v);
    else simhost_dataref_set_float(ref, static_cast<float>(v));
}

// An element moves only when neither its whole dataref nor that element is pinned.
bool element_free(XPLMDataRef ref, int index) {
    return acf.pinned.count(ref) == 0 && acf.pinned_elements.count({ref, index}) == 0;
}

// Writes one float element of an array dataref, unless element_free reports it pinned.
void set_element_if_free(XPLMDataRef ref, int index, float v) {
    if (element_free(ref, index)) simhost_dataref_set_float_at(ref, index, v);
}

// A gentle climbing circle over Seattle with engines breathing: every value moves a little.
void aircraft_fly(double t) {
    const double pi = 3.14159265358979323846;
    // At t = 30 s, w * t is pi / 2, a quarter of the circle.
    const double w = 2.0 * pi / 120.0; // one circle in two minutes
    set_if_free(acf.latitude, 47.45 + 0.02 * std::sin(w * t), xplmType_Double);
    set_if_free(acf.longitude, -122.31 + 0.03 * std::cos(w * t), xplmType_Double);
    set_if_free(acf.elevation, 1500.0 + 60.0 * std::sin(0.05 * t), xplmType_Double);
    set_if_free(acf.theta, 2.0 + 1.5 * std::sin(0.3 * t), xplmType_Float);
    set_if_free(acf.phi, 15.0 + 3.0 * std::sin(0.5 * t), xplmType_Float);
    // The heading in degrees kept within 0 to 360: at t = 30 s it is 90.
    set_if_free(acf.psi, std::fmod(360.0 + std::fmod(w * t * 180.0 / pi, 360.0), 360.0), xplmType_Float);
    double ias = 110.0 + 6.0 * std::sin(0.2 * t);
    set_if_free(acf.ias, ias, xplmType_Float);
    set_if_free(acf.tas, ias * 1.03, xplmType_Float);
    // 0.514444 turns knots into metres a second, so 110 kt indicated gives about 58 m/s over the
    // ground.
    set_if_free(acf.groundspeed, ias * 0.514444 * 1.03, xplmType_Float);
    double fpm = 590.0 * std::cos(0.05 * t); // the slope of the elevation above, in feet a minute
    set_if_free(acf.vvi_fpm, fpm, xplmType_Float);
    // 196.850394 feet a minute make one metre a second, so 590 fpm gives about 3.0 m/s.
    set_if_free(acf.vh_ind, fpm / 196.850394, xplmType_Float);
    // Moves in step with the elevation, 50 below it.
    set_if_free(acf.y_agl, 1450.0 + 60.0 * std::sin(0.05 * t), xplmType_Float);
    set_if_free(acf.g_nrml, 1.0 + 0.05 * std::sin(1.3 * t), xplmType_Float);
    set_if_free(acf.running_time, t, xplmType_Float);
    // Only the first two elements move; the rest of each 16-element array stays as set.
    for (int e = 0; e < 2; ++e) {
        // The engine's index shifts the phase, so the two engines never read the same N1 at once.
        double n1 = 85.0 + 4.0 * std::sin(0.7 * t + e) + 0.5 * std::sin(3.1 * t);
        set_element_if_free(acf.n1, e, static_cast<float>(n1));
        set_element_if_free(acf.engn_n1, e, static_cast<float>(n1));
        set_element_if_free(acf.n2, e, static_cast<float>(n1 * 1.08));
        set_element_if_free(acf.throttle, e, static_cast<float>(0.75 + 0.05 * std::sin(0.2 * t)));
    }
    // Both engines burn fuel on every frame, unless that element is pinned.
    for (int e = 0; e < 2; ++e)
        if (element_free(acf.burning, e)) simhost_dataref_set_int_at(acf.burning, e, 1);
}

// ---- [folder] ----

FILE *log_file = nullptr;

// Sends every text to standard output and, once opened, to Log.txt, flushing both each time so a
// crash leaves them written.
void log_sink(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    if (log_file != nullptr) {
        std::fputs(text, log_file);
        std::fflush(log_file);
    }
}

// The type column of DataRefs.txt: byte data first, then the arrays with their sizes read through
// a null buffer, then double before float, so a float and double dataref shows as double.
std::string type_text(XPLMDataRef ref, int types) {
    if (types & xplmType_Data) return "byte[" + std::to_string(XPLMGetDatab(ref, nullptr, 0, 0)) + "]";
    if (types & xplmType_FloatArray) return "float[" + std::to_string(XPLMGetDatavf(ref, nullptr, 0, 0)) + "]";
    if (types & xplmType_IntArray) return "int[" + std::to_string(XPLMGetDatavi(ref, nullptr, 0, 0)) + "]";
    if (types & xplmType_Double) return "double";
    if (types & xplmType_Float) return "float";
    return "int";
}

// Writes Resources/plugins/DataRefs.txt the way the simulator ships it, for the discovery
// fallback of older simulators.
void write_datarefs_txt(const fs::path &path) {
    // The enumeration functions are looked up by name; without all three the file holds only its
    // header.
    auto count = reinterpret_cast<XPLMCountDataRefs_f>(XPLMFindSymbol("XPLMCountDataRefs"));
    auto by_index = reinterpret_cast<XPLMGetDataRefsByIndex_f>(XPLMFindSymbol("XPLMGetDataRefsByIndex"));
    auto info = reinterpret_cast<XPLMGetDataRefInfo_f>(XPLMFindSymbol("XPLMGetDataRefInfo"));
    FILE *f = std::fopen(path.string().c_str(), "w");
    if (f == nullptr) return;
    // A header line and a blank line come first, then one line per dataref.
    std::fputs("2 1210 corvane-sim\n\n", f);
    if (count != nullptr && by_index != nullptr && info != nullptr) {
        int n = count();
        // A negative count is read as none.
        std::vector<XPLMDataRef> refs(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) by_index(0, n, refs.data());
        for (XPLMDataRef ref : refs) {
            XPLMDataRefInfo_t i{};
            i.structSize = sizeof i;
            info(ref, &i);
            // An entry without a name is left out.
            if (i.name == nullptr) continue;
            std::fprintf(f, "%s\t%s\t%s\t???\t\n", i.name, type_text(ref, i.type).c_str(), i.writable ? "y" : "n");
        }
    }
    std::fclose(f);
}

// Lays out Resources/plugins/CorvanePlugin/<arch> under the absolute simulator folder, copies the
// plug-in there as CorvanePlugin.xpl and opens Log.txt; false after the first failure, with its
// reason on standard error.
bool prepare_folder(const sim_options &o, fs::path *plugin_dest) {
    std::error_code ec;
    fs::path root = fs::absolute(o.root, ec);
    fs::path plugins = root / "Resources" / "plugins";
    fs::path dest_dir = plugins / "CorvanePlugin" / sim_os_plugin_arch();
    // An existing folder is not an error; only a failure to create it sets ec.
    fs::create_directories(dest_dir, ec);
    if (ec) {
        std::fprintf(stderr, "corvane-sim: cannot create %s: %s\n", dest_dir.string().c_str(), ec.message().c_str());
        return false;
    }
    *plugin_dest = dest_dir / "CorvanePlugin.xpl";
    // No copy when the plug-in given already is the destination, which would copy a file onto
    // itself.
    if (fs::absolute(o.plugin, ec) != *plugin_dest) {
        // Removed first: copy_file's overwrite fails on an existing target with some runtimes.
        fs::remove(*plugin_dest, ec);
        fs::copy_file(o.plugin, *plugin_dest, ec);
        if (ec) {
            std::fprintf(stderr, "corvane-sim: cannot install the plug-in from %s: %s\n", o.plugin.c_str(),
                         ec.message().c_str());
            return false;
        }
    }
    // The log keeps the plug-in's bytes, as standard output does.
    log_file = std::fopen((root / "Log.txt").string().c_str(), "wb");
    simhost_set_root(root.string().c_str());
    return true;
}

// ---- [plug-in] ----

struct plugin {
    // The loaded library's handle and the five entry points plugin_load finds in it.
    void *so = nullptr;
    int (*start)(char *, char *, char *) = nullptr;
    void (*stop)() = nullptr;
    int (*enable)() = nullptr;
    void (*disable)() = nullptr;
    void (*receive)(XPLMPluginID, int, void *) = nullptr;
};

plugin pl;

// Looks the symbol up in the loaded library and names it on standard error when it is absent.
template <typename F> bool find_entry(const char *name, F *out) {
    *out = reinterpret_cast<F>(sim_os_library_symbol(pl.so, name));
    if (*out == nullptr) std::fprintf(stderr, "corvane-sim: the plug-in lacks %s\n", name);
    return *out != nullptr;
}

bool plugin_load(const fs::path &path) {
    std::string error;
    pl.so = sim_os_library_open(path.string(), &error);
    if (pl.so == nullptr) {
        std::fprintf(stderr, "corvane-sim: cannot load %s: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    // The && stops at the first missing entry, so only that one is reported.
    if (!(find_entry("XPluginStart", &pl.start) && find_entry("XPluginStop", &pl.stop) &&
          find_entry("XPluginEnable", &pl.enable) && find_entry("XPluginDisable", &pl.disable) &&
          find_entry("XPluginReceiveMessage", &pl.receive)))
        return false;
    // Gives simhost the plug-in's message entry, through which plugin_send delivers.
    simhost_plugin_attach(pl.receive);
    return true;
}

// Messages reach the plug-in only while it is enabled; simhost drops and counts the others.
void plugin_send(int message, intptr_t param) { simhost_send_message(message, param); }

// Does nothing when the plug-in is already enabled, so XPluginEnable is never called twice in a
// row.
void plugin_enable() {
    if (simhost_plugin_enabled()) return;
    // A plug-in whose XPluginEnable fails stays disabled, as in the simulator.
    if (pl.enable() == 1) simhost_plugin_set_enabled(1);
    else std::fprintf(stderr, "corvane-sim: the plug-in's XPluginEnable failed; it stays disabled\n");
}

// Marked disabled before XPluginDisable runs, so messages sent while it runs do not reach the
// plug-in.
void plugin_disable() {
    if (!simhost_plugin_enabled()) return;
    simhost_plugin_set_enabled(0);
    pl.disable();
}

// The flight starts once every plug-in is enabled: the user's aircraft is loaded, its texts
// are set, and the plug-ins hear of it and of its livery.
// A replay starts its flight with the recording's starting events instead ([replay]).
bool replaying = false;
// Filled by replay_start in main, before flight_start plays them.
std::vector<replay_event> replay_start_events;
// Declared here because flight_start calls it and it is defined in [replay].
void replay_events_do(const std::vector<replay_event> &events, double now_s);

// Called once, after XPluginStart and XPluginEnable.
void flight_start() {
    if (replaying) {
        replay_events_do(replay_start_events, 0.0);
        return;
    }
    // The texts change before the message, so a plug-in reading them on PLANE_LOADED sees the new
    // aircraft.
    aircraft_identity(BUILT_IN_AIRCRAFT);
    plugin_send(XPLM_MSG_PLANE_LOADED, XPLM_USER_AIRCRAFT);
    plugin_send(XPLM_MSG_LIVERY_LOADED, XPLM_USER_AIRCRAFT);
}

// ---- [control lines] ----

// Lines read and not yet done. Never freed: where a read of standard input cannot be
// interrupted, the reader thread is left blocked at exit and must not find this destroyed.
struct input_queue {
    std::mutex lock;
    std::deque<std::string> lines;
    std::atomic<bool> stop{false};
};
input_queue &input = *new input_queue;

// Reads standard input on its own thread; lines take effect on the main thread between frames.
// The end of input is not a quit, so the program runs on with its input closed.
void input_thread() {
    // Bytes after the last line feed wait here until the rest of their line arrives.
    std::string partial;
    char buf[4096];
    while (!input.stop.load()) {
        long n = sim_os_read_input(buf, sizeof buf, 100);
        // A read of zero bytes returns to the loop so the stop flag is checked again; a negative
        // one ends the thread.
        if (n == 0) continue;
        if (n < 0) return;
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, pos);
            partial.erase(0, pos + 1);
            // A line ending in a carriage return and a line feed loses both.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The lock is held only to push one line, so the main thread's swap never waits long.
            std::lock_guard<std::mutex> g(input.lock);
            input.lines.push_back(line);
        }
    }
}

// A command held down, with the time, on the frames' clock, at which it is let go.
struct held_command {
    XPLMCommandRef ref;
    double end_s;
};
std::vector<held_command> held;

// Only a string read to its end counts: "" and "1 " are refused, "1e3", "nan" and "inf" are taken.
bool parse_double(const std::string &s, double *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    return end != nullptr && *end == '\0';
}

// Base 10, read to the end: "-3" is taken, "3x" and "0x10" are refused.
bool parse_int(const std::string &s, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    *out = std::strtol(s.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

// set NAME VALUE | set NAME[I] VALUE | set NAME "text"
bool control_set(const std::string &rest) {
    // Split at the first space, so the value may hold spaces, as in set NAME "a b".
    size_t sp = rest.find(' ');
    if (sp == std::string::npos) return false;
    std::string name = rest.substr(0, sp), value = rest.substr(sp + 1);
    long index = -1;
    // "sim/x[3]" gives the name sim/x and index 3: with the size 8 and "[" at 5, the index text is
    // the 1 character from 6; "sim/x[]" and "sim/x[-1]" are refused.
    if (!name.empty() && name.back() == ']') {
        size_t open = name.rfind('[');
        if (open == std::string::npos || !parse_int(name.substr(open + 1, name.size() - open - 2), &index) || index < 0)
            return false;
        name = name.substr(0, open);
    }
    XPLMDataRef ref = XPLMFindDataRef(name.c_str());
    if (ref == nullptr) return false;
    int types = XPLMGetDataRefTypes(ref);
    // A value in double quotes is text, for byte-data datarefs only; the quotes are not stored.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        if (!(types & xplmType_Data)) return false;
        std::string text = value.substr(1, value.size() - 2);
        simhost_dataref_set_bytes(ref, text.data(), static_cast<int>(text.size()));
    } else {
        double v;
        if (!parse_double(value, &v)) return false;
        // An element is set in a float array or an int array; any other dataref refuses an index.
        if (index >= 0) {
            if (types & xplmType_FloatArray) simhost_dataref_set_float_at(ref, static_cast<int>(index), static_cast<float>(v));
            else if (types & xplmType_IntArray) simhost_dataref_set_int_at(ref, static_cast<int>(index), static_cast<int>(v));
            else return false;
        } else {
            // A number goes to every number type the dataref holds, so a float and double dataref
            // takes it as both.
            if (!(types & (xplmType_Int | xplmType_Float | xplmType_Double))) return false;
            if (types & xplmType_Double) simhost_dataref_set_double(ref, v);
            if (types & xplmType_Float) simhost_dataref_set_float(ref, static_cast<float>(v));
            // A NaN or an infinity sets an int dataref to 0.
            if (types & xplmType_Int) simhost_dataref_set_int(ref, std::isfinite(v) ? static_cast<int>(v) : 0);
        }
    }
    // Pinned as a whole, even when one element was set, so aircraft_fly leaves the dataref alone
    // from then on.
    acf.pinned.insert(ref);
    return true;
}

// add NAME TYPE [SIZE]: a dataref another plug-in creates while the simulator runs. It holds
// 0 (or SIZE zero elements or bytes) until a set line gives it a value; a plug-in that asked
// to hear of new datarefs is told.
bool control_add(const std::string &rest) {
    const size_t sp = rest.find(' ');
    // A line beginning with a space has an empty name, and a line without one has no type: both
    // are refused.
    if (sp == 0 || sp == std::string::npos) return false;
    const std::string name = rest.substr(0, sp);
    std::string type_word = rest.substr(sp + 1), size_word;
    const size_t sp2 = type_word.find(' ');
    if (sp2 != std::string::npos) {
        size_word = type_word.substr(sp2 + 1);
        type_word.resize(sp2);
    }
    long size = 8;
    // SIZE, when given, must be a whole number from 0 to 2^24; without it 8 is used.
    if (!size_word.empty() && (!parse_int(size_word, &size) || size < 0 || size > (1 << 24))) return false;
    const struct {
        const char *word;
        int type;
    } types[] = {{"int", xplmType_Int},
                 {"float", xplmType_Float},
                 {"double", xplmType_Double},
                 {"float[]", xplmType_FloatArray},
                 {"int[]", xplmType_IntArray},
                 {"bytes", xplmType_Data}};
    int type = 0;
    // Matched against the whole type word, so "floats" and "Float" are refused.
    for (const auto &t : types)
        if (type_word == t.word) type = t.type;
    // A name taken is refused: the simulator keeps the first owner's dataref.
    if (type == 0 || XPLMFindDataRef(name.c_str()) != nullptr) return false;
    XPLMDataRef ref = simhost_dataref_add(name.c_str(), type, 1);
    // An array gets SIZE zero elements and byte data SIZE zero bytes; a number dataref is left as
    // it was added.
    if (type == xplmType_FloatArray || type == xplmType_IntArray) {
        const std::vector<float> zeros(static_cast<size_t>(size), 0.0f);
        simhost_dataref_set_floats(ref, zeros.data(), static_cast<int>(size));
    } else if (type == xplmType_Data) {
        const std::vector<char> zeros(static_cast<size_t>(size), '\0');
        simhost_dataref_set_bytes(ref, zeros.data(), static_cast<int>(size));
    }
    // Tells a plug-in that asked to hear of new datarefs about this one.
    simhost_announce_datarefs();
    return true;
}

// Splits off the next word of *rest; a word in double quotes may hold spaces.
bool next_word(std::string *rest, std::string *word) {
    // Leading spaces are skipped; a rest of only spaces has no word.
    const size_t begin = rest->find_first_not_of(' ');
    if (begin == std::string::npos) return false;
    size_t end;
    if ((*rest)[begin] == '"') {
        const size_t close = rest->find('"', begin + 1);
        // A quote never closed makes the whole line fail.
        if (close == std::string::npos) return false;
        *word = rest->substr(begin + 1, close - begin - 1);
        end = close + 1;
    } else {
        end = rest->find(' ', begin);
        if (end == std::string::npos) end = rest->size();
        *word = rest->substr(begin, end - begin);
    }
    // Only what was taken is removed, so the rest may still begin with spaces.
    rest->erase(0, end);
    return true;
}

// aircraft ICAO PATH [DESCRIPTION...]: the user loads another aircraft. Its texts change
// whether or not the plug-in is enabled; the plug-in hears of it only when it is.
bool control_aircraft(std::string rest) {
    std::string icao, path;
    // ICAO and PATH are both needed and may not be empty, so aircraft "" path is refused.
    if (!next_word(&rest, &icao) || !next_word(&rest, &path) || icao.empty() || path.empty()) return false;
    const size_t begin = rest.find_first_not_of(' ');
    // Everything after the path is the description: aircraft B738 "Aircraft/My Plane/b738.acf"
    // "Boeing 737" gives B738, the path without its quotes, and Boeing 737.
    std::string descrip = begin == std::string::npos ? "" : rest.substr(begin);
    if (descrip.size() >= 2 && descrip.front() == '"' && descrip.back() == '"')
        descrip = descrip.substr(1, descrip.size() - 2);
    // The tail number and livery path are emptied, and the description serves as the UI name too.
    aircraft_identity({icao.c_str(), "", descrip.c_str(), descrip.c_str(), path.c_str(), ""});
    plugin_send(XPLM_MSG_PLANE_LOADED, XPLM_USER_AIRCRAFT);
    return true;
}

// One status line to standard output and the log, with the frames run, the seconds since start and
// simhost's counters.
void control_status(double now_s) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "corvane-sim: status frames %lld seconds %.3f enabled %d dropped %d datarefs %d announced %d "
                  "notifications %d\n",
                  static_cast<long long>(simhost_frame_count()), now_s, simhost_plugin_enabled(),
                  simhost_messages_dropped(), simhost_dataref_count(), simhost_datarefs_announced(),
                  simhost_feature_enabled("XPLM_WANTS_DATAREF_NOTIFICATIONS"));
    log_sink(line);
}

// Returns false for quit.
bool control_line(const std::string &line, double now_s) {
    // The first word is the line up to its first space, or the whole line.
    std::string word = line.substr(0, line.find(' '));
    // One space after the word is dropped; any more stay part of the rest.
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    long n = 0;
    bool ok = true;
    // A line with text after quit is not a quit and is reported as unknown.
    if (word == "quit" && rest.empty()) {
        return false;
    } else if (word == "load" && rest.empty()) {
        // Without an index, aircraft 0, the user's, was loaded.
        plugin_send(XPLM_MSG_PLANE_LOADED, 0);
    } else if (word == "load" && parse_int(rest, &n)) {
        plugin_send(XPLM_MSG_PLANE_LOADED, n);
    } else if (word == "livery" && !rest.empty()) {
        set_text("sim/aircraft/view/acf_livery_path", rest.c_str());
        plugin_send(XPLM_MSG_LIVERY_LOADED, 0);
    } else if (word == "crash" && rest.empty()) {
        plugin_send(XPLM_MSG_PLANE_CRASHED, 0);
    } else if (word == "unload" && parse_int(rest, &n)) {
        plugin_send(XPLM_MSG_PLANE_UNLOADED, n);
    } else if (word == "command") {
        // The name is everything before the last space and the seconds follow it: "command
        // sim/engines/throttle_up 2" holds that command for 2 s.
        size_t sp = rest.rfind(' ');
        double seconds = 0;
        XPLMCommandRef ref = sp == std::string::npos ? nullptr : XPLMFindCommand(rest.substr(0, sp).c_str());
        ok = ref != nullptr && parse_double(rest.substr(sp + 1), &seconds) && seconds >= 0;
        if (ok) {
            simhost_command_phase(ref, xplm_CommandBegin);
            // Pressed now; commands_frame continues it every frame and lets it go on the first
            // frame at or after now_s plus the seconds.
            held.push_back({ref, now_s + seconds});
        }
    } else if (word == "set") {
        ok = control_set(rest);
    } else if (word == "add") {
        ok = control_add(rest);
    } else if (word == "addcmd" && !rest.empty() && rest.find(' ') == std::string::npos) {
        ok = XPLMFindCommand(rest.c_str()) == nullptr && simhost_command_add(rest.c_str()) != nullptr;
    } else if (word == "aircraft") {
        ok = control_aircraft(rest);
    } else if (word == "status" && rest.empty()) {
        control_status(now_s);
    } else if (word == "disable" && rest.empty()) {
        plugin_disable();
    } else if (word == "enable" && rest.empty()) {
        plugin_enable();
    } else {
        // An unknown line prints the list of control lines and the program runs on.
        std::fprintf(stderr, "corvane-sim: unknown control line: %s\n%s", line.c_str(), CONTROL_LINES);
        std::fflush(stderr);
        return true;
    }
    // A known line that could not be done is named on standard error and the program runs on.
    if (!ok) {
        std::fprintf(stderr, "corvane-sim: cannot do: %s\n", line.c_str());
        std::fflush(stderr);
    }
    return true;
}

// Held commands continue every frame and end once their time is up.
void commands_frame(double now_s) {
    // The index moves on only past a command still held, since erasing shifts the next one into
    // place.
    for (size_t i = 0; i < held.size();) {
        if (now_s >= held[i].end_s) {
            // A command held for 0 s is pressed on one frame and let go on the next without ever
            // continuing.
            simhost_command_phase(held[i].ref, xplm_CommandEnd);
            held.erase(held.begin() + static_cast<long>(i));
        } else {
            simhost_command_phase(held[i].ref, xplm_CommandContinue);
            ++i;
        }
    }
}

// Frames at a set rate: frame k is due k periods after the start, moved by its jitter, and
// never before the frame before it. A frame that comes late (a slow plug-in, a loaded
// machine) moves the schedule on instead of bringing a burst of short frames to catch up,
// as the simulator's frame rate just drops.
struct frame_clock {
    using clock = std::chrono::steady_clock;
    // t0 is when the clock was made, nominal the frame's time on the schedule before jitter,
    // last_start the time the previous frame really began.
    clock::time_point t0, nominal, last_start;
    // One frame's length: 100 frames a second gives 10 ms.
    clock::duration period;
    double jitter_ms;
    uint32_t seed;
    int64_t index = 0;

    frame_clock(double fps, double jitter, uint32_t seed_)
        : t0(clock::now()), nominal(t0), last_start(t0),
          period(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps))),
          jitter_ms(jitter), seed(seed_) {}

    // Sleeps until the next frame is due; the time it started.
    clock::time_point wait_next() {
        // The index counts frames from 1 and picks each frame's jitter together with the seed.
        index++;
        nominal += period;
        const auto now = clock::now();
        // More than a period late, the schedule restarts from now: at 100 fps a frame due at 50 ms
        // that starts at 75 ms puts the next at 85 ms, not 60 ms and 70 ms back to back.
        if (now - nominal > period) nominal = now;
        auto due = nominal + std::chrono::duration_cast<clock::duration>(
                                 std::chrono::duration<double>(simhost_frame_jitter_s(seed, index, jitter_ms)));
        // Jitter moving a frame before the start of the one before it is clipped, so frames never
        // run out of order in time.
        if (due < last_start) due = last_start;
        std::this_thread::sleep_until(due);
        // The real start time, read after the sleep, which is what main's times and frame lengths
        // come from.
        last_start = clock::now();
        return last_start;
    }
};

// ---- [replay] ----

// The texts of a replayed aircraft, as its ident line gave them. The tail number is not in an
// ident line: it stays the stand-in's unless the recording holds it as a value.
void replay_identity_set(const replay_identity *id) {
    // A recorded load without an identity sets the built-in aircraft's texts, the tail number
    // included.
    if (id == nullptr) {
        aircraft_identity(BUILT_IN_AIRCRAFT);
        return;
    }
    set_text("sim/aircraft/view/acf_ICAO", id->icao.c_str());
    set_text("sim/aircraft/view/acf_descrip", id->descrip.c_str());
    set_text("sim/aircraft/view/acf_ui_name", id->ui_name.c_str());
    set_text("sim/aircraft/view/acf_relative_path", id->rel.c_str());
    set_text("sim/aircraft/view/acf_livery_path", id->livery.c_str());
}

// Recorded events happen again the way the simulator makes them happen: an aircraft's texts
// change before the plug-in hears it was loaded, a livery's path before its message, and a
// command is pressed (its handlers run) and let go on the next frame.
void replay_events_do(const std::vector<replay_event> &events, double now_s) {
    // Events are done in their recorded order, all on the frame given.
    for (const replay_event &e : events) {
        switch (e.kind) {
        case REPLAY_PLANE_LOADED:
            replay_identity_set(e.identity);
            plugin_send(XPLM_MSG_PLANE_LOADED, XPLM_USER_AIRCRAFT);
            break;
        case REPLAY_LIVERY_LOADED:
            set_text("sim/aircraft/view/acf_livery_path", e.text.c_str());
            plugin_send(XPLM_MSG_LIVERY_LOADED, XPLM_USER_AIRCRAFT);
            break;
        case REPLAY_CRASHED: plugin_send(XPLM_MSG_PLANE_CRASHED, 0); break;
        case REPLAY_UNLOADED: plugin_send(XPLM_MSG_PLANE_UNLOADED, e.acf); break;
        case REPLAY_COMMAND:
            // A recorded command without a handle is skipped.
            if (e.command != nullptr) {
                simhost_command_phase(e.command, xplm_CommandBegin);
                // Held until now_s, so commands_frame lets it go on the next frame.
                held.push_back({e.command, now_s});
            }
            break;
        default: break;
        }
    }
}

// Sets the frame's recorded values and collects the events due by now_s, does them, and logs when
// the recording ends or starts over.
void replay_frame_do(double now_s) {
    std::vector<replay_event> due;
    const replay_status status = replay_frame(now_s, &due);
    replay_events_do(due, now_s);
    char line[160];
    if (status == REPLAY_ENDED) {
        std::snprintf(line, sizeof line,
                      "corvane-sim: replay: the end, at %.3f s; the recorded datarefs keep their last values\n", now_s);
        log_sink(line);
    } else if (status == REPLAY_STARTED_OVER) {
        std::snprintf(line, sizeof line, "corvane-sim: replay: starting over at %.3f s\n", now_s);
        log_sink(line);
    }
}

} // namespace

// ---- [main] ----

int main(int argc, char **argv) {
    sim_os_init();
    sim_options o;
    // Options are read before anything else is set up, so a bad option changes nothing.
    if (!parse_options(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    // The version and the log sink are set before any list is read, so a list's messages reach the
    // log.
    simhost_set_version(o.xplane_version);
    simhost_set_log_sink(log_sink);
    // Both lists are optional; a file named and not readable ends the program with status 2.
    if (!o.datarefs_file.empty() && simhost_load_datarefs_file(o.datarefs_file.c_str()) < 0) {
        std::fprintf(stderr, "corvane-sim: cannot read %s\n", o.datarefs_file.c_str());
        return 2;
    }
    if (!o.commands_file.empty() && simhost_load_commands_file(o.commands_file.c_str()) < 0) {
        std::fprintf(stderr, "corvane-sim: cannot read %s\n", o.commands_file.c_str());
        return 2;
    }
    // After the lists: the aircraft's own values must not be reset to the lists' zeros.
    aircraft_register();
    if (!o.replay_file.empty()) {
        // Before the plug-in starts: it finds the recording's datarefs and commands at start-up,
        // already holding their first values.
        std::string error;
        std::vector<replay_pin> pins;
        // The recording is read, then its datarefs and commands are made; either failure ends the
        // program with status 2, naming the problem.
        if (!replay_load(o.replay_file, &error) || !replay_register(&pins, &error)) {
            std::fprintf(stderr, "corvane-sim: --replay %s\n", error.c_str());
            return 2;
        }
        // A pin without an element index pins the whole dataref, one with an index just that
        // element.
        for (const replay_pin &pin : pins) {
            if (pin.index < 0) acf.pinned.insert(pin.ref);
            else acf.pinned_elements.insert({pin.ref, pin.index});
        }
        replaying = true;
        // Starts at time 0 with the speed and loop chosen, and collects the starting events that
        // flight_start plays.
        replay_start(0.0, o.speed, o.loop, &replay_start_events);
    }
    fs::path plugin_path;
    if (!prepare_folder(o, &plugin_path)) return 2;
    // After prepare_folder, which opened Log.txt, so the summary reaches the log as well as
    // standard output.
    if (replaying) log_sink(("corvane-sim: replay: " + replay_summary() + "\n").c_str());
    // Written after every dataref is made (the lists, the aircraft, the replay) and before the
    // plug-in loads, so the file lists them all when the plug-in reads it.
    write_datarefs_txt(fs::path(simhost_root()) / "Resources" / "plugins" / "DataRefs.txt");
    simhost_set_enumeration(o.enumeration ? 1 : 0);
    // A plug-in that cannot be loaded, or lacks one of its five entry points, ends the program
    // with status 2.
    if (!plugin_load(plugin_path)) return 2;

    sim_os_watch_quit_requests();

    // Buffers of 256 bytes each, emptied, for the plug-in to fill with its name, signature and
    // description.
    char name[256] = {}, signature[256] = {}, description[256] = {};
    pl.start(name, signature, description);
    // Started, enabled, then the flight: the order the simulator uses.
    plugin_enable();
    flight_start();

    // Lines read from here on wait in the queue and are done only between frames inside the loop.
    std::thread reader(input_thread);
    frame_clock frames(o.fps, o.jitter_ms, o.seed);
    auto last = frames.t0;
    bool running = true;
    while (running && !sim_os_quit_requested()) {
        const auto now = frames.wait_next();
        // The frame's time in seconds since the clock's start, the time every control line, held
        // command and replay step is measured in.
        const double now_s = std::chrono::duration<double>(now - frames.t0).count();
        // The frame's length is the real time since the last one started, late or early.
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        std::deque<std::string> lines;
        {
            std::lock_guard<std::mutex> g(input.lock);
            // Takes every waiting line in one swap, so the lock is held only for that.
            lines.swap(input.lines);
        }
        for (const std::string &line : lines) {
            // A quit skips the lines after it in the same batch and ends the loop before this
            // frame runs.
            if (!control_line(line, now_s)) {
                running = false;
                break;
            }
        }
        if (!running) break;
        // Held commands, then the replay's values and events, then the unpinned aircraft values,
        // and only then the plug-in's frame, which sees them all.
        commands_frame(now_s);
        if (replaying) replay_frame_do(now_s);
        aircraft_fly(now_s);
        simhost_run_frame(dt);
        // The frame that reaches the set time still runs in full before the loop ends.
        if (o.seconds > 0 && now_s >= o.seconds) running = false;
    }
    // Stops the reader first, then the simulator's shutdown order: disable, stop, unload.
    input.stop.store(true);
    plugin_disable();
    pl.stop();
    sim_os_library_close(pl.so);
    // The reader is joined only where its read can return to check the stop flag; otherwise it is
    // left blocked and detached.
    if (sim_os_input_can_wait()) reader.join();
    else reader.detach();
    if (log_file != nullptr) std::fclose(log_file);
    return 0;
}
