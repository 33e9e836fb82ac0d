// The fuzz targets' stand-in aircraft (see fuzz_standin.h).
#include "fuzz_standin.h"

#include <cmath>
#include <limits>

#include "sdk/xplm.h"
#include "simhost.h"

namespace {
struct standin {
    XPLMDataRef f, d, i, fd, fa, ia, b;
    bool ready;
};
standin sd;
} // namespace

void fuzz_standin_once() {
    if (sd.ready) return;
    simhost_reset();
    sd.f = simhost_dataref_add("sim/f", xplmType_Float, 0);
    sd.d = simhost_dataref_add("sim/d", xplmType_Double, 1);
    sd.i = simhost_dataref_add("sim/i", xplmType_Int, 0);
    // One dataref carrying both the float and the double type bits, so readers that pick between
    // them are exercised.
    sd.fd = simhost_dataref_add("sim/fd", xplmType_Float | xplmType_Double, 0);
    sd.fa = simhost_dataref_add("sim/fa", xplmType_FloatArray, 0);
    sd.ia = simhost_dataref_add("sim/ia", xplmType_IntArray, 0);
    sd.b = simhost_dataref_add("sim/b", xplmType_Data, 0);
    // Zero, negative zero, NaN, infinity, the lowest finite float, a subnormal and two ordinary
    // values fill the float array's eight elements.
    const float floats[8] = {0.0f, -0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::max(), 1e-40f, 7.0f};
    // Zero, minus one and both ends of the 32-bit range fill the int array.
    const int ints[4] = {0, -1, 2147483647, -2147483647 - 1};
    simhost_dataref_set_floats(sd.fa, floats, 8);
    simhost_dataref_set_ints(sd.ia, ints, 4);
    // The 21 characters of the text and its terminating NUL make the 22 bytes, so the value holds
    // quotes, a backslash and tabs.
    simhost_dataref_set_bytes(sd.b, "C172 \"quoted\" \\ \t tab", 22);
    (void)simhost_command_add("sim/c");
    (void)simhost_command_add("sim/c2");
    sd.ready = true;
    // Called once here so the scalar datarefs hold a value before any sampling pass reads them.
    fuzz_standin_move(0);
}

void fuzz_standin_move(uint32_t step) {
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -1e308, 5e-324, 1.0, 2.5};
    // The step picks one of the eight specials in turn: step 11 gives 11 % 8 = 3, infinity.
    const double v = specials[step % 8];
    simhost_dataref_set_float(sd.f, static_cast<float>(v));
    // The double adds step % 3, so it differs from the float's value even where a special repeats:
    // step 8 gives 0 + 2 = 2.
    simhost_dataref_set_double(sd.d, v + static_cast<double>(step % 3));
    simhost_dataref_set_int(sd.i, static_cast<int>(step));
    simhost_dataref_set_double(sd.fd, -v);
    // Each move changes just one float array element, element step % 8, to the step itself.
    simhost_dataref_set_float_at(sd.fa, static_cast<int>(step % 8), static_cast<float>(step));
    // The second byte is the step's low byte, which can be a NUL or a control byte; only the two
    // bytes are set, without the terminator.
    char text[3] = {static_cast<char>('a' + step % 26), static_cast<char>(step & 0xff), '\0'};
    simhost_dataref_set_bytes(sd.b, text, 2);
}
