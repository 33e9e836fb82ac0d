// One deflate stream per connection: each message compressed as it is sent and flushed with a
// sync flush, so the client can decode every line as it arrives. zlib does the work, with its
// memory taken from a fixed static arena: nothing is allocated from the heap. One stream at a
// time (the session thread's connection).
#pragma once

#include <cstddef>
#include <cstdint>

// The most a compressed message can take for an input of up to DEFLATE_IN_MAX bytes.
constexpr int32_t DEFLATE_IN_MAX = 32768;
constexpr int32_t DEFLATE_OUT_MAX = DEFLATE_IN_MAX + DEFLATE_IN_MAX / 8 + 64;

// Starts a new stream (zlib format, the 2-byte header first), ending any earlier one.
// 0, or -1 when zlib cannot start.
int deflate_begin();
// Compresses len bytes (at most DEFLATE_IN_MAX) into out (DEFLATE_OUT_MAX bytes) and flushes
// them so they can be decoded now; returns the bytes written to out, or -1 on failure (the
// stream is then unusable: end the connection).
int32_t deflate_message(const char *bytes, int32_t len, unsigned char *out);
void deflate_end();
