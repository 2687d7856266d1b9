// The record of replaced files and its state file: one change a line,
// "+ size seconds nanoseconds path checksum" for a file written and
// "- path checksum" for a file forgotten, the path with "%", blanks and
// control bytes written as "%XX" and the checksum the CRC-32 of the text
// before it in eight hexadecimal digits.
#include "service/replaced_files.h"

#include <zlib.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "common/base/byteorder.h"
#include "common/base/gstr.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"
#include "service/svclog.h"

namespace {

// The lines a state file may hold beyond twice its records before it is
// written anew: a small record is not written anew at each change.
constexpr size_t kReplacedFilesSpareLines = 1024;
// The group and other write permissions.
constexpr uint32_t kStateWritableByOthers = 0022;
// The digits of a line's checksum.
constexpr size_t kStateChecksumDigits = 8;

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

uint32_t StateChecksum(std::string_view text) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// The text of a line with its checksum and line end.
std::string SummedStateLine(std::string text) {
  const uint32_t sum = StateChecksum(text);
  text += ' ';
  for (int shift = 28; shift >= 0; shift -= 4) text += kUpperHexDigits[(sum >> shift) & 15];
  text += '\n';
  return text;
}

// One change a line of the state file holds.
struct StateChange {
  bool forget = false;
  std::string path;
  WrittenStamp stamp;
};

// The file and stamp of "size seconds nanoseconds path".
bool ReadStateRecord(std::string_view text, StateChange* change) {
  return TakeNumber(&text, &change->stamp.size) && TakeNumber(&text, &change->stamp.mtime) &&
         TakeNumber(&text, &change->stamp.mtime_nsec) && UnescapeStatePath(text, &change->path);
}

// The change of a line (without its line end); false for a line that holds
// none (cut short, damaged, of another form).
bool ReadStateLine(std::string_view line, StateChange* change) {
  // The earlier form, a record without a sign or checksum, written whole
  // through a file renamed over the state file, is read as it stands.
  if (!line.empty() && charclass::IsDigit(line.front())) return ReadStateRecord(line, change);
  const size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos || line.size() - blank - 1 != kStateChecksumDigits) return false;
  uint32_t sum = 0;
  const char* digits = line.data() + blank + 1;
  const auto [end, error] = std::from_chars(digits, digits + kStateChecksumDigits, sum, 16);
  if (error != std::errc() || end != digits + kStateChecksumDigits) return false;
  line = line.substr(0, blank);
  if (sum != StateChecksum(line)) return false;
  if (line.starts_with("- ")) {
    change->forget = true;
    return UnescapeStatePath(line.substr(2), &change->path);
  }
  return line.starts_with("+ ") && ReadStateRecord(line.substr(2), change);
}

// Whether the file at path is still as the stamp says.
bool IsStillAsWritten(const std::string& path, const WrittenStamp& stamp) {
  WrittenStamp now;
  return platform::IsRegularFile(path, &now.mtime, &now.size, &now.mtime_nsec) && now == stamp;
}

// Why a state file with these facts is not the service's own; empty when
// it is (or is missing).
std::string StateFileRefusal(const platform::StateFileFacts& facts) {
  if (facts.link) return "it is a symbolic link";
  if (facts.kind == platform::FileKind::kMissing) return std::string();
  if (facts.kind != platform::FileKind::kRegular) {
    return std::string("it is ") + platform::FileKindName(facts.kind) + ", not a regular file";
  }
  const uint32_t user = platform::EffectiveUser();
  if (facts.owner != user) {
    return GStr::Printf("it belongs to user %u, not to the service's user %u", facts.owner, user).c_str();
  }
  if (facts.names != 1) {
    return GStr::Printf("it has %llu names (hard links)", static_cast<unsigned long long>(facts.names)).c_str();
  }
  if ((facts.mode & kStateWritableByOthers) != 0) {
    return GStr::Printf("its group or others may write it (mode %04o)", facts.mode).c_str();
  }
  return std::string();
}

}  // namespace

std::string ReplacedFilesRecordLine(const std::string& path, const WrittenStamp& stamp) {
  return SummedStateLine("+ " + std::to_string(stamp.size) + " " + std::to_string(stamp.mtime) + " " +
                         std::to_string(stamp.mtime_nsec) + " " + EscapeStatePath(path));
}

ReplacedFilesState ReadReplacedFilesState(std::string_view text) {
  ReplacedFilesState state;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      state.open_line = true;
      break;
    }
    ++state.lines;
    StateChange change;
    if (ReadStateLine(text.substr(0, end), &change)) {
      if (change.forget) {
        state.records.erase(change.path);
      } else {
        state.records[change.path] = change.stamp;
      }
    }
    text.remove_prefix(end + 1);
  }
  return state;
}

