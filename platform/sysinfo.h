// Facts about the machine and the process: host name, heap usage and the
// accounts the process and its threads run as.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// The calling thread's system thread id (kept per thread; a child process
// after fork asks anew).
long CurrentThreadId();

// The process id.
int ProcessId();

// The operating system's name: PRETTY_NAME of the os-release file
// (/etc/os-release), without its quotes; empty when there is none.
std::string OperatingSystemName();
// The os-release file read by OperatingSystemName (empty: the system's).
void SetOsReleasePathForTest(const std::string& path);

// Whether the machine's native processor architecture is x86-64.
bool NativeArchitectureIsX64();

// The machine's host name without its domain (gethostname up to the first
// "."); empty when the system gives none.
std::string HostName();

// The DNS domain of the host name (what gethostname gives after the first
// "."), empty when it has none.
std::string HostDomain();

// Bytes of the process heap in allocated blocks (mallinfo2: the arena's
// blocks in use and the separately mapped ones; under a sanitizer, its
// allocator's count).
size_t HeapBytesInUse();

// The effective user of the process (its main thread).
uid_t ProcessUser();

// The effective user of the calling thread (the account it impersonates,
// when it does).
uid_t EffectiveUser();

// The effective user of the calling thread when it impersonates another
// account (its effective user differs from the process's): true and the
// user. False with the last error 1008 (no token) when it does not.
bool ThreadUser(uid_t* user);

// The name and domain (the host name: accounts are local) of a user: true,
// or false with the last error 1332 when the user has no name.
bool LookupAccount(uid_t user, std::string* domain, std::string* name);

}  // namespace platform
