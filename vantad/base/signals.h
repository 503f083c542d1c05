// The program's signals (the library form installs nothing in its host): SIGHUP, SIGTERM and
// SIGINT are blocked in every thread and taken by the main task, which acts on them outside
// any signal handler. SIGHUP reopens the console log for appending; SIGTERM and SIGINT stop the
// agent in order.
#pragma once

#include <chrono>

namespace vsignals {

// Blocks the three signals in the calling thread, and so in every thread started after it:
// call first thing in main.
void Block();

enum class Taken { kNone, kReopenLog, kStop };
// Waits up to `limit` for one of the signals.
Taken Wait(std::chrono::milliseconds limit, int* signo = nullptr);

// Name of a signal for the log ("SIGTERM").
const char* Name(int signo);

}  // namespace vsignals
