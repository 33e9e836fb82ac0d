# The Linux plug-in as it ships (preset portable): Debian 12's GCC 12, compiling and linking
# against the C library of Debian 11 (glibc 2.31) in the root that scripts/debian11-root.sh
# makes, so that what it builds loads on every Linux from Ubuntu 20.04 and Debian 11 on.
# GCC's own parts (its C++ headers, libstdc++.a, crtbeginS.o) come from the build machine; the
# C library's headers, crt1.o, libc.so and libgcc_s.so.1 from the root. docs/platforms.md says
# why, and what the link must keep out.
set(CORVANE_DEBIAN11_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/debian11-root" CACHE PATH
    "Debian 11 root used as the system root (scripts/debian11-root.sh makes it)")
get_filename_component(CORVANE_DEBIAN11_ROOT "${CORVANE_DEBIAN11_ROOT}" ABSOLUTE)
if(NOT EXISTS "${CORVANE_DEBIAN11_ROOT}/.corvane-root")
  message(FATAL_ERROR "No Debian 11 root at ${CORVANE_DEBIAN11_ROOT}: run scripts/debian11-root.sh first (as root)")
endif()

set(CMAKE_CXX_COMPILER g++-12)
set(CMAKE_SYSROOT "${CORVANE_DEBIAN11_ROOT}")
# libraries and headers only from the root; programs from the build machine
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC was built for the build machine: besides the root's library folders it searches its own
# machine's (/usr/lib/x86_64-linux-gnu) first, where crt1.o, libc.so and libpthread.so are
# glibc 2.36's. -B puts the root's folders before those, for the start files and the libraries.
set(_corvane_root_libs
    "-B${CORVANE_DEBIAN11_ROOT}/usr/lib/x86_64-linux-gnu/ -B${CORVANE_DEBIAN11_ROOT}/lib/x86_64-linux-gnu/")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_corvane_root_libs}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_corvane_root_libs}")
# Programs (corvane-sim) carry GCC 12's C++ runtime too: Debian 11's libstdc++.so.6 is GCC 10's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_corvane_root_libs} -static-libstdc++")
