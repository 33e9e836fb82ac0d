// Simulator messages: aircraft loads, liveries, crashes and unloads become events; a load
// of the user's aircraft also starts a new epoch, looks every field up again, forces a
// keyframe and refreshes the identity.
#include <cstdint>
#include <cstring>

#include "events/events.h"
#include "plugin/dataref.h"
#include "plugin/plugin.h"
#include "protocol/records.h"
#include "sdk/xplm.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"
#include "transport/transport.h"

// Counts user-aircraft loads since the plug-in was loaded; disable and enable keep it.
static int32_t messages_epoch;

// The user's aircraft as last learned (its path relative to the simulator's folder), so that
// an enable can tell the aircraft it finds from the one flying before the disable.
static char messages_known_aircraft[NAME_CAP * 2];

const int32_t *plugin_epoch_source() { return &messages_epoch; }

static void messages_push(int32_t kind, int32_t acf) {
    sim_event e{};
    e.kind = kind;
    e.epoch = messages_epoch;
    e.acf = acf;
    e.st = plugin_sim_time();
    (void)events_push(&e);
}

// What every arrival of the user's aircraft does, whether the simulator announced it or an
// enable found it: fields looked up again, a keyframe, the identity and the crash marker; a
// cfgack when a field's lookup came out otherwise than the client was last told.
static void messages_learn_aircraft() {
    dr_read_text(AIRCRAFT_PATH_DATAREF, messages_known_aircraft, sizeof messages_known_aircraft);
    fields_resolve(dr_find, dr_types);
    tick_post_cfgack_if_changed();
    tick_relookup_schedule();
    tel_request_keyframe();
    ident_refresh(messages_epoch);
}

static void messages_user_aircraft_loaded() {
    // The epoch never wraps into negative numbers, whatever the simulator does.
    if (messages_epoch < INT32_MAX) ++messages_epoch;
    tel_set_epoch(messages_epoch);
    messages_push(EVENT_PLANE_LOADED, XPLM_USER_AIRCRAFT);
    messages_learn_aircraft();
}

static void messages_livery_loaded() {
    sim_event e{};
    e.kind = EVENT_LIVERY_LOADED;
    e.epoch = messages_epoch;
    e.acf = XPLM_USER_AIRCRAFT;
    e.st = plugin_sim_time();
    dr_read_text("sim/aircraft/view/acf_livery_path", e.text, NAME_CAP);
    (void)events_push(&e);
    ident_refresh(messages_epoch);
}

void messages_enabled() {
    // The simulator tells only enabled plug-ins of aircraft loads: one that happened while
    // Corvane was disabled, or the aircraft already flying when it is enabled from the plug-in
    // manager, is seen here or not at all. An empty path means no flight has started yet; its
    // load message is still to come.
    char path[sizeof messages_known_aircraft];
    dr_read_text(AIRCRAFT_PATH_DATAREF, path, sizeof path);
    if (path[0] == '\0') {
        tick_relookup_schedule();
        return;
    }
    if (std::strcmp(path, messages_known_aircraft) != 0) {
        // Another aircraft than the one clients last heard of: for them it was loaded.
        messages_user_aircraft_loaded();
    } else {
        // The same aircraft: same epoch, no event; its livery may have changed meanwhile,
        // and its datarefs may have come or gone.
        tel_set_epoch(messages_epoch);
        messages_learn_aircraft();
    }
    transport_wake();
}

static int32_t messages_index(void *param) {
    const intptr_t index = reinterpret_cast<intptr_t>(param);
    return index >= 0 && index <= INT32_MAX ? static_cast<int32_t>(index) : -1;
}

XPLUGIN_EXPORT void XPluginReceiveMessage(XPLMPluginID from, int message, void *param) {
    (void)from;
    bool user_aircraft = param == nullptr;
    switch (message) {
    case XPLM_MSG_PLANE_CRASHED:
        // The simulator gives a crash no aircraft index.
        messages_push(EVENT_CRASHED, -1);
        break;
    case XPLM_MSG_PLANE_LOADED:
        if (user_aircraft) messages_user_aircraft_loaded();
        break;
    case XPLM_MSG_PLANE_UNLOADED:
        messages_push(EVENT_UNLOADED, messages_index(param));
        break;
    case XPLM_MSG_LIVERY_LOADED:
        if (user_aircraft) messages_livery_loaded();
        break;
    case XPLM_MSG_DATAREFS_ADDED:
        // Its parameter differs between simulator versions (a count, or where one is kept):
        // it only says that something was added. Nothing is queued for the client yet.
        tick_relookup_now();
        return;
    default:
        break;
    }
    // Only now, with the event, the identity and the keyframe request all queued, so the
    // session sends them together in its usual order.
    transport_wake();
}
