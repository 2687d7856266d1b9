// The clipboard built-ins over the in-process store: the header of HTML
// clipboard text (its offsets checked against a Python reading of the same
// bytes), markers kept or added, raw text in the HTML format, replacing or
// keeping the other formats, format names without regard to case, numbers
// as formats, and a put too large for a value, after which the store is
// free for the next caller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "platform/clipboard.h"
#include "tests/command_output.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_value_limit.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::FuncTest;

// The offsets a header holds: StartHTML, EndHTML, StartFragment,
// EndFragment, StartSelection and EndSelection.
std::vector<long> HeaderOffsets(const std::string& text) {
  static const std::regex kHeader(
      "Version:0\\.9\r\nStartHTML:([0-9]{8})\r\nEndHTML:([0-9]{8})\r\nStartFragment:([0-9]{8})\r\n"
      "EndFragment:([0-9]{8})\r\nStartSelection:([0-9]{8})\r\nEndSelection:([0-9]{8})\r\n");
  std::smatch parts;
  if (!std::regex_search(text, parts, kHeader) || parts.position(0) != 0) return {};
  std::vector<long> offsets;
  for (size_t i = 1; i < parts.size(); ++i) offsets.push_back(std::stol(parts[i].str()));
  return offsets;
}

// The offsets the Python reading of text gives: StartHTML, EndHTML,
// StartFragment, EndFragment.
std::vector<long> PythonOffsets(const std::string& text) {
  testing_support::TempDir dir("fennor_clipboard_");
  const std::string file = dir / "clip.bin";
  testing_support::WriteFile(file, text);
  const std::string command = "/usr/bin/python3 " + testing_support::ShellWord(FENNOR_SOURCE_DIR "/tests/funcs/html_clipboard_offsets.py") +
                              " < " + testing_support::ShellWord(file);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<long> offsets(4);
  if (!pipe || std::fscanf(pipe.get(), "%ld %ld %ld %ld", &offsets[0], &offsets[1], &offsets[2], &offsets[3]) != 4) {
    return {};
  }
  return offsets;
}

class ClipboardTest : public FuncTest {
 protected:
  refptr<ZenItem> Get(const refptr<ZenItem>& format) { return Call("clipboard_get", format); }
  std::string GetText(const refptr<ZenItem>& format) { return Get(format)->GetCStr().c_str(); }
  static refptr<ZenItem> Text(const std::string& text) { return ZenItem::String(GStr(text.data(), text.size())); }
};

TEST_F(ClipboardTest, HtmlTextHasAHeaderOfByteOffsets) {
  struct Case {
    const char* html;
    // The offsets after the 145 bytes of header: of the body's end, the
    // fragment's start and its end.
    long body, start, end;
  } cases[] = {
      // A plain fragment gets both markers: it starts at 145 + 20.
      {"<b>bold</b>", 11 + 20 + 18, 20, 20 + 11},
      // A letter of the page's UTF-8 counts as its two bytes.
      {"caf\xc3\xa9", 5 + 20 + 18, 20, 20 + 5},
      // Markers already there are used, not added.
      {"<html><body><!--StartFragment-->x<!--EndFragment--></body></html>", 65, 32, 33},
      // Only the missing marker is added.
      {"<!--StartFragment-->y", 21 + 18, 20, 21},
      {"z<!--EndFragment-->", 20 + 19, 20, 21},
  };
  for (const Case& c : cases) {
    Call("clipboard_puthtml", ZenItem::String(c.html));
    const std::string text = GetText(ZenItem::String("html format"));
    const std::vector<long> offsets = HeaderOffsets(text);
    ASSERT_EQ(offsets.size(), 6u) << text;
    EXPECT_EQ(offsets, (std::vector<long>{145, 145 + c.body, 145 + c.start, 145 + c.end, 145 + c.start, 145 + c.end}))
        << c.html;
    EXPECT_EQ(text.size(), static_cast<size_t>(145 + c.body)) << c.html;
    EXPECT_EQ(PythonOffsets(text), (std::vector<long>{offsets[0], offsets[1], offsets[2], offsets[3]})) << c.html;
  }
  // Markers already there leave the body as it was.
  Call("clipboard_puthtml", ZenItem::String(cases[2].html));
  EXPECT_EQ(GetText(ZenItem::String("HTML Format")).substr(145), cases[2].html);
}

TEST_F(ClipboardTest, FormatsAreReplacedKeptAndNamedWithoutCase) {
  Call("clipboard_put", {ZenItem::String("first")});
  Call("clipboard_put", {ZenItem::String("other"), ZenItem::String("Fennor Notes"), ZenItem::Bool(true)});
  Call("clipboard_put", {ZenItem::String("second"), ZenItem::Number(1), ZenItem::Bool(true)});
  EXPECT_EQ(GetText(ZenItem::Number(1)), "second");
  EXPECT_EQ(Call("clipboard_get", std::vector<refptr<ZenItem>>{})->GetCStr(), GStr("second"));
  EXPECT_EQ(GetText(ZenItem::String("FENNOR NOTES")), "other");
  // Raw text in the HTML format gets no header.
  Call("clipboard_put", {ZenItem::String("<i>raw</i>"), ZenItem::String("HTML Format"), ZenItem::Bool(true)});
  EXPECT_EQ(GetText(ZenItem::String("HTML Format")), "<i>raw</i>");
  // A number names a format; without keep every other format goes.
  Call("clipboard_put", {Text(std::string("up to\0the zero", 14)), ZenItem::Number(7)});
  EXPECT_EQ(GetText(ZenItem::Number(7)), "up to");
  EXPECT_EQ(Get(ZenItem::Number(1))->Type(), ZEN_UNDEF);
  EXPECT_EQ(Get(ZenItem::String("fennor notes"))->Type(), ZEN_UNDEF);
  // clipboard_puthtml empties the clipboard too.
  Call("clipboard_puthtml", ZenItem::String("h"));
  EXPECT_EQ(Get(ZenItem::Number(7))->Type(), ZEN_UNDEF);
}

TEST_F(ClipboardTest, GettingAnUnknownNameRegistersIt) {
  const uint32_t before = platform::RegisterClipboardFormat("clipboard test probe");
  EXPECT_EQ(Get(ZenItem::String("never put before"))->Type(), ZEN_UNDEF);
  EXPECT_EQ(platform::RegisterClipboardFormat("NEVER PUT BEFORE"), before + 1);
}

// A text past the value limit (lowered to 1 MiB) fails with W037 and
// leaves the clipboard's lock free.
TEST_F(ClipboardTest, APutTooLargeForAValueLeavesTheClipboardFree) {
  const testing_support::ScopedValueLimit limit;
  const refptr<ZenItem> large = Text(std::string(300u << 12, 'x'));
  ZenItem args(ZenItemData::NewList());
  args.ListAdd(*large, GStr(), true);
  ZenItem result;
  try {
    host_.ZenFuncPtr()->Call("clipboard_put", result, args);
    ADD_FAILURE() << "no error";
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    EXPECT_EQ(failure->GetMessage()->GetCode(), GStr("W037"));
  }
  // Another thread opens the store and takes the lock at once.
  std::future<bool> other = std::async(std::launch::async, [] {
    const bool opened = platform::OpenClipboard();
    if (opened) platform::CloseClipboard();
    return opened;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  Call("clipboard_put", ZenItem::String("after"));
  EXPECT_EQ(GetText(ZenItem::Number(1)), "after");
}

}  // namespace