void ReplacedFiles::UseStateFile(std::string state_path) {
  state_path_ = std::move(state_path);
  file_.Close();
  records_.clear();
  loaded_ = false;
  refused_ = false;
  lines_ = 0;
  size_ = 0;
  open_line_ = false;
}

void ReplacedFiles::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (state_path_.empty()) return;
  platform::RemoveLeftOverStateFiles(state_path_);
  if (OpenStateFile(false) != 0 || !file_.IsOpen()) return;
  std::string text;
  if (const unsigned error = file_.Read(kLargestReplacedFilesState, &text)) {
    const GStr reason =
        error == platform::ERROR_FILE_TOO_LARGE
            ? GStr::Printf("it is larger than %llu bytes", static_cast<unsigned long long>(kLargestReplacedFilesState))
            : Win32ErrorText(error);
    Refuse(reason.c_str());
    return;
  }
  size_ = text.size();
  ReplacedFilesState state = ReadReplacedFilesState(text);
  records_ = std::move(state.records);
  lines_ = state.lines;
  open_line_ = state.open_line;
  for (auto at = records_.begin(); at != records_.end();) {
    at = IsStillAsWritten(at->first, at->second) ? std::next(at) : records_.erase(at);
  }
  // A file that holds more than its records (or a line cut short) is
  // written anew; when it cannot be, it is appended to as it is.
  if (open_line_ || lines_ != records_.size()) Compact(std::string());
}

unsigned ReplacedFiles::OpenStateFile(bool create) {
  platform::StateFileFacts facts;
  const unsigned error = file_.Open(state_path_, create, &facts);
  if (const std::string reason = StateFileRefusal(facts); !reason.empty()) {
    Refuse(reason);
    return 0;
  }
  // A file that is there but cannot be opened is not written over unread.
  if (error != 0 && !create) {
    Refuse(Win32ErrorText(error).c_str());
    return 0;
  }
  if (error == 0 && create) {
    // A file made meanwhile was not read: a line end keeps the next line
    // apart from what it holds.
    size_ = facts.size;
    open_line_ = facts.size > 0;
  }
  return error;
}

void ReplacedFiles::Refuse(const std::string& reason) {
  refused_ = true;
  file_.Close();
  log_message(kLogMain,
              "Warning: the record of replaced files '%s' is not used: %s; the files the service replaces are sent "
              "again after a restart",
              PrintableLogText(state_path_).c_str(), reason.c_str());
}

unsigned ReplacedFiles::WriteChange(const std::string& line, bool flush, const std::string& changed) {
  if (refused_ || state_path_.empty()) return 0;
  if (!file_.IsOpen()) {
    if (const unsigned error = OpenStateFile(true)) return error;
    if (refused_) return 0;
  }
  const std::string text = open_line_ ? "\n" + line : line;
  const bool fits = size_ + text.size() <= kLargestReplacedFilesState;
  if (!fits || lines_ + 1 > 2 * records_.size() + kReplacedFilesSpareLines) {
    const unsigned error = Compact(changed);
    if (error == 0 || !fits) return error;
  }
  if (const unsigned error = file_.Append(text, flush)) return error;
  lines_ += open_line_ ? 2 : 1;
  size_ += text.size();
  open_line_ = false;
  return 0;
}

unsigned ReplacedFiles::Compact(const std::string& kept) {
  std::string text;
  for (auto at = records_.begin(); at != records_.end();) {
    if (at->first != kept && !IsStillAsWritten(at->first, at->second)) {
      at = records_.erase(at);
      continue;
    }
    text += ReplacedFilesRecordLine(at->first, at->second);
    ++at;
  }
  if (text.size() > kLargestReplacedFilesState) return platform::ERROR_FILE_TOO_LARGE;
  if (const unsigned error = file_.Replace(text)) return error;
  lines_ = records_.size();
  size_ = text.size();
  open_line_ = false;
  return 0;
}

bool ReplacedFiles::IsAsWritten(const std::string& path, const WrittenStamp& stamp) {
  Load();
  const auto found = records_.find(path);
  return found != records_.end() && found->second == stamp;
}

unsigned ReplacedFiles::Remember(const std::string& path, const WrittenStamp& stamp) {
  Load();
  records_[path] = stamp;
  // The record reaches the disk before the call returns: a caller that
  // records a file before it takes its name never finds it unknown after a
  // crash.
  return WriteChange(ReplacedFilesRecordLine(path, stamp), true, path);
}

unsigned ReplacedFiles::Forget(const std::string& path) {
  Load();
  if (records_.erase(path) == 0) return 0;
  // A forgotten record that a crash brings back matches no file any more:
  // the line need not reach the disk at once.
  return WriteChange(SummedStateLine("- " + EscapeStatePath(path)), false, path);
}

ReplacedFiles& replaced_files() {
  static ReplacedFiles record;
  return record;
}
