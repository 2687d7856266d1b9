// The service host: the command line, the registration commands, the
// service entry with its status reports and control handler, the console
// handler of interactive mode, and the service routine that prepares the
// process, runs the main loop until the stop event is set and tears
// everything down in a fixed order.
//
// The service routine is the same for a service and for a console run. A
// service runs under systemd: SIGTERM and SIGINT, taken on a thread of
// their own, are its stop and shutdown controls, and its states go to the
// log and to systemd's notification socket. In a console, SIGINT (Ctrl-C),
// SIGHUP (the console closed) and SIGTERM set the stop event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/gstr.h"
#include "platform/svcmgr.h"

// The exit status of a run that the engine's unhealthy report stopped: the
// engine no longer trusts its own state, and a unit's Restart=on-failure
// starts a new process in place of this one.
inline constexpr int kExitUnhealthy = 3;

// The program's command line; returns its exit code: 1 after the usage
// text and for every command that fails (an unknown one included),
// kExitUnhealthy when the engine reported itself unhealthy, else 0.
// Commands (compared without regard to case), each with an optional service
// name (default "Fennor"): install, uninstall, interactive and
// running_as_service.
int service_command(int argc, char** argv);

// Registers the service as a systemd unit started at boot that runs this
// program with "running_as_service <name>", and prints that it did. Raises
// the simple error "Could not open service manager: %s" or "Could not
// register service: %s".
void install_service(const GStr& name);

// Stops the service when it runs (printing "Stopping service", a dot every
// 500 ms and the outcome), then removes it. Prints "Cannot find service
// '%s' to uninstall!" and returns false when it is not registered. Raises
// the simple error "Could not open service manager: %s" or "Could not
// delete service: %s".
bool uninstall_service(const GStr& name);

// The service entry: reports start-pending, runs the service routine and
// reports stopped. Status reports are made from here on. Returns what
// run_service returned.
bool service_main(const GStr& name);

// The control handler: stop and shutdown report stop-pending (wait hint
// 5000 ms, next checkpoint) and set the stop event. Any thread.
void service_ctrl_handler(uint32_t control);

// The engine's report that it is unhealthy (from a page, or from the
// engine itself after each request): the first report of a run logs "The
// engine reported itself unhealthy: <reason>" and stops the service in
// order, as a stop control does, with kExitUnhealthy as its exit status;
// later reports of the run are ignored. Any thread.
void stop_service_unhealthy(const GStr& reason);
// Whether the current run was stopped by such a report.
bool service_stopped_unhealthy();
// The console handler: sets the stop event (when it exists) for every
// console event; returns true (handled). Any thread.
bool console_ctrl_handler(uint32_t event);

// Reports a state with exit code 0 and the wait hint: start-pending accepts
// no controls and takes the next checkpoint; other states accept stop and
// shutdown; running and stopped have checkpoint 0, the other states take
// the next checkpoint. Without service_main (a console run) nothing is
// reported. A refused report logs "Could not set service status: %s".
void set_service_status(uint32_t state, uint32_t wait_hint);

// The last status record (for tests).
platform::ServiceStatus current_service_status();

// The service routine for name (empty: "Fennor"). Logs a configuration or
// engine error as "Got exception: %s" and shuts down; logs "### %s exits
// ###" at the end. True when the stop event ended it, false when an error
// did.
bool run_service(const GStr& name);

// The new-handler's work: frees the 256 KB memory reserve if it is still
// held, logs "Out of memory error when trying to allocate %ld bytes" and
// the memory status, and returns whether it freed the reserve (the
// allocation is then tried again). The C++ new-handler does not learn the
// size asked for and passes 0.
bool out_of_memory_handler(size_t size);

// Takes the memory reserve (when not held) and frees it again.
void reserve_memory();
void free_memory_reserve();
