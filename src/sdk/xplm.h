// Our own declarations of the simulator's plug-in interface: the types, constants and
// functions the plug-in relies on, with the binary layout the running simulator expects.
#pragma once

#include <cstddef>

#if defined(_WIN32)
// No dllimport: the plug-in reaches XPLM_64.dll through its import library's thunks, and the
// tests link the same calls straight from the stand-in simulator's static library.
#define XPLM_API extern "C"
#define XPLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define XPLM_API extern "C"
#define XPLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

typedef void *XPLMDataRef;
typedef void *XPLMCommandRef;
typedef void *XPLMFlightLoopID;
typedef int XPLMPluginID;
typedef int XPLMDataTypeID;
typedef int XPLMCommandPhase;
typedef int XPLMFlightLoopPhaseType;
typedef int XPLMHostApplicationID;

enum : int {
    xplmType_Unknown = 0,
    xplmType_Int = 1,
    xplmType_Float = 2,
    xplmType_Double = 4,
    xplmType_FloatArray = 8,
    xplmType_IntArray = 16,
    xplmType_Data = 32,
};

enum : int {
    xplm_CommandBegin = 0,
    xplm_CommandContinue = 1,
    xplm_CommandEnd = 2,
};

enum : int {
    xplm_FlightLoop_Phase_BeforeFlightModel = 0,
    xplm_FlightLoop_Phase_AfterFlightModel = 1,
};

enum : int {
    XPLM_MSG_PLANE_CRASHED = 101,
    XPLM_MSG_PLANE_LOADED = 102,
    XPLM_MSG_PLANE_UNLOADED = 106,
    XPLM_MSG_LIVERY_LOADED = 108,
    // Datarefs were added after start-up; sent from 12.04 on to a plug-in that enabled
    // XPLM_WANTS_DATAREF_NOTIFICATIONS. Its parameter is not to be relied on: some versions
    // pass the new dataref count, some a pointer to it.
    XPLM_MSG_DATAREFS_ADDED = 114,
};

enum : int { XPLM_USER_AIRCRAFT = 0 };

typedef float (*XPLMFlightLoop_f)(float elapsed_since_last_call, float elapsed_since_last_loop,
                                  int counter, void *refcon);
typedef int (*XPLMCommandCallback_f)(XPLMCommandRef command, XPLMCommandPhase phase, void *refcon);

struct XPLMCreateFlightLoop_t {
    int structSize;
    XPLMFlightLoopPhaseType phase;
    XPLMFlightLoop_f callbackFunc;
    void *refcon;
};

struct XPLMDataRefInfo_t {
    int structSize;
    const char *name;
    XPLMDataTypeID type;
    int writable;
    XPLMPluginID owner;
};

static_assert(sizeof(XPLMCreateFlightLoop_t) == 24, "flight-loop record must match the simulator's");
static_assert(sizeof(XPLMDataRefInfo_t) == 32, "dataref info record must match the simulator's");
static_assert(offsetof(XPLMDataRefInfo_t, name) == 8 && offsetof(XPLMDataRefInfo_t, type) == 16 &&
                  offsetof(XPLMDataRefInfo_t, owner) == 24,
              "dataref info members must sit where the simulator writes them");
static_assert(xplmType_Int == 1 && xplmType_Float == 2 && xplmType_Double == 4 &&
                  xplmType_FloatArray == 8 && xplmType_IntArray == 16 && xplmType_Data == 32,
              "type codes are the simulator's own bits");

XPLM_API void XPLMDebugString(const char *text);
XPLM_API void XPLMGetVersions(int *xplane_version, int *xplm_version, XPLMHostApplicationID *host);
XPLM_API void XPLMGetSystemPath(char *out);
XPLM_API XPLMFlightLoopID XPLMCreateFlightLoop(XPLMCreateFlightLoop_t *params);
XPLM_API void XPLMScheduleFlightLoop(XPLMFlightLoopID id, float interval, int relative_to_now);
XPLM_API void XPLMDestroyFlightLoop(XPLMFlightLoopID id);
XPLM_API XPLMDataRef XPLMFindDataRef(const char *name);
XPLM_API XPLMDataTypeID XPLMGetDataRefTypes(XPLMDataRef ref);
XPLM_API int XPLMGetDatai(XPLMDataRef ref);
XPLM_API float XPLMGetDataf(XPLMDataRef ref);
XPLM_API double XPLMGetDatad(XPLMDataRef ref);
XPLM_API int XPLMGetDatavi(XPLMDataRef ref, int *out, int offset, int max);
XPLM_API int XPLMGetDatavf(XPLMDataRef ref, float *out, int offset, int max);
XPLM_API int XPLMGetDatab(XPLMDataRef ref, void *out, int offset, int max_bytes);
XPLM_API XPLMCommandRef XPLMFindCommand(const char *name);
XPLM_API void XPLMRegisterCommandHandler(XPLMCommandRef cmd, XPLMCommandCallback_f handler, int before,
                                         void *refcon);
XPLM_API void XPLMUnregisterCommandHandler(XPLMCommandRef cmd, XPLMCommandCallback_f handler, int before,
                                           void *refcon);
XPLM_API void *XPLMFindSymbol(const char *name);
// Optional behaviours of the simulator, by name: 1 when the running simulator knows the
// feature. Enabling one it does not know is an error.
XPLM_API int XPLMHasFeature(const char *feature);
XPLM_API void XPLMEnableFeature(const char *feature, int enable);

// Found at run time through XPLMFindSymbol; older simulators lack them.
typedef int (*XPLMCountDataRefs_f)(void);
typedef void (*XPLMGetDataRefsByIndex_f)(int offset, int count, XPLMDataRef *out);
typedef void (*XPLMGetDataRefInfo_f)(XPLMDataRef ref, XPLMDataRefInfo_t *out);

// The five entry points the simulator calls.
XPLUGIN_EXPORT int XPluginStart(char *name, char *signature, char *description);
XPLUGIN_EXPORT void XPluginStop(void);
XPLUGIN_EXPORT int XPluginEnable(void);
XPLUGIN_EXPORT void XPluginDisable(void);
XPLUGIN_EXPORT void XPluginReceiveMessage(XPLMPluginID from, int message, void *param);
