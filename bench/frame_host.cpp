// Frame host: loads the real plug-in library into the stand-in simulator, times every entry
// point and every flight-loop call, and drives it the way users do: a client that reads, a
// client that stops reading, a listing of X-Plane 12's datarefs, a large profile. Prints
// figures; decides nothing.
//
//   frame_host PLUGIN.xpl DataRefs.txt [profile_n]
//   frame_host PLUGIN.xpl DataRefs.txt frames      (frame fields at 60, 90 and 144 fps)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_os.h"
#include "simhost.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

// ---- counting heap allocations ----
// The program's own malloc family takes the place of the C library's for the plug-in too, and
// counts what the plug-in allocates once it is enabled: on the main thread while a call into
// the plug-in (entry point or frame) runs, and on every thread the plug-in started.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

static std::atomic<long> g_main_allocs{0}, g_other_allocs{0};
static std::atomic<bool> g_counting{false};
static thread_local bool t_host_thread = false; // the host's own threads
static thread_local bool t_in_plugin = false;   // the host's thread is inside the plug-in

static void count_alloc() {
    if (!g_counting.load(std::memory_order_relaxed)) return;
    if (!t_host_thread) {
        g_other_allocs.fetch_add(1, std::memory_order_relaxed);
    } else if (t_in_plugin) {
        g_main_allocs.fetch_add(1, std::memory_order_relaxed);
    }
}

extern "C" void *malloc(size_t n) {
    count_alloc();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    count_alloc();
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    count_alloc();
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void **out, size_t align, size_t n) {
    count_alloc();
    *out = __libc_memalign(align, n);
    return *out != nullptr ? 0 : 12; // ENOMEM
}
extern "C" void *aligned_alloc(size_t align, size_t n) {
    count_alloc();
    return __libc_memalign(align, n);
}
extern "C" void free(void *p) { __libc_free(p); }

struct in_plugin {
    in_plugin() { t_in_plugin = true; }
    ~in_plugin() { t_in_plugin = false; }
};

