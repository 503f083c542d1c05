// Start-up and liveness reports to the service manager (systemd's notify protocol): the agent
// says once that it is ready, and, when the unit asks for a watchdog, keeps saying that its I/O
// core still runs. Outside systemd (no NOTIFY_SOCKET, no WATCHDOG_USEC) every call is a no-op.
#pragma once

#include <functional>
#include <string>

// Sends "READY=1" the first time it is called with a notify socket in the environment; later
// calls send nothing.
void NotifyReady();

// Sends "STATUS=<text>" (what `systemctl status` shows under the unit) when there is a notify
// socket; an empty text clears it.
void NotifyStatus(const std::string& text);

// When the manager asked for a watchdog (WATCHDOG_USEC), hands a keep-alive task to
// post_on_io_core every half period; each task, when the core runs it, sends "WATCHDOG=1". A
// core that stops running its tasks therefore stops the keep-alives and the manager restarts
// the agent. At most one keep-alive waits in the core at a time. Calling it again replaces the
// poster (the role decision may move the core) without starting a second timer.
void StartWatchdog(std::function<void(std::function<void()>)> post_on_io_core);

// Stops the timer and waits for it (bounded by one period); for tests and an orderly exit.
// Keep-alives already handed to the core may still run afterwards.
void StopWatchdog();
