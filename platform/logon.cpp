// Logon and per-thread impersonation over getpwnam_r, PAM and the raw
// identity system calls.
#include "platform/logon.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Checks a local account's password and switches single threads between their own identity and the
// account's. LogonUser looks the account up, has PAM judge the password and hands out a
// LogonToken. ImpersonateLoggedOnUser puts the token's ids in force after saving the thread's own
// in t_own_identity, from which RevertToSelf restores them, so both must run on the same thread.
// ScopedFileIdentity is narrower: it moves only the file-system ids and leaves t_own_identity
// alone.
constexpr const char kPamService[] = "fennor";

std::mutex g_pam_directory_lock;
std::string g_pam_directory;

// Hands out a copy made under the lock, so a logon in progress keeps its directory when another
// thread sets a new one.
std::string PamDirectory() {
  std::lock_guard<std::mutex> hold(g_pam_directory_lock);
  return g_pam_directory;
}

// The identity a thread had before it first impersonated an account.
struct OwnIdentity {
  uid_t user;
  gid_t group;
  std::vector<gid_t> groups;
};
// Empty while the thread runs as itself. RevertToSelf clears it only after every id is back, so a
// revert that failed can be tried again.
thread_local std::optional<OwnIdentity> t_own_identity;

// Whether the calling thread holds the capabilities that change its ids.
bool CanChangeIdentity() {
  // Pid 0 means the calling thread. Version 3 splits the capability sets over two 32-bit words,
  // hence the array of two; CAP_SETGID (6) and CAP_SETUID (7) lie in the first, giving the mask
  // 0xC0.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t needed = (1u << CAP_SETUID) | (1u << CAP_SETGID);
  return (data[0].effective & needed) == needed;
}

// The raw calls change only the calling thread.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
bool SetThreadEffectiveUser(uid_t user) {
  // An id of -1 leaves that field as it is, so the real and saved users stay available for the way
  // back.
  return ::syscall(SYS_setresuid, static_cast<uid_t>(-1), user, static_cast<uid_t>(-1)) == 0;
}
bool SetThreadEffectiveGroup(gid_t group) {
  return ::syscall(SYS_setresgid, static_cast<gid_t>(-1), group, static_cast<gid_t>(-1)) == 0;
}

bool ThreadIdentity(OwnIdentity* identity) {
  uid_t real_user = 0;
  uid_t saved_user = 0;
  gid_t real_group = 0;
  gid_t saved_group = 0;
  if (::syscall(SYS_getresuid, &real_user, &identity->user, &saved_user) != 0) return false;
  if (::syscall(SYS_getresgid, &real_group, &identity->group, &saved_group) != 0) return false;
  // A size of 0 only asks for the number of groups; the second call fetches them, and the list is
  // then cut to what was really read.
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  identity->groups.resize(static_cast<size_t>(count));
  const long read = ::syscall(SYS_getgroups, count, identity->groups.data());
  if (read < 0) return false;
  identity->groups.resize(static_cast<size_t>(read));
  return true;
}

// Sets the last error from errno, EPERM as the missing privilege.
bool FailWithErrno() {
  SetLastError(errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ErrnoToWin32(errno));
  return false;
}

bool FailLogon() {
  SetLastError(ERROR_LOGON_FAILURE);
  return false;
}

