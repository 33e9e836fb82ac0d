// corvane-sim as a child process for end-to-end tests.
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is available within the wait; false when the pipe closed.
bool read_some(sim_process *p, int wait_ms) {
    if (p->stdout_fd < 0) return false;
    struct pollfd pf {};
    pf.fd = p->stdout_fd;
    pf.events = POLLIN;
    if (poll(&pf, 1, wait_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(p->stdout_fd, buf, sizeof buf);
    if (n <= 0) {
        close(p->stdout_fd);
        p->stdout_fd = -1;
        return false;
    }
    p->output.append(buf, static_cast<size_t>(n));
    return true;
}
} // namespace

std::string sim_fresh_root(const std::string &test_name) {
    fs::path root = fs::path(CORVANE_TEST_TMP) / ("sim-" + test_name + "-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    return root.string();
}

bool sim_start(sim_process *p, const std::string &root, const std::vector<std::string> &extra_args) {
    p->root = root;
    p->output.clear();
    std::error_code ec;
    fs::remove(fs::path(root) / "Resources/plugins/CorvanePlugin/port.txt", ec);
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0) return false;
    if (pipe(out_pipe) != 0) return false;
    std::vector<std::string> args = {CORVANE_SIM_PATH, "--root", root, "--plugin", CORVANE_PLUGIN_PATH};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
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
    p->pid = pid;
    p->stdin_fd = in_pipe[1];
    p->stdout_fd = out_pipe[0];
    fcntl(p->stdin_fd, F_SETFD, FD_CLOEXEC);
    fcntl(p->stdout_fd, F_SETFD, FD_CLOEXEC);
    return true;
}

void sim_send(sim_process *p, const std::string &line) {
    if (p->stdin_fd < 0) return;
    std::string text = line + "\n";
    // A child that has gone must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(p->stdin_fd, text.data(), text.size());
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

std::string sim_file(const sim_process &p, const std::string &relative) {
    std::ifstream f(fs::path(p.root) / relative, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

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

static int sim_wait_exit(sim_process *p, int timeout_ms);

int sim_quit(sim_process *p, int timeout_ms) {
    if (p->pid < 0) return -1;
    sim_send(p, "quit");
    return sim_wait_exit(p, timeout_ms);
}

int sim_signal(sim_process *p, int signal_number, int timeout_ms) {
    if (p->pid < 0) return -1;
    kill(p->pid, signal_number);
    return sim_wait_exit(p, timeout_ms);
}

static int sim_wait_exit(sim_process *p, int timeout_ms) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == p->pid) {
            p->pid = -1;
            while (read_some(p, 0) && p->stdout_fd >= 0) {
            }
            if (p->stdin_fd >= 0) close(p->stdin_fd);
            if (p->stdout_fd >= 0) close(p->stdout_fd);
            p->stdin_fd = p->stdout_fd = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (remaining_ms(deadline) == 0) {
            sim_kill(p);
            return -1;
        }
        read_some(p, 20);
    }
}

void sim_kill(sim_process *p) {
    if (p->pid >= 0) {
        kill(p->pid, SIGKILL);
        int status = 0;
        waitpid(p->pid, &status, 0);
        p->pid = -1;
    }
    if (p->stdin_fd >= 0) close(p->stdin_fd);
    if (p->stdout_fd >= 0) close(p->stdout_fd);
    p->stdin_fd = p->stdout_fd = -1;
}
