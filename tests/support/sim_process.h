// Runs corvane-sim, the stand-in simulator program with the real plug-in, as a child
// process: control lines on its standard input, its log read from its standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct sim_child; // the platform's process and pipe handles

struct sim_process {
    sim_process();
    ~sim_process(); // ends the child the hard way if it still runs
    sim_process(sim_process &&) noexcept;
    sim_process(const sim_process &) = delete;
    sim_process &operator=(const sim_process &) = delete;

    std::string root;
    std::string output; // everything read from its standard output so far
    std::unique_ptr<sim_child> child;
};

// A fresh, empty simulator folder for one test, unique across parallel test processes.
std::string sim_fresh_root(const std::string &test_name);

// Starts corvane-sim on the folder (the port file of an earlier run is removed first).
bool sim_start(sim_process *p, const std::string &root, const std::vector<std::string> &extra_args = {});
void sim_send(sim_process *p, const std::string &line);
// Reads output until it contains needle (searching from `from`); false at the deadline.
bool sim_wait_output(sim_process *p, const std::string &needle, int timeout_ms, size_t from = 0);
// The port named in the port file once it appears; -1 at the deadline.
int sim_wait_port(sim_process *p, int timeout_ms);
// Sends quit and waits for the exit; the exit status, or -1 when it did not end in time.
int sim_quit(sim_process *p, int timeout_ms);
// Asks the program to end as the system would, and waits for the exit; the exit status, -1
// when it did not end in time, -2 when the request could not be delivered. POSIX: the signal.
// Windows has no signals: every request is a console Ctrl-Break, which needs a console that
// the test shares with the child.
int sim_signal(sim_process *p, int signal_number, int timeout_ms);
// Ends it the hard way, as a crash would; the crash marker stays behind.
void sim_kill(sim_process *p);
// Closes the test's end of the program's standard output, as a reader that went away would;
// false where that cannot be done safely (Windows, whose reader thread holds the pipe).
bool sim_close_output(sim_process *p);
std::string sim_file(const sim_process &p, const std::string &relative);
std::string sim_file_at(const std::string &root, const std::string &relative);
bool sim_file_exists(const sim_process &p, const std::string &relative);
