// Linked into the portable preset's plug-in and corvane-sim (CORVANE_GLIBC_2_31): two symbols
// that GCC 12's static C++ runtime refers to and that glibc 2.31 does not have. Debian 12 built
// that runtime against glibc 2.36; the binaries link against Debian 11's glibc 2.31, where a
// reference to either would stay unresolved and make the loader refuse the binary. Both are
// hidden: they serve this binary's own runtime only and never stand in for the C library's
// symbols of the process.
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" {

// glibc 2.32 on: nonzero while the process has one thread, letting the runtime skip atomic
// operations on reference counts, locale counts and local-static guards. Zero always takes the
// atomic way, which is what the runtime does on a C library without the variable, and is
// right whatever the process does with threads (the simulator runs many).
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// glibc 2.36 on: std::random_device draws from it. Nothing here constructs a random device,
// but the runtime's string instantiations bring the random device's code into the link. If it
// is ever used, it gets the kernel's random numbers (getentropy, glibc 2.25), like glibc's own.
__attribute__((visibility("hidden"))) std::uint32_t arc4random(void) {
    std::uint32_t v;
    if (getentropy(&v, sizeof v) != 0) std::abort();
    return v;
}

}
