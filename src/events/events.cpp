// The event ring that carries simulator events to the session thread, and the command
// subscriptions whose handler raises a command event each time a subscribed command begins.
#include "events/events.h"

#include <cstring>

#include "platform/mutex.h"
#include "transport/transport.h"
#include "util/text.h"

struct events_subscription {
    XPLMCommandRef command;
    // The simulator hands this address back to the handler as its context value, so the
    // name must stay put for as long as the registration lives: hence static storage.
    char name[NAME_CAP];
};

static struct {
    // The ring, shared with the session thread under the lock.
    plat_mutex lock;
    int32_t lock_created;
    sim_event slots[EVENTS_RING_CAP];
    int32_t read_index;
    int32_t write_index;
    int32_t count;

    // Subscriptions: main thread only, no lock.
    events_subscription subscriptions[EVENTS_SUBSCRIPTIONS_MAX];
    int32_t subscription_count;
    const int32_t *epoch_source; // null until a subscriber names one
    double sim_time;             // main thread: the last pass's time, -1 before the first
} events;

void events_init() {
    if (events.lock_created == 0) {
        (void)mutex_create(&events.lock);
        events.lock_created = 1;
    }
    mutex_guard guard(&events.lock);
    events.read_index = 0;
    events.write_index = 0;
    events.count = 0;
}

int events_push(const sim_event *e) {
    if (e == nullptr) return 1;
    mutex_guard guard(&events.lock);
    if (events.count == EVENTS_RING_CAP) {
        // The session side fell behind: the oldest event makes room for the newest.
        events.read_index = (events.read_index + 1) % EVENTS_RING_CAP;
        events.count = EVENTS_RING_CAP - 1;
    }
    events.slots[events.write_index] = *e;
    events.write_index = (events.write_index + 1) % EVENTS_RING_CAP;
    events.count++;
    return 1;
}

int events_pop(sim_event *out) {
    mutex_guard guard(&events.lock);
    if (events.count == 0 || out == nullptr) return 0;
    *out = events.slots[events.read_index];
    events.read_index = (events.read_index + 1) % EVENTS_RING_CAP;
    events.count--;
    return 1;
}

// Registers the handler for one entry whose command the simulator knows.
static void events_register(events_subscription &s, XPLMCommandRef command) {
    s.command = command;
    // After the simulator's own handling: the plug-in only watches commands happen.
    XPLMRegisterCommandHandler(command, events_command_handler, 0, s.name);
}

// Whether another entry already watches this command (or, while unknown, this name): a
// command listed twice would call the handler twice per press and fill the ring with copies.
static bool events_taken(int32_t self, XPLMCommandRef command, const char *name) {
    for (int32_t i = 0; i < events.subscription_count; i++) {
        if (i == self) continue;
        const events_subscription &s = events.subscriptions[i];
        if (command != nullptr && s.command == command) return true;
        if (command == nullptr && s.command == nullptr && std::strcmp(s.name, name) == 0) return true;
    }
    return false;
}

void events_subscribe_command(const char *name, const int32_t *epoch_source) {
    if (events.subscription_count >= EVENTS_SUBSCRIPTIONS_MAX) return;
    events.epoch_source = epoch_source;
    if (name == nullptr || name[0] == '\0') return;
    XPLMCommandRef command = XPLMFindCommand(name);
    if (events_taken(-1, command, name)) return;
    events_subscription &s = events.subscriptions[events.subscription_count];
    text_copy(s.name, sizeof s.name, name);
    s.command = nullptr;
    // A command the simulator does not know yet keeps its entry: another plug-in (often the
    // aircraft's own) may create it later, and events_retry_commands subscribes it then.
    if (command != nullptr) events_register(s, command);
    events.subscription_count++;
}

int32_t events_retry_commands(int32_t *cursor, int32_t max_lookups) {
    int32_t found = 0;
    int32_t lookups = 0;
    int32_t i = *cursor < 0 ? 0 : *cursor;
    for (; i < events.subscription_count && lookups < max_lookups; i++) {
        events_subscription &s = events.subscriptions[i];
        if (s.command != nullptr || s.name[0] == '\0') continue;
        ++lookups;
        XPLMCommandRef command = XPLMFindCommand(s.name);
        if (command == nullptr) continue;
        if (events_taken(i, command, s.name)) {
            // Another name for a command already watched: this entry stays silent for good.
            s.name[0] = '\0';
            continue;
        }
        events_register(s, command);
        ++found;
    }
    *cursor = i;
    return found;
}

int32_t events_pending_commands() {
    int32_t n = 0;
    for (int32_t i = 0; i < events.subscription_count; i++) {
        const events_subscription &s = events.subscriptions[i];
        if (s.command == nullptr && s.name[0] != '\0') n++;
    }
    return n;
}

void events_set_sim_time(double st) { events.sim_time = st; }

int32_t events_command_count() { return events.subscription_count; }

void events_unsubscribe_all() {
    for (int32_t i = 0; i < events.subscription_count; i++) {
        events_subscription &s = events.subscriptions[i];
        if (s.command != nullptr) XPLMUnregisterCommandHandler(s.command, events_command_handler, 0, s.name);
        s.command = nullptr;
    }
    events.subscription_count = 0;
}

int events_command_handler(XPLMCommandRef command, XPLMCommandPhase phase, void *refcon) {
    (void)command;
    // Continue and end phases raise nothing, so a command held down is one event.
    if (phase != xplm_CommandBegin) return 1;
    sim_event e;
    e.kind = EVENT_COMMAND;
    e.epoch = events.epoch_source != nullptr ? *events.epoch_source : 0;
    e.acf = -1;
    e.st = events.sim_time;
    text_copy(e.text, sizeof e.text, static_cast<const char *>(refcon));
    events_push(&e);
    // The client hears of the press now, not at the session's next poll.
    transport_wake();
    // Never stop the command: the simulator and other plug-ins still get to handle it.
    return 1;
}
