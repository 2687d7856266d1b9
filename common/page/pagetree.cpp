// The page tree's source reader and parse entry.
#include "common/page/pagetree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"

namespace {

// The longest piece of a source line one read takes.
constexpr size_t kLongestRead = 511;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsTagNameStart(char c) { return c == 'z' || c == 'Z' || c == '@'; }

// Whether the line starting at begin is a tag line: "<" after blanks and
// tabs, then a tag name start, or "/" and one.
bool IsTagLine(const std::string& buffer, size_t begin) {
  if (begin >= buffer.size() || buffer[begin] != '<') return false;
  size_t name = begin + 1;
  if (name < buffer.size() && buffer[name] == '/') ++name;
  return name < buffer.size() && IsTagNameStart(buffer[name]);
}

}  // namespace

GPageTree::GPageTree(const GStr& file, GPageModel* model) : model_(model), file_(file) {}

GPageTree::~GPageTree() = default;

void GPageTree::SetSource(std::FILE* source) {
  source_ = source;
  buffer_.clear();
  read_position_ = 0;
  source_position_ = 0;
  buffer_offset_ = 0;
  pending_offset_ = -1;
  pending_lines_ = 0;
}

void GPageTree::Parse() {
  root_.reset();
  translatable_nodes_ = 0;
  highest_uid_ = 0;
  auto root = std::make_unique<GPagePart>(this);
  line_counter_ = 1;
  root->Parse();
  root->Seal();
  root_ = std::move(root);
}

int GPageTree::ReadChar(bool inside_tag) {
  while (read_position_ >= buffer_.size()) {
    if (!source_) return -1;
    Refill(inside_tag);
  }
  const long offset = GetOffset();
  const char c = buffer_[read_position_++];
  if (c == '\n') ++line_counter_;
  if (pending_lines_ && offset >= pending_offset_) {
    line_counter_ += pending_lines_;
    pending_lines_ = 0;
  }
  return static_cast<unsigned char>(c);
}

bool GPageTree::AppendLine() {
  if (!source_) return false;
  size_t taken = 0;
  // The source is read by this parse alone, so the stream's lock is not
  // taken per byte.
  while (taken < kLongestRead) {
    const int c = getc_unlocked(source_);
    if (c == EOF) break;
    ++taken;
    buffer_ += c == '\r' ? ' ' : static_cast<char>(c);
    if (c == '\n') break;
  }
  source_position_ += static_cast<long>(taken);
  if (taken == 0) {
    if (std::ferror(source_)) LogError(GStr::Printf("Error reading %s: %s", file_.c_str(), std::strerror(errno)));
    source_ = nullptr;
    return false;
  }
  return true;
}

void GPageTree::Refill(bool inside_tag) {
  buffer_.clear();
  read_position_ = 0;
  buffer_offset_ = source_position_;
  if (!AppendLine()) return;
  size_t begin = 0;
  while (begin < buffer_.size() && IsBlank(buffer_[begin])) ++begin;
  if (IsTagLine(buffer_, begin)) {
    // A tag reads on to its closing ">"; alone on its line, its
    // indentation and the line break after it leave the page text.
    int close = MatchBracket(buffer_.c_str() + begin);
    while (close <= 0 && AppendLine()) close = MatchBracket(buffer_.c_str() + begin);
    if (close <= 0) return;
    const size_t end = begin + static_cast<size_t>(close) + 1;
    const size_t rest = buffer_.find_first_not_of(" \t\n", end);
    if (rest != std::string::npos) return;
    pending_lines_ = static_cast<int32_t>(std::count(buffer_.begin() + static_cast<long>(end), buffer_.end(), '\n'));
    pending_offset_ = buffer_offset_ + static_cast<long>(end) - 1;
    buffer_.resize(end);
    read_position_ = begin;
    return;
  }
  if (strip_whitespace_ && !inside_tag) {
    const bool line_feed = buffer_.back() == '\n';
    const size_t last = buffer_.find_last_not_of(" \t\n");
    buffer_.resize(last == std::string::npos ? 0 : last + 1);
    if (line_feed) buffer_ += '\n';
    read_position_ = last == std::string::npos ? 0 : begin;
  }
}

void GPageTree::Prepare() {
  if (prepared_ || !root_) return;
  prepared_ = true;
  try {
    root_->Prepare();
  } catch (GFatalExc*) {
    prepared_ = false;
    throw;
  }
}

void GPageTree::Run(GPageRequest& request) {
  if (!root_) return;
  root_->CheckSanity(nullptr);
  root_->Preprocess(request);
  if (request.CanContinue()) {
    try {
      root_->CheckSanity(nullptr);
      root_->GenerateOutput(request);
    } catch (GFatalExc*) {
      root_->CheckSanity(nullptr);
      root_->CheckTree();
      throw;
    }
  }
  root_->CheckSanity(nullptr);
  root_->CheckTree();
}
