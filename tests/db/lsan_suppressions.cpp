// LeakSanitizer suppressions of the database tests: unixODBC's installer
// library keeps its parsed configuration files for the life of the process.
// Only its own allocations are suppressed, by library name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libodbcinst.so\n"; }
