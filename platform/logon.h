// Logging on as a local account and running the calling thread as it: the
// stand-ins for LogonUser, ImpersonateLoggedOnUser and RevertToSelf.
//
// An account is looked up with getpwnam_r and its password checked by PAM
// (service "fennor"; PAM itself falls back to "other" when there is no such
// service file). The token is the account's user, group and supplementary
// groups. Impersonation changes only the calling thread's effective user,
// group and groups, with raw system calls (the C library's wrappers change
// every thread of the process); its real and saved ids stay, so the thread
// can go back. Changing them needs the capabilities CAP_SETUID and
// CAP_SETGID: without them the calls fail with ERROR_PRIVILEGE_NOT_HELD.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// What a logon gives: the account's ids.
struct LogonToken {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

// Checks the account's password and fills token. Only local accounts
// exist: the domain must be empty, "." or this host's name (without regard
// to case). False with the last error ERROR_PRIVILEGE_NOT_HELD (1314) when
// the calling thread cannot change its identity, ERROR_LOGON_FAILURE (1326)
// for a foreign domain, an unknown account or a refused password.
bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               LogonToken* token);

// Makes the calling thread run as the token's account (after going back to
// its own identity when it impersonates another). False with the last error
// 1314 when it may not; the thread then keeps its own identity.
bool ImpersonateLoggedOnUser(const LogonToken& token);

// Gives the calling thread its own identity back; true also when it
// impersonates nobody.
bool RevertToSelf();

// The account the calling thread reaches files as: its file-system user
// and group, which follow its effective ones.
struct FileIdentity {
  uid_t user = 0;
  gid_t group = 0;
};
FileIdentity CurrentFileIdentity();

// For its lifetime, the calling thread reaches files as identity, and as
// before afterwards. What a handle opened before an impersonation reached
// stays reachable this way, as a Windows handle keeps the access it was
// opened with. A thread that impersonates may take back its own identity
// (its real user); any other needs CAP_SETUID and CAP_SETGID, and without
// them the thread stays as it was.
class ScopedFileIdentity {
 public:
  explicit ScopedFileIdentity(const FileIdentity& identity);
  ~ScopedFileIdentity();
  ScopedFileIdentity(const ScopedFileIdentity&) = delete;
  ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

 private:
  const FileIdentity previous_;
};

// The directory PAM reads its service files from (empty: the system's).
// For tests, which describe the services they need in a private directory.
void SetPamConfigDirectoryForTest(const std::string& directory);

}  // namespace platform
