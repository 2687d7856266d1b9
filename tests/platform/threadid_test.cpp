// The calling thread's id: the system's, kept per thread, and asked anew in
// a child process after fork.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/sysinfo.h"

namespace {

long SystemThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

TEST(ThreadIdTest, EachThreadHasItsOwnAndAForkedChildItsNewOne) {
  const long mine = platform::CurrentThreadId();
  EXPECT_EQ(mine, SystemThreadId());
  EXPECT_EQ(platform::CurrentThreadId(), mine);
  long other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's only thread has the child's process id as its id.
    ::_exit(platform::CurrentThreadId() == static_cast<long>(::getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's thread id";
  EXPECT_EQ(platform::CurrentThreadId(), mine);
}

}  // namespace
