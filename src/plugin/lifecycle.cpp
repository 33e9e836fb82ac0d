// The plug-in's lifecycle: the four entry points, the port file and the crash marker.
//
// Enable brings everything up in a fixed order (transport, port file, crash marker, flight
// loop) and disable takes it down in reverse; an enable whose transport cannot start leaves
// the plug-in enabled but inert until the next disable.
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "corvane_build_id.h"
#include "diagnostics/disc.h"
#include "events/events.h"
#include "plugin/plugin.h"
#include "protocol/protocol.h"
#include "sdk/xplm.h"
#include "transport/transport.h"
#include "util/file.h"
#include "util/fmt.h"
#include "util/text.h"

static_assert(sizeof(CORVANE_BUILD_ID) == 41, "the build identifier is 40 hex characters");

namespace {
constexpr size_t SYSTEM_PATH_CAP = 1024;
constexpr size_t ENTRY_TEXT_CAP = 256;
constexpr size_t MARKER_CAP = 4096;
constexpr size_t SHORT_MARKER_CAP = 128;
constexpr size_t LOG_LINE_CAP = 64;

struct lifecycle_state {
    XPLMFlightLoopID flight_loop;
    char xplane_version[32];
    char marker_text[MARKER_CAP];
    char error_text[MARKER_CAP];
};
} // namespace

static lifecycle_state lc;

const char *plugin_build_id() { return CORVANE_BUILD_ID; }

void plugin_log(const char *line) { XPLMDebugString(line); }

int plugin_file_path(char *out, const char *tail) {
    char root[SYSTEM_PATH_CAP];
    root[0] = '\0';
    XPLMGetSystemPath(root);
    root[SYSTEM_PATH_CAP - 1] = '\0';
    out[0] = '\0';
    if (root[0] == '\0') return 0;
    fmt_writer w;
    fmt_begin(&w, out, PLUGIN_PATH_CAP);
    fmt_str(&w, root);
    fmt_str(&w, tail);
    // A path that does not fit would name some other file: leave that file alone.
    return fmt_end(&w) > 0 ? 1 : 0;
}

XPLUGIN_EXPORT int XPluginStart(char *name, char *signature, char *description) {
    text_copy(name, ENTRY_TEXT_CAP, CORVANE_NAME);
    text_copy(signature, ENTRY_TEXT_CAP, CORVANE_SIGNATURE);
    text_copy(description, ENTRY_TEXT_CAP, CORVANE_DESCRIPTION);
    plugin_log("Corvane: XPluginStart v" CORVANE_VERSION "\n");
    return 1;
}

static void lifecycle_write_port_file(int32_t port) {
    char path[PLUGIN_PATH_CAP];
    if (!plugin_file_path(path, PLUGIN_PORT_FILE)) return;
    char text[16];
    fmt_writer w;
    fmt_begin(&w, text, sizeof text);
    fmt_int(&w, port);
    fmt_char(&w, '\n');
    if (fmt_end(&w) > 0 && file_write_text(path, text) != 0) plugin_log(PLUGIN_CANNOT_WRITE(PLUGIN_PORT_FILE));
}

// A marker found at enable means the previous run never reached a disable: tell the next
// client what was running then, and arm the marker for this run.
static void lifecycle_rearm_crash_marker() {
    char path[PLUGIN_PATH_CAP];
    if (!plugin_file_path(path, PLUGIN_CRASH_MARKER)) return;
    if (file_read_text(path, lc.marker_text, sizeof lc.marker_text) == 1 &&
        std::strcmp(lc.marker_text, PLUGIN_MARKER_DISARMED) != 0) {
        int len = proto_build_error(lc.error_text, sizeof lc.error_text, "unclean_shutdown", lc.marker_text);
        if (len > 0) transport_post_error(lc.error_text, len);
    }
    char line[SHORT_MARKER_CAP];
    fmt_writer w;
    fmt_begin(&w, line, sizeof line);
    fmt_str(&w, "prev v" CORVANE_VERSION " build ");
    fmt_str(&w, plugin_build_id());
    if (fmt_end(&w) > 0 && file_write_text(path, line) != 0) plugin_log(PLUGIN_CANNOT_WRITE(PLUGIN_CRASH_MARKER));
}

