// Fuzzes the reading of the engine's markup as one line of plain text for
// the service log (a page's error text carries what the page was given):
// the line never holds a line break, never grows, has no blank at either
// end, gives back any such text that HtmlEscape wrote, and under UTF-8 is
// well-formed UTF-8 when the markup is, whatever references it holds.
// An input whose first byte is 1 is read a second time repeated to 8 MiB,
// past the fuzzer's input cap: the reading takes time linear in the text,
// so that one that searches the rest of the text at each "&" or "<" runs
// past the fuzzer's timeout (fuzz/run) on a run of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/strutil_escape.h"
#include "fuzz/fuzz_target.h"
#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

constexpr size_t kRepeatedMarkupBytes = 8 * 1024 * 1024;

// The line read from markup, checked as any text's line is.
GStr CheckedPlainLine(std::string_view markup) {
  GStr line = MarkupToPlainLine(markup);
  const std::string_view text = line.view();
  if (text.size() > markup.size() || text.find_first_of("\r\n") != std::string_view::npos) std::abort();
  if (!text.empty() && (charclass::IsBlank(text.front()) || charclass::IsBlank(text.back()))) std::abort();
  return line;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  const GStr line = CheckedPlainLine(markup);
  if (codepage::AnsiCodePage() == codepage::kUtf8 && codepage::IsWellFormedUtf8(markup) &&
      !codepage::IsWellFormedUtf8(line.view())) {
    std::abort();
  }
  // A text of one line without blanks at its ends survives escaping.
  const bool one_line = markup.find_first_of("\r\n") == std::string_view::npos;
  if (one_line && !markup.empty() && !charclass::IsBlank(markup.front()) && !charclass::IsBlank(markup.back()) &&
      MarkupToPlainLine(HtmlEscape(GStr(markup)).view()).view() != markup) {
    std::abort();
  }
  if (!markup.empty() && markup[0] == '\x01') {
    std::string repeated;
    repeated.reserve(kRepeatedMarkupBytes + markup.size());
    while (repeated.size() < kRepeatedMarkupBytes) repeated += markup;
    CheckedPlainLine(repeated);
  }
  return 0;
}
