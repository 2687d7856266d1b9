// LeakSanitizer suppressions of the database tests: unixODBC's installer
// library keeps the configuration files it parsed for the life of the
// process. Only its own allocations are suppressed, by library name; the
// test binary links that library, so that it stays loaded (and nameable)
// when a driver that opened it for itself is unloaded.
extern "C" const char* __lsan_default_suppressions() { return "leak:libodbcinst.so\n"; }
