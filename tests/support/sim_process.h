// Runs corvane-sim, the stand-in simulator program with the real plug-in, as a child
// process: control lines on its standard input, its log read from its standard output.
#pragma once

#include <string>
#include <vector>

struct sim_process {
    int pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    std::string root;
    std::string output; // everything read from its standard output so far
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
// Sends the signal and waits for the exit; the exit status, or -1 when it did not end in time.
int sim_signal(sim_process *p, int signal_number, int timeout_ms);
// Ends it the hard way, as a crash would; the crash marker stays behind.
void sim_kill(sim_process *p);
std::string sim_file(const sim_process &p, const std::string &relative);
bool sim_file_exists(const sim_process &p, const std::string &relative);
