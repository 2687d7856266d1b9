// Processor faults (invalid memory access, bus error, arithmetic fault,
// illegal instruction, stack overflow) cannot be recovered from here: a
// handler reports them under their Windows exception code and ends the
// process, which the service manager then restarts. The handler runs on an
// alternate stack of the faulting thread (so a stack overflow is reported
// too) and uses async-signal-safe calls only: it appends two lines to the
// prepared log file and to standard error and aborts.
//
// The lines: "[<local time> {<thread id>}] Microsoft Exception 0x%08X", then
// the heading given at installation with the code, the faulting
// instruction's address and, for an access violation, the parameters
// (1 for a write, else 0, and the address accessed).
#pragma once

namespace platform {

// Installs the handlers of the process once; later calls change nothing.
// The heading names the report line ("Fatal W021: ..."); the local time's
// offset from UTC is taken now.
void InstallFaultHandlers(const char* heading);

// The file the report is appended to (empty: standard error only). Longer
// names than the handler's buffer are ignored.
void SetFaultLogPath(const char* path);

// Gives the calling thread its alternate signal stack, once; it is
// withdrawn and freed when the thread ends.
void EnsureFaultStack();

// The exception code of a fault signal (an access to the stack's guard
// region is a stack overflow); 0 for other signals.
unsigned FaultCode(int signal, bool stack_overflow);

}  // namespace platform
