// corvane-sim as a child process for end-to-end tests: a POSIX part (fork, pipes, poll) and a
// Windows part (CreateProcessW, pipes read by a thread of their own), then what both share.
#include "support/sim_process.h"

#include "support/test_os.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {
using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
} // namespace

#if defined(_WIN32)
// ---- Windows ----

// A pipe from the child cannot be asked how much waits in it under wine, so a thread reads it
// with blocking reads into a buffer that the test takes from.
struct sim_child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE stdin_write = nullptr;
    HANDLE stdout_read = nullptr;
    std::thread reader;
    std::mutex lock;
    std::string pending; // read by the thread, not yet handed to the test
    std::atomic<bool> ended{false};

    ~sim_child() {
        if (stdin_write != nullptr) CloseHandle(stdin_write);
        if (process != nullptr) {
            TerminateProcess(process, 137);
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
        }
        // The child is gone, so the pipe's write end is closed and the reader ends.
        if (reader.joinable()) reader.join();
        if (stdout_read != nullptr) CloseHandle(stdout_read);
    }
};

namespace {
std::wstring widen(const std::string &text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Quotes one argument as the C runtime's command-line parser reads it back.
std::wstring quote(const std::wstring &arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

void reader_body(sim_child *c) {
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(c->stdout_read, buf, sizeof buf, &n, nullptr) || n == 0) break;
        std::lock_guard<std::mutex> g(c->lock);
        c->pending.append(buf, n);
    }
    c->ended.store(true);
}

// Moves what the reader has into the output; false once the pipe has closed and all is taken.
bool read_some(sim_process *p, int wait_ms) {
    sim_child *c = p->child.get();
    if (c == nullptr) return false;
    const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        bool ended = c->ended.load();
        {
            std::lock_guard<std::mutex> g(c->lock);
            if (!c->pending.empty()) {
                p->output += c->pending;
                c->pending.clear();
                return true;
            }
        }
        if (ended) return false;
        if (remaining_ms(deadline) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool child_start(sim_process *p, const std::vector<std::string> &args) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return false;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return false;
    // Only the child's ends are inherited.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    std::wstring command;
    for (const std::string &a : args) command += (command.empty() ? L"" : L" ") + quote(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // A process group of its own, so that a Ctrl-Break reaches the child and not the test.
    BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                             nullptr, &si, &pi);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!ok) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        return false;
    }
    CloseHandle(pi.hThread);
    p->child = std::make_unique<sim_child>();
    p->child->process = pi.hProcess;
    p->child->pid = pi.dwProcessId;
    p->child->stdin_write = in_write;
    p->child->stdout_read = out_read;
    p->child->reader = std::thread(reader_body, p->child.get());
    return true;
}

void child_write(sim_process *p, const std::string &text) {
    DWORD written = 0;
    (void)WriteFile(p->child->stdin_write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The exit status once the child has ended, else -1.
int child_poll_exit(sim_process *p) {
    DWORD code = 0;
    if (WaitForSingleObject(p->child->process, 0) != WAIT_OBJECT_0) return -1;
    GetExitCodeProcess(p->child->process, &code);
    return static_cast<int>(code);
}

// Needs a console shared with the child; a test runner without one (wine under a pipe) has
// none to send through.
bool child_request_end(sim_process *p, int) { return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, p->child->pid) != 0; }

bool child_close_output(sim_process *) { return false; }
} // namespace

#else
// ---- POSIX ----

struct sim_child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;

    ~sim_child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (stdin_fd >= 0) close(stdin_fd);
        if (stdout_fd >= 0) close(stdout_fd);
    }
};

