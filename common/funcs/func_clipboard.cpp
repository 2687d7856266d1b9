// The built-ins that read and write the process's clipboard: text in any
// format, and HTML in the registered "HTML Format" with its header of byte
// offsets.
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/gstr.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/clipboard.h"

namespace {

// The registered format of HTML clipboard text.
constexpr char kHtmlClipboardFormat[] = "HTML Format";
// The markers around the fragment of HTML clipboard text.
constexpr std::string_view kStartFragmentMarker = "<!--StartFragment-->";
constexpr std::string_view kEndFragmentMarker = "<!--EndFragment-->";
// The header of HTML clipboard text: 145 bytes while every offset has
// eight digits.
constexpr char kHtmlClipboardHeader[] =
    "Version:0.9\r\nStartHTML:%08d\r\nEndHTML:%08d\r\nStartFragment:%08d\r\nEndFragment:%08d\r\n"
    "StartSelection:%08d\r\nEndSelection:%08d\r\n";
// The spare bytes after the terminating zero of the block each put makes.
constexpr size_t kPutSpareBytes = 3;
constexpr size_t kPutHtmlSpareBytes = 4;

// The engine's lock around every clipboard access: two requests never
// interleave their open, use and close.
std::mutex& ClipboardLock() {
  static std::mutex lock;
  return lock;
}

// One clipboard access: the engine's lock and the opened store, both let
// go when the access ends, however it ends.
class ClipboardAccess {
 public:
  ClipboardAccess() : hold_(ClipboardLock()), open_(platform::OpenClipboard()) {}
  ~ClipboardAccess() {
    if (open_) platform::CloseClipboard();
  }
  ClipboardAccess(const ClipboardAccess&) = delete;
  ClipboardAccess& operator=(const ClipboardAccess&) = delete;

  bool IsOpen() const { return open_; }

 private:
  std::lock_guard<std::mutex> hold_;
  bool open_;
};

// The format argument i: a name is registered (or found), a number taken
// as the id; plain text without the argument.
uint32_t ClipboardFormatOf(const ZenItem& args, int i) {
  if (args.GetCountOrNone() <= i) return platform::CF_TEXT;
  const ZenItem& format = FuncArg(args, i);
  if (format.Type() == ZEN_STRING) return platform::RegisterClipboardFormat(format.GetCStr().view());
  return static_cast<uint32_t>(FuncArgInt(args, i));
}

// Puts text, up to its first zero byte, in the format of the open store;
// the block holds the text, its zero and spare bytes.
void PutClipboardText(uint32_t format, std::string_view text, size_t spare) {
  text = text.substr(0, text.find('\0'));
  CheckValueBytes(static_cast<double>(text.size() + 1 + spare));
  platform::SetClipboardData(format, std::string(text));
}

bool FuncClipboardGet(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const ClipboardAccess access;
  if (!access.IsOpen()) return true;
  std::string data;
  if (!platform::GetClipboardData(ClipboardFormatOf(args, 0), &data)) return true;
  result.SetString(data.c_str());
  return true;
}

// Unless keep is true the store is emptied first; with keep only the
// format's own data is replaced.
bool FuncClipboardPut(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const GStr text = FuncArgText(args, 0);
  const bool keep = args.GetCountOrNone() > 2 && FuncArgBool(args, 2);
  const ClipboardAccess access;
  if (!access.IsOpen()) return true;
  const uint32_t format = ClipboardFormatOf(args, 1);
  if (!keep) platform::EmptyClipboard();
  PutClipboardText(format, text.view(), kPutSpareBytes);
  return true;
}

// The HTML clipboard text of a UTF-8 body: the body gets the fragment
// markers it lacks, and the header gives the byte offsets of the body, of
// the first byte after the start marker and of the end marker. A body past
// eight digits of offsets makes the header longer, and the offsets count
// that too.
std::string HtmlClipboardText(std::string body) {
  if (body.find(kStartFragmentMarker) == std::string::npos) body.insert(0, kStartFragmentMarker);
  if (body.find(kEndFragmentMarker) == std::string::npos) body.append(kEndFragmentMarker);
  const size_t start = body.find(kStartFragmentMarker) + kStartFragmentMarker.size();
  const size_t end = body.find(kEndFragmentMarker);
  GStr header;
  size_t header_size = 0;
  do {
    header_size = header.GetLength();
    const auto at = [&](size_t offset) { return static_cast<int>(header_size + offset); };
    header = GStr::Printf(kHtmlClipboardHeader, at(0), at(body.size()), at(start), at(end), at(start), at(end));
  } while (header.GetLength() != header_size);
  return std::string(header.view()) + body;
}

bool FuncClipboardPutHtml(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const GStr utf8 = ToUtf8(FuncArgText(args, 0));
  const std::string text = HtmlClipboardText(std::string(utf8.view()));
  const ClipboardAccess access;
  if (!access.IsOpen()) return true;
  const uint32_t format = platform::RegisterClipboardFormat(kHtmlClipboardFormat);
  platform::EmptyClipboard();
  PutClipboardText(format, text, kPutHtmlSpareBytes);
  return true;
}

}  // namespace

const FuncTableRow kClipboardFunctions[] = {
    {"clipboard_get", FuncClipboardGet, 0, {}},
    {"clipboard_get", FuncClipboardGet, 1, {ZEN_NUMBER}},
    {"clipboard_get", FuncClipboardGet, 1, {ZEN_STRING}},
    {"clipboard_put", FuncClipboardPut, 1, {ZEN_STRING}},
    {"clipboard_put", FuncClipboardPut, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"clipboard_put", FuncClipboardPut, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_BOOL}},
    {"clipboard_put", FuncClipboardPut, 2, {ZEN_STRING, ZEN_STRING}},
    {"clipboard_put", FuncClipboardPut, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"clipboard_puthtml", FuncClipboardPutHtml, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