namespace {

const char kToken[] = "qtn-vb-4Hw8Ys2LcR6f";
constexpr int kFields = 256;

struct entry_points {
    int (*start)(char *, char *, char *);
    void (*stop)();
    int (*enable)();
    void (*disable)();
    void (*receive)(XPLMPluginID, int, void *);
};
entry_points ep;
std::vector<XPLMDataRef> refs;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

struct stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double pct(double p) {
        if (v.empty()) return 0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        size_t i = static_cast<size_t>(p * static_cast<double>(s.size() - 1));
        return s[i];
    }
    double max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

stats ticks;     // every flight-loop call, wall-clock ms
stats cpu_ticks; // the same calls, ms of the main thread's own CPU time

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One frame of 0.05 s on the simulator's clock, timed: the only callback is the plug-in's.
// Wall time includes any moment the system gave the core to another thread (on a loaded
// machine, or when the woken session thread takes it); CPU time is the tick's own work.
double frame(double dt = 0.05) {
    double c0 = thread_cpu_ms();
    auto t0 = clk::now();
    {
        in_plugin inside;
        simhost_run_frame(dt);
    }
    double ms = ms_since(t0);
    cpu_ticks.add(thread_cpu_ms() - c0);
    ticks.add(ms);
    return ms;
}

int read_port() {
    std::ifstream f(fs::path(simhost_root()) / "Resources/plugins/CorvanePlugin/port.txt");
    int port = 0;
    f >> port;
    return port;
}

int connect_client(int port, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void send_line(int fd, const std::string &s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads lines into the callback until it returns false or the fd ends.
struct line_reader {
    int fd;
    std::string buf;
    bool next(std::string *line, int timeout_ms) {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                *line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            char tmp[65536];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
};

std::string config_of(int fields) {
    std::string s = "{\"fields\":[";
    for (int i = 0; i < fields; i++) s += (i ? "," : "") + std::string("{\"name\":\"bench/f/") + std::to_string(i) + "\"}";
    return s + "]}\n";
}

void set_all(float v) {
    for (XPLMDataRef r : refs) simhost_dataref_set_float(r, v);
}

// Runs frames, paced, until the predicate holds (checked by the caller's thread state).
template <typename P> void frames_until(P done, int pace_ms, int max_frames) {
    for (int i = 0; i < max_frames && !done(); i++) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
}

void print_ticks(const char *what) {
    if (std::getenv("FRAME_HOST_ALLOCS") != nullptr) std::printf("  (allocations so far: main %ld, other %ld)\n", g_main_allocs.load(), g_other_allocs.load());
    std::printf("%-44s ticks %5zu  wall p99 %8.3f max %8.3f ms  cpu p99 %8.3f max %8.3f ms\n", what, ticks.v.size(),
                ticks.pct(0.99), ticks.max(), cpu_ticks.pct(0.99), cpu_ticks.max());
    ticks.v.clear();
    cpu_ticks.v.clear();
}

// Frame fields: 16 floats changing on every frame, a reading client with stamps, frames paced
// at 60, 90 and 144 a second for ten seconds each. For each frame: the time from its start to
// its line on the client's side, and whether it arrived as a line of its own (its values, the
// pass after the previous line's).
void frame_fields_run(int port) {
    int fd = connect_client(port, 0);
    line_reader rd{fd, ""};
    std::string line;
    rd.next(&line, 5000); // hello
    send_line(fd, std::string("{\"t\":\"auth\",\"token\":\"") + kToken + "\"}\n");
    std::string config = "{\"fields\":[";
    for (int i = 0; i < 16; i++)
        config += (i ? "," : "") + std::string("{\"name\":\"bench/f/") + std::to_string(i) + "\",\"frame\":1}";
    send_line(fd, config + "],\"stamps\":1}\n");
    frames_until([&] {
        while (rd.next(&line, 0)) {
            if (line.rfind("{\"t\":\"tel\",\"kf\":1", 0) == 0) return true;
        }
        return false;
    }, 5, 400);
    for (const int fps : {60, 90, 144}) {
        const int frames = fps * 10;
        const auto spacing = std::chrono::nanoseconds(1000000000LL / fps);
        std::vector<clk::time_point> start_at(static_cast<size_t>(frames) + 1);
        struct got_line {
            int value;
            long long pass;
            clk::time_point at;
        };
        std::vector<got_line> got;
        got.reserve(static_cast<size_t>(frames) * 2);
        std::atomic<bool> stop_reading{false};
        const int first_value = fps * 100000;
        std::thread reader([&] {
            t_host_thread = true;
            std::string l;
            while (!stop_reading.load()) {
                if (!rd.next(&l, 20)) continue;
                auto now = clk::now();
                size_t v = l.find("\"0\":"), p = l.find("\"pass\":");
                if (l.rfind("{\"t\":\"tel\"", 0) == 0 && v != std::string::npos && p != std::string::npos)
                    got.push_back({std::atoi(l.c_str() + v + 4) - first_value, std::atoll(l.c_str() + p + 7), now});
            }
        });
        for (int i = 1; i <= frames; i++) {
            for (int f = 0; f < 16; f++) simhost_dataref_set_float(refs[static_cast<size_t>(f)], static_cast<float>(first_value + i));
            const auto next = clk::now() + spacing;
            start_at[static_cast<size_t>(i)] = clk::now();
            frame(1.0 / fps);
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_reading = true;
        reader.join();
        stats lat;
        int own = 0;
        for (size_t j = 0; j < got.size(); j++) {
            const got_line &g = got[j];
            if (g.value < 1 || g.value > frames) continue;
            lat.add(std::chrono::duration<double, std::milli>(g.at - start_at[static_cast<size_t>(g.value)]).count());
            // Its own line: the frame before it had its own line too, with the pass before.
            if (j > 0 && got[j - 1].value == g.value - 1 && got[j - 1].pass == g.pass - 1) own++;
        }
        std::printf("frame fields at %d fps, 16 floats changing every frame, %d frames: %zu tel lines, %.2f %% of "
                    "frames as their own line with the next pass; frame-to-wire p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                    fps, frames, got.size(), 100.0 * own / (frames - 1), lat.pct(0.5), lat.pct(0.99), lat.max());
    }
    print_ticks("frames with 16 frame fields");
    ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: frame_host PLUGIN.xpl DataRefs.txt [profile_n]\n");
        return 2;
    }
    t_host_thread = true;
    const long profile_n = argc > 3 && std::atol(argv[3]) > 0 ? std::atol(argv[3]) : 2147483647L;
    fs::path root = fs::temp_directory_path() / ("corvane-frame-host-" + std::to_string(getpid()));
    fs::create_directories(root / "Resources/plugins/CorvanePlugin");
    simhost_set_root(root.c_str());
    if (simhost_load_datarefs_file(argv[2]) < 0) return 2;
    for (int i = 0; i < kFields; i++) {
        refs.push_back(simhost_dataref_add(("bench/f/" + std::to_string(i)).c_str(), xplmType_Float, 0));
    }
    std::string error;
    void *so = sim_os_library_open(argv[1], &error);
    if (so == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    ep.start = reinterpret_cast<int (*)(char *, char *, char *)>(sim_os_library_symbol(so, "XPluginStart"));
    ep.stop = reinterpret_cast<void (*)()>(sim_os_library_symbol(so, "XPluginStop"));
    ep.enable = reinterpret_cast<int (*)()>(sim_os_library_symbol(so, "XPluginEnable"));
    ep.disable = reinterpret_cast<void (*)()>(sim_os_library_symbol(so, "XPluginDisable"));
    ep.receive = reinterpret_cast<void (*)(XPLMPluginID, int, void *)>(sim_os_library_symbol(so, "XPluginReceiveMessage"));

    char name[256], sig[256], desc[256];
    auto t0 = clk::now();
    ep.start(name, sig, desc);
    std::printf("XPluginStart %.3f ms\n", ms_since(t0));
    t0 = clk::now();
    ep.enable();
    std::printf("XPluginEnable %.3f ms\n", ms_since(t0));
    g_counting = true; // from here on the plug-in should allocate nothing
    t0 = clk::now();
    {
        in_plugin inside;
        ep.receive(0, XPLM_MSG_PLANE_LOADED, nullptr);
    }
    std::printf("XPluginReceiveMessage (aircraft loaded) %.3f ms\n", ms_since(t0));
    if (std::getenv("FRAME_HOST_ALLOCS") != nullptr) std::printf("  (allocations so far: main %ld, other %ld)\n", g_main_allocs.load(), g_other_allocs.load());
    int port = read_port();
    if (argc > 3 && std::string(argv[3]) == "frames") {
        frame_fields_run(port);
        ep.disable();
        ep.stop();
        sim_os_library_close(so);
        fs::remove_all(root);
        return 0;
    }

    // 1. A reading client: tick-to-wire latency of a value that changes on every tick.
    int fd = connect_client(port, 0);
    line_reader rd{fd, ""};
    std::string line;
    rd.next(&line, 5000); // hello
    send_line(fd, std::string("{\"t\":\"auth\",\"token\":\"") + kToken + "\"}\n");
    // The simulator runs its frames from the enable on, and a client needs time to find the
    // port and connect: a second of the simulator's time passes before the configuration
    // (FRAME_HOST_FIRST_FRAME=1 configures before the flight loop ever ran instead).
    if (std::getenv("FRAME_HOST_FIRST_FRAME") == nullptr) {
        for (int f = 0; f < 20; f++) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    send_line(fd, config_of(64));
    // The configuration is applied by the first tick after the session stored it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticks.v.clear();
    cpu_ticks.v.clear();
    frame();
    std::printf("first configuration tick (64 fields, %s) %.3f ms (cpu %.3f ms)\n",
                std::getenv("FRAME_HOST_FIRST_FRAME") == nullptr ? "1 s after enable" : "on the first frame", ticks.max(),
                cpu_ticks.max());
    {
        // The same again for twenty more configurations: the tick that applies each, wall time
        // and the main thread's own CPU time.
        stats wall, cpu;
        for (int round = 0; round < 20; round++) {
            while (rd.next(&line, 0)) {
            }
            send_line(fd, config_of(64));
            // The session stores it within a millisecond or two on an idle machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ticks.v.clear();
            cpu_ticks.v.clear();
            frame();
            wall.add(ticks.max());
            cpu.add(cpu_ticks.max());
        }
        std::printf("configuration tick (64 fields) over 20 configurations: wall p50 %.3f max %.3f ms  cpu p50 %.3f max %.3f ms\n",
                    wall.pct(0.5), wall.max(), cpu.pct(0.5), cpu.max());
    }
    {
        // A new client's wait from connecting to its first keyframe, with frames every
        // millisecond (the keyframe comes with the next tick after the token).
        close(fd); // one client at a time
        for (int f = 0; f < 3; f++) frame();
        stats first_kf;
        for (int round = 0; round < 20; round++) {
            const auto t0 = clk::now();
            int cfd = connect_client(port, 0);
            line_reader crd{cfd, ""};
            std::string l;
            crd.next(&l, 5000); // hello
            send_line(cfd, std::string("{\"t\":\"auth\",\"token\":\"") + kToken + "\"}\n");
            bool seen = false;
            for (int f = 0; f < 5000 && !seen; f++) {
                frame();
                while (!seen && crd.next(&l, 1)) seen = l.rfind("{\"t\":\"tel\",\"kf\":1", 0) == 0;
            }
            if (seen) first_kf.add(ms_since(t0));
            close(cfd);
            for (int f = 0; f < 3; f++) frame(); // the session ends; the next connection is served
        }
        if (std::getenv("FRAME_HOST_ALLOCS") != nullptr) std::printf("  (allocations so far: main %ld, other %ld)\n", g_main_allocs.load(), g_other_allocs.load());
        std::printf("connect to first keyframe over %zu connections: p50 %.3f ms  max %.3f ms\n", first_kf.v.size(),
                    first_kf.pct(0.5), first_kf.max());
    }
    fd = connect_client(port, 0);
    rd = line_reader{fd, ""};
    rd.next(&line, 5000); // hello
    send_line(fd, std::string("{\"t\":\"auth\",\"token\":\"") + kToken + "\"}\n");
    while (rd.next(&line, 100)) {
    }
    ticks.v.clear();
    cpu_ticks.v.clear();
    // Ticks at 20 a second (the plug-in's own rate) and at 144 a second (one line a frame, as
    // a frame-rate consumer would take them): the time from each tick to its line on the wire.
    for (const int per_s : {20, 144}) {
        const int kLatencyTicks = per_s == 20 ? 500 : 2500;
        const auto spacing = std::chrono::microseconds(1000000 / per_s);
        std::vector<clk::time_point> tick_at(static_cast<size_t>(kLatencyTicks) + 1);
        std::vector<std::pair<int, clk::time_point>> got;
        std::atomic<bool> stop_reading{false};
        const int first_value = per_s * 100000; // distinct from the values of the run before
        std::thread reader([&] {
            t_host_thread = true;
            std::string l;
            while (!stop_reading.load()) {
                if (!rd.next(&l, 20)) continue;
                auto now = clk::now();
                size_t p = l.find("\"0\":");
                if (l.rfind("{\"t\":\"tel\"", 0) == 0 && p != std::string::npos)
                    got.emplace_back(std::atoi(l.c_str() + p + 4) - first_value, now);
            }
        });
        for (int i = 1; i <= kLatencyTicks; i++) {
            set_all(static_cast<float>(first_value + i));
            const auto next = clk::now() + spacing;
            frame();
            tick_at[static_cast<size_t>(i)] = clk::now();
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_reading = true;
        reader.join();
        stats lat;
        for (auto &g : got) {
            if (g.first >= 1 && g.first <= kLatencyTicks)
                lat.add(std::chrono::duration<double, std::milli>(g.second - tick_at[static_cast<size_t>(g.first)]).count());
        }
        std::printf("tick-to-wire at %d lines/s over %zu tel lines (%d ticks, 64 fields): p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                    per_s, lat.v.size(), kLatencyTicks, lat.pct(0.5), lat.pct(0.99), lat.max());
    }
    print_ticks("ticks with a reading client (64 fields)");

    // 2. A listing of every dataref.
    send_line(fd, "{\"discover\":1}\n");
    int disc_pages = 0;
    bool disc_done = false;
    frames_until([&] {
        while (rd.next(&line, 0)) {
            if (line.rfind("{\"t\":\"disc\"", 0) == 0) {
                disc_pages++;
                if (line.rfind("{\"t\":\"disc\",\"more\":0", 0) == 0) disc_done = true;
            }
        }
        return disc_done;
    }, 5, 4000);
    std::printf("listing of %d datarefs: %d pages\n", simhost_dataref_count(), disc_pages);
    print_ticks("ticks during the listing");

    // 3. A large profile over 256 fields.
    send_line(fd, config_of(kFields));
    frames_until([&] {
        while (rd.next(&line, 0)) {
            if (line.rfind("{\"t\":\"cfgack\"", 0) == 0) return true;
        }
        return false;
    }, 5, 400);
    ticks.v.clear();
    cpu_ticks.v.clear();
    send_line(fd, "{\"profile\":1,\"n\":" + std::to_string(profile_n) + "}\n");
    int prof_results = 0;
    t0 = clk::now();
    frames_until([&] {
        while (rd.next(&line, 0)) {
            if (line.rfind("{\"t\":\"prof\"", 0) == 0) {
                for (size_t p = line.find("\"id\":"); p != std::string::npos; p = line.find("\"id\":", p + 1)) prof_results++;
            }
        }
        return prof_results >= kFields;
    }, 5, 20000);
    std::printf("profile n=%ld over %d fields: %d results in %.0f ms\n", profile_n, kFields, prof_results, ms_since(t0));
    print_ticks("ticks during the profile");

    // 4. Disable and enable with the reading client, then with none.
    t0 = clk::now();
    {
        in_plugin inside;
        ep.disable();
    }
    std::printf("XPluginDisable with a reading client %.3f ms\n", ms_since(t0));
    std::printf("heap allocations by the plug-in since its enable: main thread %ld, its own threads %ld\n",
                g_main_allocs.load(), g_other_allocs.load());
    g_counting = false; // a new enable allocates its locks and thread start record again
    ::close(fd);
    ep.enable();
    port = read_port();
    frame();
    t0 = clk::now();
    ep.disable();
    std::printf("XPluginDisable with no client %.3f ms\n", ms_since(t0));

    // 5. A client that stops reading while 256 changing fields fill its socket.
    ep.enable();
    port = read_port();
    int stalled = connect_client(port, 4096);
    send_line(stalled, std::string("{\"t\":\"auth\",\"token\":\"") + kToken + "\"}\n");
    // Fifteen seconds of changing values: enough to fill the socket's buffers even when the
    // session sends one line per 25 ms.
    for (int i = 0; i < 3000; i++) {
        set_all(static_cast<float>(100000 + i));
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    print_ticks("ticks while a client stopped reading");
    t0 = clk::now();
    ep.disable();
    std::printf("XPluginDisable with a client that stopped reading %.3f ms\n", ms_since(t0));
    ::close(stalled);
    t0 = clk::now();
    ep.stop();
    std::printf("XPluginStop %.3f ms\n", ms_since(t0));
    sim_os_library_close(so);
    fs::remove_all(root);
    return 0;
}
