// Named events over abstract sockets: one holder per name, signals from
// this user's processes only, and the name freed with its holder.
#include "platform/namedevent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/scoped_env.h"

namespace {

// Whether the event's descriptor becomes readable within 2 s.
bool Readable(const platform::NamedEvent& event) {
  pollfd ready{event.fd(), POLLIN, 0};
  return ::poll(&ready, 1, 2000) == 1;
}

class NamedEventTest : public ::testing::Test {
 protected:
  // Names of this process only, whatever else runs on the machine.
  testing_support::ScopedEnv scope_{"FENNOR_EVENT_SCOPE", "test" + std::to_string(::getpid()) + "_"};
};

TEST_F(NamedEventTest, OneHolderPerNameUntilItGoes) {
  std::unique_ptr<platform::NamedEvent> first = platform::NamedEvent::Create("morvance_shop");
  ASSERT_TRUE(first);
  EXPECT_FALSE(platform::NamedEvent::Create("morvance_shop"));
  EXPECT_EQ(platform::ERROR_ALREADY_EXISTS, platform::GetLastError());
  EXPECT_TRUE(platform::NamedEvent::Create("morvance_other")) << "another name is free";
  EXPECT_FALSE(first->Check()) << "not signalled yet";

  ASSERT_TRUE(platform::SignalNamedEvent("morvance_shop"));
  ASSERT_TRUE(platform::SignalNamedEvent("morvance_shop"));
  ASSERT_TRUE(Readable(*first));
  EXPECT_EQ(0, first->LastSignaller());
  EXPECT_TRUE(first->Check());
  EXPECT_FALSE(first->Check()) << "auto-reset: both signals were taken at once";
  EXPECT_EQ(::getpid(), first->LastSignaller()) << "the signalling process";
  EXPECT_TRUE(platform::ProcessIsAlive(first->LastSignaller()));
  EXPECT_FALSE(platform::ProcessIsAlive(0));

  first.reset();
  EXPECT_FALSE(platform::SignalNamedEvent("morvance_shop"));
  EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::GetLastError());
  EXPECT_TRUE(platform::NamedEvent::Create("morvance_shop")) << "the name is free again";
}

TEST_F(NamedEventTest, NamesThatCannotBeAddressed) {
  EXPECT_FALSE(platform::NamedEvent::Create(std::string(200, 'x')));
  EXPECT_EQ(platform::ERROR_FILENAME_EXCED_RANGE, platform::GetLastError());
  EXPECT_FALSE(platform::SignalNamedEvent(std::string(200, 'x')));
  EXPECT_EQ(platform::ERROR_FILENAME_EXCED_RANGE, platform::GetLastError());
}

// A process of another user reaches the socket (the abstract namespace has
// no permissions) but its signal is not taken.
TEST_F(NamedEventTest, AnotherUsersSignalIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::Create("morvance_shop");
  ASSERT_TRUE(event);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Raw calls: the child has one thread, and sanitizer hooks stay out.
    const bool changed = ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                         ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
    ::_exit(changed && platform::SignalNamedEvent("morvance_shop") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user connected";
  ASSERT_TRUE(Readable(*event));
  EXPECT_FALSE(event->Check());
  EXPECT_EQ(0, event->LastSignaller()) << "a refused signal names nobody";
  EXPECT_FALSE(platform::ProcessIsAlive(child)) << "ended and reaped";
  ASSERT_TRUE(platform::SignalNamedEvent("morvance_shop"));
  ASSERT_TRUE(Readable(*event));
  EXPECT_TRUE(event->Check()) << "this user's signal";
}

}  // namespace