// Tests run the plug-in on machines where a real simulator may hold 49100-49109, so they
// move it to a range of their own through this variable. Only a plain decimal port from 1024
// up to the last base whose ten ports exist counts; anything else keeps the fixed range.
static int32_t lifecycle_base_port() {
    const char *text = std::getenv(CORVANE_TEST_BASE_PORT_ENV);
    if (text == nullptr || text[0] == '\0') return CORVANE_BASE_PORT;
    const char *end = text + std::strlen(text);
    int32_t port = 0;
    auto r = std::from_chars(text, end, port);
    if (r.ec != std::errc() || r.ptr != end || port < 1024 || port > 65536 - TRANSPORT_PORT_COUNT) {
        return CORVANE_BASE_PORT;
    }
    return port;
}

XPLUGIN_EXPORT int XPluginEnable(void) {
    int xplane_version = 0, xplm_version = 0;
    XPLMHostApplicationID host = 0;
    XPLMGetVersions(&xplane_version, &xplm_version, &host);
    fmt_writer w;
    fmt_begin(&w, lc.xplane_version, sizeof lc.xplane_version);
    fmt_int(&w, xplane_version);
    (void)fmt_end(&w);

    // The static tables the flight loop uses are mapped by the session thread as it starts,
    // not here: a simulator's main thread waits for every enable.
    transport_set_warm_up(tick_prepare);
    if (transport_start(lifecycle_base_port(), 0, CORVANE_VERSION, plugin_build_id(), lc.xplane_version,
                        CORVANE_ARCH) != 0) {
        plugin_log("Corvane: transport_start FAILED\n");
        return 1;
    }

    char line[LOG_LINE_CAP];
    fmt_begin(&w, line, sizeof line);
    fmt_str(&w, "Corvane: listening on 0.0.0.0:");
    fmt_int(&w, transport_port());
    fmt_char(&w, '\n');
    if (fmt_end(&w) > 0) plugin_log(line);

    lifecycle_rearm_crash_marker();
    tick_reset_schedule();
    // Simulators that can announce datarefs created after ours were looked up say so: a
    // field whose dataref another plug-in adds later is then bound within a tick or two.
    if (XPLMHasFeature(PLUGIN_DATAREF_NOTIFICATIONS) != 0) XPLMEnableFeature(PLUGIN_DATAREF_NOTIFICATIONS, 1);
    messages_enabled();

    XPLMCreateFlightLoop_t params{};
    params.structSize = sizeof params;
    params.phase = xplm_FlightLoop_Phase_AfterFlightModel;
    params.callbackFunc = flight_loop_tick;
    params.refcon = nullptr;
    lc.flight_loop = XPLMCreateFlightLoop(&params);
    if (lc.flight_loop != nullptr) XPLMScheduleFlightLoop(lc.flight_loop, CORVANE_TICK_S, 1);
    // Last: a client or a tool that finds the port file finds the crash marker and the
    // identity already written for this run.
    lifecycle_write_port_file(transport_port());
    return 1;
}

XPLUGIN_EXPORT void XPluginDisable(void) {
    if (lc.flight_loop != nullptr) {
        XPLMDestroyFlightLoop(lc.flight_loop);
        lc.flight_loop = nullptr;
    }
    transport_stop();
    disc_end();
    char path[PLUGIN_PATH_CAP];
    if (plugin_file_path(path, PLUGIN_CRASH_MARKER) && file_remove(path) != 0) {
        plugin_log("Corvane: cannot delete " PLUGIN_CRASH_MARKER "\n");
        // Left armed, the marker would report this clean shutdown as unclean at the next
        // enable; a folder that takes no changes may still let the file be rewritten.
        (void)file_write_in_place(path, PLUGIN_MARKER_DISARMED);
    }
    plugin_log("Corvane: XPluginDisable\n");
}

XPLUGIN_EXPORT void XPluginStop(void) {
    // After stop the simulator unloads our code: a command handler left registered would be
    // called in freed memory the next time its command runs.
    events_unsubscribe_all();
    disc_end();
    plugin_log("Corvane: XPluginStop\n");
}
