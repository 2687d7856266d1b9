// sms::send writing into a FIFO the test reads from: the line with its
// zero byte, the cut of long messages, and what the request is told when
// nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/lib/mail_func_fixture.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::MailFuncTest;

class SmsTest : public MailFuncTest {
 protected:
  SmsTest() {
    settings_.sms_mailslot = dir_.path() + "/outgoing";
    EXPECT_EQ(::mkfifo(settings_.sms_mailslot.c_str(), 0600), 0);
  }
  ~SmsTest() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // Starts reading the mailslot, as the SMS program does.
  void StartReader() { reader_ = ::open(settings_.sms_mailslot.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  // What the reader has received so far.
  std::string Taken() {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(reader_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
  }

  // The result of sms::send with the arguments.
  double Send(const std::vector<refptr<ZenItem>>& args) { return Call("sms::send", args)->AsDouble(); }

  // The code, and the detail text, of each error the request has listed.
  std::vector<std::string> Listed(const char* field) {
    std::vector<std::string> texts;
    for (const refptr<ZenItem>& error : ListedErrors()) texts.push_back(error->GetNamedItem(field)->GetCStr().c_str());
    return texts;
  }

  testing_support::TempDir dir_;
  int reader_ = -1;
};

TEST_F(SmsTest, TheLineGoesIntoTheMailslotWithItsZeroByte) {
  StartReader();
  struct Case {
    std::vector<refptr<ZenItem>> args;
    std::string line;
  };
  const Case cases[] = {
      {{Num(17), Text("+41791234567"), Text("msg")}, "17:+41791234567:15:msg"},
      {{Num(17), Text("+41791234567"), Text("msg"), ZenItem::Number(2.9)}, "17:+41791234567:2:msg"},
      {{ZenItem::Number(-3.7), Text("0791234567"), Text(""), Num(0)}, "-3:0791234567:0:"},
      {{Num(5), Text("a:b"), Text("x:y")}, "5:a:b:15:x:y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.args), 1) << c.line;
    EXPECT_EQ(Taken(), c.line + std::string(1, '\0'));
  }
  EXPECT_TRUE(ListedErrors().empty());
}

TEST_F(SmsTest, ALongMessageIsCutTo160AndTheRequestWarned) {
  StartReader();
  const std::string text(200, 'm');
  EXPECT_EQ(Send({Num(1), Text("123"), Text(text)}), 1);
  EXPECT_EQ(Taken(), "1:123:15:" + std::string(160, 'm') + std::string(1, '\0'));
  ASSERT_EQ(Listed("code"), std::vector<std::string>{"S035"});
  const refptr<ZenItem> attrs = ListedErrors()[0]->GetNamedItem("attrs");
  EXPECT_EQ(attrs->GetNamedItem("length")->AsNumber(), 200);
  EXPECT_EQ(attrs->GetNamedItem("maxlength")->AsNumber(), 160);
}

TEST_F(SmsTest, WithNobodyReadingTheRequestGetsC010AndTheResultIs0) {
  EXPECT_EQ(Send({Num(1), Text("123"), Text("hello")}), 0);
  ASSERT_EQ(Listed("code"), std::vector<std::string>{"C010"});
  EXPECT_EQ(Listed("debug")[0].rfind("Cannot open the mailslot", 0), 0u) << Listed("debug")[0];

  settings_.sms_mailslot = dir_.path() + "/missing";
  EXPECT_EQ(Send({Num(1), Text("123"), Text("hello")}), 0);
  EXPECT_EQ(Listed("code").size(), 2u);
}

TEST_F(SmsTest, ALineOver255CharactersIsRefusedAndNothingIsWritten) {
  StartReader();
  const refptr<GErrMsg> failure = Failure("sms::send", {Num(1), Text(std::string(300, '9')), Text("hello")});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), GStr("W030"));
  EXPECT_EQ(Taken(), "");
  // 255 characters exactly still go.
  const std::string msisdn(255 - std::string("1::15:") .size() - 5, '9');
  EXPECT_EQ(Send({Num(1), Text(msisdn), Text("hello")}), 1);
  EXPECT_EQ(Taken().size(), 256u);
}

}  // namespace
