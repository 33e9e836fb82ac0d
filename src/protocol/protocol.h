// Every message the plug-in sends and every request it recognises. Pure functions, any thread.
//
// Builders follow one contract: they write into the caller's buffer and return the message
// length only when the whole message and its NUL fit (capacity - 1 bytes is accepted,
// capacity bytes is not); otherwise -1, and the buffer must not be sent. List messages are
// complete or not produced at all. Recognisers search the line for quoted key names; they do
// not parse JSON and do not interpret escapes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

constexpr int32_t PROTO_VERSION = 1;

// Escapes src (null counts as empty) into out of capacity cap: backslash before '"' and '\\',
// control bytes dropped, never half an escape pair. Returns the bytes written before the NUL.
int json_escape(const char *src, size_t cap, char *out);

int proto_build_hello(char *buf, size_t cap, int32_t proto, const char *plugin_version,
                      const char *build_id, const char *xplane_version, const char *arch);
int proto_build_error(char *buf, size_t cap, const char *code, const char *msg);
// 1 when the line is an auth request; the token (cut to token_cap - 1) is always written.
int proto_parse_auth(const char *line, char *token, size_t token_cap);
// 1 when an auth line asks, with "ack":1, to be told that its token was accepted.
int proto_auth_wants_ack(const char *line);
// 1 when a configuration line asks, with "compact":1, for the shortest numbers.
int proto_config_wants_compact(const char *line);
// 1 when an auth line asks, with "deflate":1, for everything after it as one deflate stream.
int proto_auth_wants_deflate(const char *line);
// 1 when a configuration line asks, with "stamps":1, for the time and pass on every line.
int proto_config_wants_stamps(const char *line);

// -1 when the line holds no "fields"; otherwise the number of records written.
int32_t proto_parse_fields(const char *line, field_def *defs, int32_t cap);
// Number of command names written into consecutive NAME_CAP-byte slots.
int32_t proto_parse_commands(const char *line, char (*names)[NAME_CAP], int32_t cap);

int proto_build_cfgack(char *buf, size_t cap, const int32_t *ids, const int32_t *types,
                       const int32_t *avail, int32_t count);
// The same with the element count of array fields as "n" (sizes[i] below 0: no "n").
int proto_build_cfgack_sizes(char *buf, size_t cap, const int32_t *ids, const int32_t *types,
                             const int32_t *avail, const int32_t *sizes, int32_t count);
int proto_build_tel(char *buf, size_t cap, int32_t kf, int32_t epoch, const tel_sample *samples,
                    int32_t n);
// The same with text reports: a record {id + TEXT_ID_OFFSET, slot} is written as the field's
// id with texts[slot] as an escaped JSON string. Without texts, text reports are left out.
// With compact set, each number is the shortest text that reads back to the same value of
// the sample's type (a float's as a float, every other as a double) instead of 17 digits.
// With a stamp, "st" (17 digits) and "pass" follow "ep".
int proto_build_tel_texts(char *buf, size_t cap, int32_t kf, int32_t epoch, const tel_sample *samples,
                          int32_t n, const char (*texts)[TEXT_CAP], int compact = 0,
                          const proto_stamp *stamp = nullptr);
// Room one text report can take in a tel line: separator, quoted id, colon, quoted text
// whose every byte may be escaped.
constexpr int32_t PROTO_TEL_TEXT_RECORD_MAX = 1 + 5 + 1 + 2 + 2 * (TEXT_CAP - 1);
// acf: the aircraft index, written as "acf" after the epoch when 0 or more.
// With st (0 or more), "st" follows the epoch and the index.
int proto_build_evt(char *buf, size_t cap, const char *kind, int32_t epoch, const char *text, int32_t acf = -1,
                    const double *st = nullptr);
int proto_build_ident(char *buf, size_t cap, int32_t epoch, const char *icao, const char *descrip,
                      const char *livery, const char *ui_name, const char *rel, const char *build);

// 1 when the line is a discover request; the filter (cut to cap - 1) is always written.
int proto_parse_discover(const char *line, char *filter, size_t cap);
// notes, when given, holds one note per entry: its units as "u" and its description as "d",
// each only when not empty. A description is cut (never inside a UTF-8 character) so that its
// entry takes at most PROTO_DISC_ENTRY_MAX bytes; names, numbers and units are never cut
// for it, and without notes every entry is within that size anyway.
int proto_build_disc(char *buf, size_t cap, int32_t more, const disc_entry *entries, int32_t n,
                     const disc_note *notes = nullptr);
// The most bytes one entry of a disc line takes, its separator included: 64 of them always
// fit a 32 KB line, and with names of ordinary length a description keeps about 400 bytes.
constexpr int32_t PROTO_DISC_ENTRY_MAX = 511;

// 1 when the line is a profile request; *count is always set (200 by default, at least 1).
int proto_parse_profile(const char *line, int32_t *count);
int proto_build_prof(char *buf, size_t cap, const prof_result *results, int32_t n);

// The evt message's kind word for a ring kind number.
const char *proto_event_kind_name(int32_t kind);
