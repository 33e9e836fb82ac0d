// Bytes on the wire for a stream of float fields at 20 lines a second, built by the plug-in's
// own tel builder and compressed by its own deflate stream: as specified (17 digits), with
// compact numbers, and with compact numbers deflated; beside the simulator's own UDP output
// for the same values. Prints figures; decides nothing.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "protocol/protocol.h"
#include "util/deflate.h"

namespace {
constexpr int kLinesPerSecond = 20;
constexpr int kSeconds = 30;
// A TCP segment's IPv4 and TCP headers with the timestamp option; one line is one segment.
constexpr double kTcpIpPerLine = 52.0;

struct figures {
    double plain, compact, deflated, deflate_us_per_line;
};

// Values like a flight's: positions, speeds, angles, ratios, each moving a little each tick.
figures run(int fields, double moving_share, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> base(static_cast<size_t>(fields)), rate(static_cast<size_t>(fields));
    const double scales[] = {0.75, 12.5, 87.0, 360.0, 1500.0, 47.45, 0.05};
    for (int i = 0; i < fields; i++) {
        base[static_cast<size_t>(i)] = scales[i % 7] * (0.5 + unit(rng));
        rate[static_cast<size_t>(i)] = 0.2 + unit(rng);
    }
    std::vector<tel_sample> samples;
    static char line[32768];
    static unsigned char packed[DEFLATE_OUT_MAX];
    (void)deflate_begin();
    figures f{0, 0, 0, 0};
    double deflate_s = 0;
    const int lines = kLinesPerSecond * kSeconds;
    for (int tick = 0; tick < lines; tick++) {
        samples.clear();
        const double t = tick / static_cast<double>(kLinesPerSecond);
        for (int i = 0; i < fields; i++) {
            if (moving_share < 1.0 && unit(rng) >= moving_share) continue;
            const size_t k = static_cast<size_t>(i);
            const float v = static_cast<float>(base[k] * (1.0 + 0.02 * std::sin(rate[k] * t + i)));
            samples.push_back(tel_sample{i, static_cast<double>(v), 2});
        }
        const int32_t n = static_cast<int32_t>(samples.size());
        const int plain = proto_build_tel_texts(line, sizeof line, 0, 1, samples.data(), n, nullptr, 0);
        const int compact = proto_build_tel_texts(line, sizeof line, 0, 1, samples.data(), n, nullptr, 1);
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t deflated = deflate_message(line, compact, packed);
        deflate_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        f.plain += plain + kTcpIpPerLine;
        f.compact += compact + kTcpIpPerLine;
        f.deflated += deflated + kTcpIpPerLine;
    }
    deflate_end();
    f.plain /= kSeconds;
    f.compact /= kSeconds;
    f.deflated /= kSeconds;
    f.deflate_us_per_line = deflate_s * 1e6 / lines;
    return f;
}

// The simulator's UDP data output: 8 bytes a value, a 5-byte header per packet of at most 183
// values, and 28 bytes of UDP and IPv4 headers per packet; every value every time.
double udp_bytes_per_s(int fields) {
    const int packets = (fields + 182) / 183;
    return kLinesPerSecond * (packets * (5.0 + 28.0) + fields * 8.0);
}
} // namespace

int main() {
    std::printf("bytes a second at 20 lines a second, float fields, TCP/IP headers included (52 bytes a line)\n");
    std::printf("%-24s %12s %12s %12s %12s %10s\n", "fields", "specified", "compact", "compact+zlib", "sim UDP",
                "zlib us/line");
    for (int fields : {16, 64, 256}) {
        for (double share : {1.0, 0.3}) {
            const figures f = run(fields, share, static_cast<unsigned>(fields));
            char what[32];
            std::snprintf(what, sizeof what, "%d, %s", fields, share >= 1.0 ? "all changing" : "30 % moving");
            std::printf("%-24s %12.0f %12.0f %12.0f %12.0f %10.1f\n", what, f.plain, f.compact, f.deflated,
                        udp_bytes_per_s(fields), f.deflate_us_per_line);
        }
    }
    return 0;
}