// Answers PAM's prompts: the password for every hidden or echoed prompt,
// nothing for its messages.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  const std::string& password = *static_cast<const std::string*>(data);
  // PAM releases the array and its strings with free, hence calloc and strdup. The zeroed entries
  // also leave a null answer for messages, which the clean-up below can pass to free.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    answers[i].resp = ::strdup(password.c_str());
    if (!answers[i].resp) {
      for (int j = 0; j < i; ++j) std::free(answers[j].resp);
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

bool PamAccepts(const std::string& user, const std::string& password) {
  const std::string directory = PamDirectory();
  const pam_conv conversation{Converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  int result = ::pam_start_confdir(kPamService, user.c_str(), &conversation,
                                   directory.empty() ? nullptr : directory.c_str(), &handle);
  if (result != PAM_SUCCESS) return false;
  result = ::pam_authenticate(handle, PAM_SILENT);
  // A correct password is not enough: the account check can still refuse, for instance, an expired
  // account.
  if (result == PAM_SUCCESS) result = ::pam_acct_mgmt(handle, PAM_SILENT);
  ::pam_end(handle, result);
  return result == PAM_SUCCESS;
}

bool FindAccount(const std::string& user, LogonToken* token) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the buffer then starts at 16384 bytes and
  // doubles on each ERANGE, to 32768 and so on.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int result;
  while ((result = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result != 0 || !found) return false;
  token->user = found->pw_uid;
  token->group = found->pw_gid;
  int count = 16;
  token->groups.resize(static_cast<size_t>(count));
  // When the list is too small, getgrouplist fails and sets count to the number needed: an account
  // in 20 groups fails with 16, then succeeds with 20. On success count is the number stored, so
  // the last resize drops unused entries.
  while (::getgrouplist(found->pw_name, found->pw_gid, token->groups.data(), &count) < 0) {
    token->groups.resize(static_cast<size_t>(count));
  }
  token->groups.resize(static_cast<size_t>(count));
  return true;
}

}  // namespace

bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               LogonToken* token) {
  // Tested before the account and password, so a thread without the capabilities gets
  // ERROR_PRIVILEGE_NOT_HELD even for a wrong password.
  if (!CanChangeIdentity()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  if (!domain.empty() && domain != "." && !charclass::EqualsNoCase(domain, HostName())) return FailLogon();
  // Filled apart from *token, which therefore stays unchanged when the logon fails.
  LogonToken found;
  if (user.empty() || !FindAccount(user, &found)) return FailLogon();
  if (!PamAccepts(user, password)) return FailLogon();
  *token = std::move(found);
  return true;
}

bool ImpersonateLoggedOnUser(const LogonToken& token) {
  // Going back first makes the ids read below the thread's own; otherwise those of an account
  // impersonated earlier would be saved as its own.
  if (!RevertToSelf()) return false;
  OwnIdentity own;
  if (!ThreadIdentity(&own)) return FailWithErrno();
  // Groups first: once the effective user is not root, the thread loses the
  // capabilities that change them.
  if (!SetThreadGroups(token.groups) || !SetThreadEffectiveGroup(token.group)) {
    // The restoring calls may overwrite errno, so the first failure is kept for the last error.
    const int error = errno;
    SetThreadGroups(own.groups);
    SetThreadEffectiveGroup(own.group);
    errno = error;
    return FailWithErrno();
  }
  // Must be stored before the user changes: if that fails, RevertToSelf needs it to undo the
  // groups already set.
  t_own_identity = std::move(own);
  if (!SetThreadEffectiveUser(token.user)) {
    const int error = errno;
    RevertToSelf();
    errno = error;
    return FailWithErrno();
  }
  return true;
}

bool RevertToSelf() {
  if (!t_own_identity) return true;
  // The user first: back as root the thread may set its groups again.
  if (!SetThreadEffectiveUser(t_own_identity->user) || !SetThreadGroups(t_own_identity->groups) ||
      !SetThreadEffectiveGroup(t_own_identity->group)) {
    return FailWithErrno();
  }
  t_own_identity.reset();
  return true;
}

// Both calls return the previous id whether or not they change it, so a refused change serves as a
// query.
FileIdentity CurrentFileIdentity() {
  // An id the kernel refuses changes nothing; the answer is the one in force.
  return {static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))),
          static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)))};
}

// The initialiser reads the ids in force before the body replaces them. Impersonating or reverting
// during the object's lifetime also moves the file-system ids, and the destructor would then put
// the older ones back over them.
ScopedFileIdentity::ScopedFileIdentity(const FileIdentity& identity) : previous_(CurrentFileIdentity()) {
  ::syscall(SYS_setfsgid, identity.group);
  ::syscall(SYS_setfsuid, identity.user);
}

ScopedFileIdentity::~ScopedFileIdentity() {
  ::syscall(SYS_setfsuid, previous_.user);
  ::syscall(SYS_setfsgid, previous_.group);
}

void SetPamConfigDirectoryForTest(const std::string& directory) {
  std::lock_guard<std::mutex> hold(g_pam_directory_lock);
  g_pam_directory = directory;
}

}  // namespace platform
