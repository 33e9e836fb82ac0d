// Replay of a recorded flight: `corvane-sim --replay FILE` plays back a recording made by
// `corvane record --jsonl` (from the simulator or from this stand-in) through the stand-in's
// datarefs, commands and messages, so the plug-in streams it as it would a live flight.
//
// The recording is read whole at start-up; every step after that runs on the simulator's
// main thread, between frames. This module owns the values and the timeline; corvane-sim
// performs the events it hands back (they need the plug-in and the aircraft's texts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/xplm.h"

// What an ident line says about the user's aircraft.
struct replay_identity {
    std::string icao, descrip, livery, ui_name, rel;
};

enum replay_event_kind {
    REPLAY_PLANE_LOADED = 1,
    REPLAY_LIVERY_LOADED = 2,
    REPLAY_CRASHED = 3,
    REPLAY_UNLOADED = 4,
    REPLAY_COMMAND = 5,
};

// One recorded event to happen again.
struct replay_event {
    int kind = 0;
    int acf = 0;                                // unloaded: the aircraft's index
    std::string text;                           // livery_loaded: the livery path (may be empty)
    const replay_identity *identity = nullptr;  // plane_loaded: null when the recording has none
    XPLMCommandRef command = nullptr;           // command
};

// A dataref, or one element of an array dataref, that the recording holds: the built-in
// aircraft must leave it alone. index -1 stands for the whole dataref.
struct replay_pin {
    XPLMDataRef ref;
    int index;
};

enum replay_status {
    REPLAY_RUNNING = 0,
    REPLAY_ENDED = 1,      // the last recorded line was played on this frame (once)
    REPLAY_STARTED_OVER = 2, // --loop: the flight began again on this frame
};

// Reads and checks the recording. On failure *error names the line and what is wrong with it.
bool replay_load(const std::string &path, std::string *error);

// Gives every recorded name its dataref and every recorded command its command: the stand-in's
// own where it has one (keeping its type), otherwise one made here (numbers: float and double;
// elements: a float array; text: byte data). Call after the stand-in registered its own and
// before the plug-in starts. Fails when a value cannot go into the stand-in's dataref of that
// name (text into a number, an element of a dataref that is no array), naming the line.
bool replay_register(std::vector<replay_pin> *pins, std::string *error);

// Starts the replay's clock at now_s: puts every recorded dataref at its first value and hands
// back the events that start the flight. speed scales the recording's time; loop starts the
// flight over after its last line.
void replay_start(double now_s, double speed, bool loop, std::vector<replay_event> *events);

// One frame at now_s: sets the values that are due and hands back the events that are due.
replay_status replay_frame(double now_s, std::vector<replay_event> *events);

// One line for the log: what the recording holds and how long it lasts.
std::string replay_summary();
