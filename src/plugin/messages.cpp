// Simulator messages: aircraft loads, liveries, crashes and unloads become events; a load
// of the user's aircraft also starts a new epoch, looks every field up again, forces a
// keyframe and refreshes the identity.
#include <cstdint>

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

const int32_t *plugin_epoch_source() { return &messages_epoch; }

static void messages_push(int32_t kind) {
    sim_event e{};
    e.kind = kind;
    e.epoch = messages_epoch;
    (void)events_push(&e);
}

static void messages_user_aircraft_loaded() {
    // The epoch never wraps into negative numbers, whatever the simulator does.
    if (messages_epoch < INT32_MAX) ++messages_epoch;
    tel_set_epoch(messages_epoch);
    fields_resolve(dr_find, dr_types);
    tel_request_keyframe();
    messages_push(EVENT_PLANE_LOADED);
    ident_refresh(messages_epoch);
}

static void messages_livery_loaded() {
    sim_event e{};
    e.kind = EVENT_LIVERY_LOADED;
    e.epoch = messages_epoch;
    dr_read_text("sim/aircraft/view/acf_livery_path", e.text, NAME_CAP);
    (void)events_push(&e);
    ident_refresh(messages_epoch);
}

XPLUGIN_EXPORT void XPluginReceiveMessage(XPLMPluginID from, int message, void *param) {
    (void)from;
    bool user_aircraft = param == nullptr;
    switch (message) {
    case XPLM_MSG_PLANE_CRASHED:
        messages_push(EVENT_CRASHED);
        break;
    case XPLM_MSG_PLANE_LOADED:
        if (user_aircraft) messages_user_aircraft_loaded();
        break;
    case XPLM_MSG_PLANE_UNLOADED:
        messages_push(EVENT_UNLOADED);
        break;
    case XPLM_MSG_LIVERY_LOADED:
        if (user_aircraft) messages_livery_loaded();
        break;
    default:
        break;
    }
    // Only now, with the event, the identity and the keyframe request all queued, so the
    // session sends them together in its usual order.
    transport_wake();
}
