// The two raising functions behind every internal check and every failed
// system call of the engine. Both throw a logged GFatalExc by pointer.
#pragma once

class GStr;

// Throws W001 "Assert failed" with the expression and the location "file:line".
[[noreturn]] void ThrowAssertFailure(const char* expression, const char* source_file, int line);

// Reads the calling thread's last system error first, then throws W017 naming
// the failed call, its result code ("0x%X") and the error's text.
[[noreturn]] void ThrowWinFuncError(const char* function_name, const char* source_file, int line);

// Throws W002 "Mutex timeout" for a timed lock wait that failed at the
// location "file:line"; the thread stacks are left out.
[[noreturn]] void ThrowLockTimeout(const char* source_file, int line);

// Throws W002 for an engine lock wait: through the registered engine, which
// adds its threads' stacks; without one as ThrowLockTimeout.
[[noreturn]] void ThrowEngineLockTimeout(const char* source_file, int line);

// The end of a failed self-check of an object: hands the report to the
// engine as an unrecoverable error (marking it failed) and throws W012 with
// the location and the dumps of the object's fields and of their backup
// ("(identical)" when only the contents differ).
[[noreturn]] void ThrowMemoryCorruption(const GStr& report, const GStr& location, const GStr& memdump,
                                        const GStr& membackup);

// What a checked wrapper of a library call does with an argument the library
// would refuse: it reports the failed expression, the function, the source
// file and line to the installed handler (the engine's raises W030; null
// texts stand for unknown ones). Without a handler, or when the handler
// returns, the wrapper returns its error result.
using InvalidParameterHook = void (*)(const char* expression, const char* function, const char* source_file,
                                      unsigned line);
// Installs hook (null: none) and returns the previous one.
InvalidParameterHook SetInvalidParameterHook(InvalidParameterHook hook);
void ReportInvalidParameter(const char* expression, const char* function, const char* source_file, unsigned line);

// Logs a failed check that cannot be thrown (a destructor running while
// another exception unwinds).
void ReportAssertFailure(const char* expression, const char* source_file, int line);

// Checks an internal condition; the location is the system's own fixed text.
#define GASSERT_AT(cond, file, line) \
  do {                               \
    if (!(cond)) ThrowAssertFailure(#cond, file, line); \
  } while (0)