namespace {
// Reads what is available within the wait; false when the pipe closed.
bool read_some(sim_process *p, int wait_ms) {
    sim_child *c = p->child.get();
    if (c == nullptr || c->stdout_fd < 0) return false;
    struct pollfd pf {};
    pf.fd = c->stdout_fd;
    pf.events = POLLIN;
    if (poll(&pf, 1, wait_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(c->stdout_fd, buf, sizeof buf);
    if (n <= 0) {
        close(c->stdout_fd);
        c->stdout_fd = -1;
        return false;
    }
    p->output.append(buf, static_cast<size_t>(n));
    return true;
}

bool child_start(sim_process *p, std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0) return false;
    if (pipe(out_pipe) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    p->child = std::make_unique<sim_child>();
    p->child->pid = pid;
    p->child->stdin_fd = in_pipe[1];
    p->child->stdout_fd = out_pipe[0];
    fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    return true;
}

void child_write(sim_process *p, const std::string &text) {
    if (p->child->stdin_fd < 0) return;
    // A child that has gone must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(p->child->stdin_fd, text.data(), text.size());
}

int child_poll_exit(sim_process *p) {
    int status = 0;
    if (waitpid(p->child->pid, &status, WNOHANG) != p->child->pid) return -1;
    p->child->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool child_request_end(sim_process *p, int signal_number) { return kill(p->child->pid, signal_number) == 0; }

bool child_close_output(sim_process *p) {
    if (p->child->stdout_fd >= 0) close(p->child->stdout_fd);
    p->child->stdout_fd = -1;
    return true;
}
} // namespace

#endif

// ---- both ----

sim_process::sim_process() = default;
sim_process::~sim_process() = default;
sim_process::sim_process(sim_process &&) noexcept = default;

std::string sim_fresh_root(const std::string &test_name) {
    fs::path root = fs::path(CORVANE_TEST_TMP) / ("sim-" + test_name + "-" + std::to_string(test_pid()));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    return root.string();
}

bool sim_start(sim_process *p, const std::string &root, const std::vector<std::string> &extra_args) {
    p->child.reset();
    p->root = root;
    p->output.clear();
    std::error_code ec;
    fs::remove(fs::path(root) / "Resources/plugins/CorvanePlugin/port.txt", ec);
    std::vector<std::string> args = {CORVANE_SIM_PATH, "--root", root, "--plugin", CORVANE_PLUGIN_PATH};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return child_start(p, args);
}

void sim_send(sim_process *p, const std::string &line) {
    if (p->child != nullptr) child_write(p, line + "\n");
}

bool sim_wait_output(sim_process *p, const std::string &needle, int timeout_ms, size_t from) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (p->output.find(needle, from) != std::string::npos) return true;
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        if (!read_some(p, left < 50 ? left : 50) && p->output.find(needle, from) == std::string::npos) return false;
    }
}

std::string sim_file_at(const std::string &root, const std::string &relative) {
    std::ifstream f(fs::path(root) / relative, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string sim_file(const sim_process &p, const std::string &relative) { return sim_file_at(p.root, relative); }

bool sim_file_exists(const sim_process &p, const std::string &relative) {
    return fs::exists(fs::path(p.root) / relative);
}

int sim_wait_port(sim_process *p, int timeout_ms) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = sim_file(*p, "Resources/plugins/CorvanePlugin/port.txt");
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        if (remaining_ms(deadline) == 0) return -1;
        read_some(p, 20); // keep the child's output pipe from filling
    }
}

static int sim_wait_exit(sim_process *p, int timeout_ms) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = child_poll_exit(p);
        if (status >= 0) {
            // What the child wrote before it ended; bounded, in case something else holds
            // the pipe open.
            const auto drain_deadline = steady::now() + std::chrono::seconds(2);
            while (read_some(p, 50) && remaining_ms(drain_deadline) > 0) {
            }
            p->child.reset();
            return status;
        }
        if (remaining_ms(deadline) == 0) {
            sim_kill(p);
            return -1;
        }
        read_some(p, 20);
    }
}

int sim_quit(sim_process *p, int timeout_ms) {
    if (p->child == nullptr) return -1;
    sim_send(p, "quit");
    return sim_wait_exit(p, timeout_ms);
}

int sim_signal(sim_process *p, int signal_number, int timeout_ms) {
    if (p->child == nullptr) return -1;
    if (!child_request_end(p, signal_number)) return -2;
    return sim_wait_exit(p, timeout_ms);
}

void sim_kill(sim_process *p) { p->child.reset(); }

bool sim_close_output(sim_process *p) { return p->child != nullptr && child_close_output(p); }
