// Per-connection deflate over zlib, whose allocations are served from a static arena: a
// stream's window and tables (about 268 KiB at the settings below) are taken at its start and
// all given back at its end, so a bump allocator that starts afresh with each stream suffices.
#include "util/deflate.h"

#include <zlib.h>

namespace {
// zlib's own figure for deflate's memory: (1 << (windowBits + 2)) + (1 << (memLevel + 9)),
// plus its state record; the arena leaves room for that and the allocator's rounding.
constexpr int DEFLATE_WINDOW_BITS = 15; // zlib format: 32 KiB window, the 2-byte header first
constexpr int DEFLATE_MEM_LEVEL = 8;
constexpr size_t DEFLATE_ARENA_BYTES = (size_t{1} << (DEFLATE_WINDOW_BITS + 2)) +
                                       (size_t{1} << (DEFLATE_MEM_LEVEL + 9)) + 16 * 1024;

struct deflate_state {
    alignas(16) unsigned char arena[DEFLATE_ARENA_BYTES];
    size_t used;
    z_stream stream;
    int open;
};
deflate_state dz;

voidpf deflate_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
    if (bytes > DEFLATE_ARENA_BYTES - dz.used) return Z_NULL;
    void *p = dz.arena + dz.used;
    dz.used += bytes;
    return p;
}

void deflate_free(voidpf opaque, voidpf address) {
    (void)opaque;
    (void)address; // all of it goes back when the stream ends
}
} // namespace


int deflate_begin() {
    deflate_end();
    dz.used = 0;
    dz.stream = z_stream{};
    dz.stream.zalloc = deflate_alloc;
    dz.stream.zfree = deflate_free;
    dz.stream.opaque = Z_NULL;
    if (deflateInit2(&dz.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    dz.open = 1;
    return 0;
}

int32_t deflate_message(const char *bytes, int32_t len, unsigned char *out) {
    if (dz.open == 0 || len < 0 || len > DEFLATE_IN_MAX) return -1;
    dz.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    dz.stream.avail_in = static_cast<uInt>(len);
    dz.stream.next_out = out;
    dz.stream.avail_out = static_cast<uInt>(DEFLATE_OUT_MAX);
    const int r = deflate(&dz.stream, Z_SYNC_FLUSH);
    // Everything in, the flush marker out: anything else means the output room ran short.
    if ((r != Z_OK && r != Z_BUF_ERROR) || dz.stream.avail_in != 0 || dz.stream.avail_out == 0) return -1;
    return static_cast<int32_t>(DEFLATE_OUT_MAX - static_cast<int32_t>(dz.stream.avail_out));
}

void deflate_end() {
    if (dz.open != 0) (void)deflateEnd(&dz.stream);
    dz.open = 0;
    dz.used = 0;
}
