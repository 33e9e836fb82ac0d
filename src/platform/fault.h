// Failure injection for tests: makes chosen calls of the platform layer fail, so the paths
// that handle a failed accept, receive, send, listen, thread start or file operation can be
// shown to work.
// Compiled in only where CORVANE_FAULTS is defined (the sanitizer presets the tests run
// in); everywhere else every check is a constant 0 and the plug-in carries none of it.
#pragma once

#include <cstdint>

enum fault_point : int32_t {
    FAULT_LISTEN,
    FAULT_ACCEPT,
    FAULT_RECV,
    FAULT_SEND,
    FAULT_THREAD_START,
    FAULT_FILE_WRITE,   // writing a file's text fails, as on a full disk
    FAULT_FILE_REPLACE, // putting a written file in place fails
    FAULT_FILE_REMOVE,  // deleting a file fails
    FAULT_POINT_COUNT,
};

#if defined(CORVANE_FAULTS)
// After `skip` more calls succeed, the next `count` calls fail (count < 0: every later call).
void fault_arm(fault_point point, int32_t skip, int32_t count);
void fault_disarm_all();
// Asked by the platform layer before it does the real call: 1 means fail this call.
int fault_hit(fault_point point);
#else
inline int fault_hit(fault_point) { return 0; }
#endif
