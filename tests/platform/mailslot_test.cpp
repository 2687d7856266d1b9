// The mailslot over a FIFO: no reader means it cannot be opened, a reader
// that goes away is an error of the write and never a signal, and a message
// goes in one piece.
#include "platform/mailslot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/winerror.h"
#include "tests/temp_dir.h"

namespace {

class MailslotTest : public ::testing::Test {
 protected:
  MailslotTest() : path_(dir_.path() + "/slot") { EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0); }

  testing_support::TempDir dir_;
  std::string path_;
};

TEST_F(MailslotTest, WithoutAReaderItCannotBeOpened) {
  platform::UniqueFd slot(-1);
  EXPECT_EQ(platform::OpenMailslotForWriting(path_, &slot), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::OpenMailslotForWriting(dir_.path() + "/none", &slot), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(slot.get(), -1);
}

TEST_F(MailslotTest, AReaderThatWentAwayIsABrokenPipeNotASignal) {
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::UniqueFd slot(-1);
  ASSERT_EQ(platform::OpenMailslotForWriting(path_, &slot), 0u);
  ASSERT_EQ(platform::WriteMailslotMessage(slot.get(), "one", 4), 0u);
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 4);
  EXPECT_STREQ(got, "one");
  ::close(reader);
  // SIGPIPE's default action would end this process here.
  EXPECT_EQ(platform::WriteMailslotMessage(slot.get(), "two", 4), platform::ERROR_BROKEN_PIPE);
  EXPECT_EQ(platform::WriteMailslotMessage(slot.get(), "three", 6), platform::ERROR_BROKEN_PIPE);
}

TEST_F(MailslotTest, AMessageTooLongForOneWriteIsRefusedWhole) {
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::UniqueFd slot(-1);
  ASSERT_EQ(platform::OpenMailslotForWriting(path_, &slot), 0u);
  const std::string big(platform::MaxMailslotMessage() + 1, 'x');
  EXPECT_EQ(platform::WriteMailslotMessage(slot.get(), big.data(), big.size()), platform::ERROR_INVALID_PARAMETER);
  char got[8];
  EXPECT_EQ(::read(reader, got, sizeof got), -1) << "nothing was written";
  ::close(reader);
}

}  // namespace
