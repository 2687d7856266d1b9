// The record of replaced files and its state file: one line a file, "size
// seconds nanoseconds path", the path with "%", blanks and control bytes
// written as "%XX".
#include "service/replaced_files.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "common/base/byteorder.h"
#include "platform/charclass.h"
#include "platform/fileaccess.h"
#include "platform/files.h"
#include "platform/regstore.h"

namespace {

bool IsEscapedPathByte(unsigned char c) { return c <= ' ' || c == '%' || c == 0x7F; }

std::string EscapeStatePath(std::string_view path) {
  std::string escaped;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsEscapedPathByte(byte)) {
      escaped += '%';
      escaped += kUpperHexDigits[byte >> 4];
      escaped += kUpperHexDigits[byte & 15];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The path of an escaped text; false for a text that is no escaped path.
bool UnescapeStatePath(std::string_view text, std::string* path) {
  path->clear();
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte != '%') {
      if (IsEscapedPathByte(byte)) return false;
      *path += text[at];
      continue;
    }
    const int high = at + 2 < text.size() ? charclass::HexValue(text[at + 1]) : -1;
    const int low = high >= 0 ? charclass::HexValue(text[at + 2]) : -1;
    if (low < 0) return false;
    *path += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return !path->empty();
}

// Reads one decimal number and the blank after it from the front of text.
template <class Number>
bool TakeNumber(std::string_view* text, Number* value) {
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *value);
  if (error != std::errc() || end == text->data() + text->size() || *end != ' ') return false;
  text->remove_prefix(static_cast<size_t>(end - text->data()) + 1);
  return true;
}

}  // namespace

void ReplacedFiles::UseStateFile(std::string state_path) {
  state_path_ = std::move(state_path);
  records_.clear();
  loaded_ = false;
}

void ReplacedFiles::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (state_path_.empty()) return;
  std::string text;
  platform::FileVersion version;
  if (!platform::ReadFileText(state_path_, &text, &version)) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    WrittenStamp stamp;
    std::string path;
    if (!TakeNumber(&line, &stamp.size) || !TakeNumber(&line, &stamp.mtime) || !TakeNumber(&line, &stamp.mtime_nsec) ||
        !UnescapeStatePath(line, &path)) {
      continue;
    }
    WrittenStamp now;
    if (platform::IsRegularFile(path, &now.mtime, &now.size, &now.mtime_nsec) && now == stamp) records_[path] = stamp;
  }
}

unsigned ReplacedFiles::Save() const {
  if (state_path_.empty()) return 0;
  std::string text;
  for (const auto& [path, stamp] : records_) {
    text += std::to_string(stamp.size) + " " + std::to_string(stamp.mtime) + " " + std::to_string(stamp.mtime_nsec) +
            " " + EscapeStatePath(path) + "\n";
  }
  return platform::ReplaceFileContents(state_path_, text);
}

bool ReplacedFiles::IsAsWritten(const std::string& path, const WrittenStamp& stamp) {
  Load();
  const auto found = records_.find(path);
  return found != records_.end() && found->second == stamp;
}

unsigned ReplacedFiles::Remember(const std::string& path, const WrittenStamp& stamp) {
  Load();
  records_[path] = stamp;
  return Save();
}

unsigned ReplacedFiles::Forget(const std::string& path) {
  Load();
  if (records_.erase(path) == 0) return 0;
  return Save();
}

ReplacedFiles& replaced_files() {
  static ReplacedFiles record;
  return record;
}
