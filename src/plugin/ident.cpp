// Aircraft identity: the six texts that tell a client which aircraft is flying, posted as
// the ident line, and named in the crash marker so an unclean end can be traced to it.
#include "plugin/dataref.h"
#include "plugin/plugin.h"
#include "protocol/protocol.h"
#include "sdk/xplm.h"
#include "transport/transport.h"
#include "util/file.h"
#include "util/fmt.h"

namespace {
constexpr int IDENT_MSG_CAP = 8192;
constexpr size_t MARKER_LINE_CAP = 512;

struct ident_text {
    const char *dataref;
    int cap;
};

// In the order the ident line carries them.
constexpr ident_text IDENT_TEXTS[] = {
    {"sim/aircraft/view/acf_ICAO", 128},          {"sim/aircraft/view/acf_descrip", 512},
    {"sim/aircraft/view/acf_livery_path", 512},   {"sim/aircraft/view/acf_ui_name", 512},
    {"sim/aircraft/view/acf_relative_path", 512}, {"sim/version/sim_build_string", 256},
};
constexpr int IDENT_TEXT_COUNT = 6;
constexpr int IDENT_TEXT_CAP = 512;

struct ident_state {
    char texts[IDENT_TEXT_COUNT][IDENT_TEXT_CAP];
    char message[IDENT_MSG_CAP];
    char marker[MARKER_LINE_CAP];
};
} // namespace

static_assert(sizeof IDENT_TEXTS / sizeof IDENT_TEXTS[0] == IDENT_TEXT_COUNT, "six identity texts");

static ident_state id_state;

void ident_refresh(int32_t epoch) {
    for (int i = 0; i < IDENT_TEXT_COUNT; ++i) dr_read_text(IDENT_TEXTS[i].dataref, id_state.texts[i], IDENT_TEXTS[i].cap);
    char(&t)[IDENT_TEXT_COUNT][IDENT_TEXT_CAP] = id_state.texts;

    int len = proto_build_ident(id_state.message, sizeof id_state.message, epoch, t[0], t[1], t[2], t[3], t[4], t[5]);
    if (len > 0) transport_post_ident(id_state.message, len);

    char path[PLUGIN_PATH_CAP];
    if (!plugin_file_path(path, PLUGIN_CRASH_MARKER)) return;
    fmt_writer w;
    fmt_begin(&w, id_state.marker, sizeof id_state.marker);
    fmt_str(&w, "prev v" CORVANE_VERSION " build ");
    fmt_str(&w, plugin_build_id());
    fmt_str(&w, " acf ");
    fmt_str(&w, t[0]);
    fmt_char(&w, ' ');
    fmt_str(&w, t[1]);
    // The marker keeps the line's first 511 bytes: a long description loses its end here.
    if (fmt_end(&w) < 0) id_state.marker[sizeof id_state.marker - 1] = '\0';
    if (file_write_text(path, id_state.marker) != 0) plugin_log(PLUGIN_CANNOT_WRITE(PLUGIN_CRASH_MARKER));
}
