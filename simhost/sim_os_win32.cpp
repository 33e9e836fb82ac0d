// corvane-sim's operating-system parts, Windows side: LoadLibraryW as the simulator loads a
// plug-in, a blocking read of standard input, and a console control handler for Ctrl-C.
#include "sim_os.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {
std::atomic<int> quit_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the control handler needs a lock-free flag");

// Runs on a thread of its own that the system starts. Ctrl-C and Ctrl-Break ask the main loop
// to end; for a closing console, a log-off or a shutdown the process ends when this returns,
// so give the main loop time to disable and stop the plug-in first.
BOOL WINAPI on_console_event(DWORD event) {
    quit_flag.store(1);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

std::wstring widen(const std::string &text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}
} // namespace

const char *sim_os_plugin_arch() { return "win_x64"; }

void *sim_os_library_open(const std::string &path, std::string *error) {
    // The plug-in imports the simulator's functions from XPLM_64.dll, which this program has
    // already loaded; the loader finds it by name.
    HMODULE library = LoadLibraryW(widen(path).c_str());
    if (library == nullptr) *error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void *>(library);
}

void *sim_os_library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void sim_os_library_close(void *library) { (void)FreeLibrary(static_cast<HMODULE>(library)); }

void sim_os_init() { (void)_setmode(_fileno(stdout), _O_BINARY); }

void sim_os_watch_quit_requests() { (void)SetConsoleCtrlHandler(on_console_event, TRUE); }

bool sim_os_quit_requested() { return quit_flag.load() != 0; }

long sim_os_read_input(char *buf, size_t cap, int) {
    // A pipe cannot be asked whether data waits (PeekNamedPipe fails on wine's pipes), so the
    // read blocks; the reader thread is left behind at exit instead of joined.
    DWORD n = 0;
    DWORD want = cap > 0x10000 ? 0x10000 : static_cast<DWORD>(cap);
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, want, &n, nullptr) || n == 0) return -1;
    return static_cast<long>(n);
}

bool sim_os_input_can_wait() { return false; }
