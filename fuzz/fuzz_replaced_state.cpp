// Fuzzes the reader of the record of replaced files (the state file's
// lines): every record it leaves names a path, no more lines are counted
// than the text has line ends, and a record's own line reads back as that
// record alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "service/replaced_files.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ReplacedFilesState state = ReadReplacedFilesState(text);
  size_t line_ends = 0;
  for (const char c : text) line_ends += c == '\n' ? 1 : 0;
  if (state.lines > line_ends || state.open_line != (!text.empty() && text.back() != '\n')) std::abort();
  for (const auto& [path, stamp] : state.records) {
    if (path.empty()) std::abort();
    const ReplacedFilesState again = ReadReplacedFilesState(ReplacedFilesRecordLine(path, stamp));
    if (again.lines != 1 || again.open_line || again.records.size() != 1 || again.records.begin()->first != path ||
        !(again.records.begin()->second == stamp)) {
      std::abort();
    }
  }
  return 0;
}
