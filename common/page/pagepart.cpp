// Page parts: construction, copies, the self-check and the page parser.
#include "common/page/pagepart.h"

#include <climits>
#include <cstring>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/page/leanprogram.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/ztags.h"

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a tag candidate names a tag: its second character (its third
// after "/") starts a tag name.
bool IsTagCandidate(const GStr& candidate) {
  // For "</z" the name starts at index 2, for "<z" at index 1. A bare "<" or "</" is too short for
  // either and names no tag.
  const size_t name = candidate.GetLength() > 1 && candidate[1] == '/' ? 2 : 1;
  return candidate.GetLength() > name && IsTagNameStart(candidate[name]);
}

// The tag name in a candidate from first up to white space or ">".
GStr CandidateName(const GStr& candidate, size_t first) {
  size_t end = first;
  while (end < candidate.GetLength() && !IsWhite(candidate[end]) && candidate[end] != '>') ++end;
  return candidate.Mid(first, end - first);
}

// A uid value read as a decimal number; an overlong number saturates,
// anything else counts as 0.
int32_t UidNumber(const char* value) {
  bool negative = *value == '-';
  if (*value == '-' || *value == '+') ++value;
  long long number = 0;
  for (; *value >= '0' && *value <= '9'; ++value) {
    number = number * 10 + (*value - '0');
    // Checking after each digit keeps number below ten times INT32_MAX plus ten, so the long long
    // cannot overflow however many digits follow. "-2147483648" leaves here too, with INT32_MIN as
    // its exact value.
    if (number > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -number : number);
}

void AppendNumber(std::string& image, int64_t number) {
  image.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// The length goes first so that neighbouring texts cannot trade bytes unnoticed: "ab" then "c"
// gives another image than "a" then "bc".
void AppendText(std::string& image, const GStr& text) {
  AppendNumber(image, static_cast<int64_t>(text.GetLength()));
  image += text.view();
}

// Throws a pointer, so a handler has to catch the exception by pointer type.
[[noreturn]] void Raise(const refptr<GErrMsg>& message) { throw new GHttpExc(message.get()); }

}  // namespace

// The null parent is what marks the root: Parse and GetDepth both test for it.
GPagePart::GPagePart(GPageTree* tree) : parent_(nullptr), model_(tree->GetModel()), tree_(tree) {}

GPagePart::GPagePart(GPagePart* parent)
    : parent_(parent),
      model_(parent->model_),
      tree_(parent->tree_),
      begin_line_(tree_->GetLineCounter()),
      end_line_(begin_line_) {}

// Segments, location, procedure and the seal are not copied. The copy therefore passes CheckSanity
// unchecked until Seal runs on it.
GPagePart::GPagePart(const GPagePart& source, GPagePart* parent, GPageTree* tree)
    : text_(source.text_),
      parent_(parent),
      model_(tree->GetModel()),
      tree_(tree),
      tag_name_(source.tag_name_),
      begin_line_(source.begin_line_),
      end_line_(source.end_line_),
      uid_offset_(source.uid_offset_) {
  // Clone is virtual, so each child keeps its own class. The child gets this part's address while
  // a derived part is still under construction, so it may keep the pointer but must not rely on
  // derived members yet.
  for (const auto& child : source.children_) children_.emplace_back(child->Clone(this, tree));
}

GPagePart::~GPagePart() = default;

// The caller owns the returned part; the copy constructor above puts it straight into a
// unique_ptr.
GPagePart* GPagePart::Clone(GPagePart* parent, GPageTree* tree) const { return new GPagePart(*this, parent, tree); }

void GPagePart::SetAttribute(const char*, const char*) {}

int GPagePart::AssignUids(std::FILE* input, std::FILE* output) {
  int assigned = 0;
  for (const auto& child : children_) assigned += child->AssignUids(input, output);
  return assigned;
}

int GPagePart::RegisterUids(const GStr& page, GCTranslation& translation) {
  int changed = 0;
  for (const auto& child : children_) changed += child->RegisterUids(page, translation);
  return changed;
}

void GPagePart::ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) {
  for (const auto& child : children_) child->ApplyTranslations(page, language, translation);
}

const GStr& GPagePart::GetDefaultQuoting() const {
  // Asked for each text a page writes: the default is made once.
  static const GStr kDefaultQuoting = "html";
  // The call is virtual at each step up, so the nearest ancestor that overrides it decides, and
  // the root's "html" applies when none does.
  return parent_ ? parent_->GetDefaultQuoting() : kDefaultQuoting;
}

int GPagePart::GetDepth() const {
  int depth = 0;
  // Counts only ancestors that have a parent themselves, which leaves out the root. For a tag in
  // the top-level part, the top-level part counts and the root does not, giving 1.
  for (const GPagePart* part = parent_; part && part->parent_; part = part->parent_) ++depth;
  return depth;
}

GProcedure* GPagePart::GetProcedure() const {
  if (procedure_) return procedure_;
  for (const GPagePart* part = parent_; part; part = part->parent_) {
    // Each ancestor is checked before its procedure_ and parent_ are used, so a damaged node
    // raises the corruption error instead of sending the walk through a bad pointer.
    part->CheckSanity(part->parent_);
    if (part->procedure_) return part->procedure_;
  }
  return nullptr;
}

// Both fields are in HeaderImage, so a part sealed earlier must be sealed again after this call,
// or its next CheckSanity reports corruption.
void GPagePart::AttachToProcedure(GProcedure* procedure) {
  parent_ = nullptr;
  procedure_ = procedure;
}

void GPagePart::ThrowEndOfFile() const {
  refptr<GErrMsg> message = new GErrMsg('H', 6);
  message->SetParam("file", tree_->GetPageName());
  message->SetParamInt("line", tree_->GetLineCounter());
  // The enclosing tag, when there is one (the top-level part has no name),
  // and the line where the unclosed tag opens: the cause, where the end of
  // the file is only where it was noticed.
  if (parent_ && !parent_->tag_name_.IsEmpty()) message->SetParam("parent", parent_->tag_name_);
  message->SetParam("type", tag_name_);
  message->SetParamInt("begin", begin_line_);
  Raise(message);
}

void GPagePart::Parse() {
  if (!parent_) {
    while (tree_->IsOpen()) {
      // The child is owned by children_ before it parses, so an error thrown from its body does
      // not leak it.
      children_.emplace_back(new GPagePart(this));
      children_.back()->Parse();
    }
    return;
  }
  // A tag keeps the line of its start tag as its begin line, which errors
  // in its body name; a plain part begins where the reader stands.
  end_line_ = tree_->GetLineCounter();
  if (tag_name_.IsEmpty()) begin_line_ = end_line_;
  for (;;) {
    int c = tree_->ReadChar(false);
    if (c < 0) {
      // Only the top-level part, whose parent is the root, may end with the source. Any tag still
      // open here lacks its end tag.
      if (!parent_->parent_) return;
      ThrowEndOfFile();
    }
    if (c != '<') {
      text_ += static_cast<char>(c);
      continue;
    }
    // A tag candidate: "//" starts a comment inside a tag (outside double
    // quotes); a candidate that names no tag stays text.
    GStr candidate = "<";
    const int32_t start_line = tree_->GetLineCounter();
    const long offset = tree_->GetOffset();
    bool escaped = false;
    bool in_quotes = false;
    int slashes = 0;
    while ((c = tree_->ReadChar(true)) >= 0) {
      // While slashes is 2 the reader is inside a comment and drops characters. A line feed or ">"
      // ends the comment and is itself kept, so ">" closes the tag even from within a comment.
      if (c == '\n' || c == '>') {
        slashes = 0;
      } else if (slashes == 2) {
        continue;
      }
      // A backslash takes the special meaning from a following quote, slash or backslash. It does
      // not protect ">", which the test at the end of the loop still sees outside quotes.
      if (escaped) {
        escaped = false;
      } else if (c == '/' && !in_quotes) {
        if (++slashes == 2) {
          // The first slash was already appended and is taken back. "<z a // note", a line feed
          // and "b>" thus become "<z a ", the line feed and "b>". For "<//" only "<" remains,
          // which names no tag, so both slashes are restored and the whole becomes text.
          candidate.Truncate(static_cast<long>(candidate.GetLength()) - 1);
          if (IsTagCandidate(candidate)) continue;
          candidate += "//";
          break;
        }
      } else {
        slashes = 0;
        if (c == '"') {
          in_quotes = !in_quotes;
        } else if (c == '\\') {
          escaped = true;
        }
      }
      candidate += static_cast<char>(c);
      // Three characters settle whether this is a tag, for "<z" as well as "</z". Stopping here
      // keeps a plain "<br" or "a < b" from swallowing the text up to the next ">".
      if (candidate.GetLength() == 3 && !IsTagCandidate(candidate)) break;
      if (c == '>' && !in_quotes) break;
    }
    if (TakeCandidate(candidate, start_line, offset)) return;
  }
}

// Returns true only for the end tag that matches this part, which makes Parse return to the
// enclosing TakeCandidate. Text and complete child tags return false and the body goes on.
bool GPagePart::TakeCandidate(const GStr& candidate, int32_t start_line, long offset) {
  if (!IsTagCandidate(candidate)) {
    text_ += candidate;
    return false;
  }
  if (candidate[1] == '/') {
    GStr name = CandidateName(candidate, 2);
    name.MakeLower();
    // The candidate's name is in lower case here, so tag_name_ must be too for the two to match.
    // The top-level part has an empty name, so any end tag found there is an error.
    if (name == tag_name_) return true;
    refptr<GErrMsg> message = new GErrMsg('H', 4);
    message->SetParam("tag", candidate);
    message->SetParam("tagname", name);
    message->SetParam("file", tree_->GetPageName());
    // The line the end tag stands on (the reader may already have passed
    // the line feed after it).
    message->SetParamInt("line", start_line);
    message->SetParam("type", tag_name_);
    message->SetParamInt("begin", begin_line_);
    // The enclosing tag only when there is one: the top-level part is no tag.
    if (!parent_->tag_name_.IsEmpty()) {
      message->SetParam("parent_type", parent_->tag_name_);
      message->SetParamInt("parent_begin", parent_->begin_line_);
    }
    Raise(message);
  }
  // Output writes children before the part's own text, so text read before this tag must become a
  // child to keep its place. Text after the last tag stays in text_.
  if (!text_.IsEmpty()) AddTextChild();
  GStr body = candidate;
  // The ">" can be missing when the source ended inside the tag.
  if (body.GetLength() > 1 && body[body.GetLength() - 1] == '>') body.Truncate(static_cast<long>(body.GetLength()) - 1);
  // A slash right before ">" belongs to the tag, not to an unquoted value: "<z a=1/>" leaves the
  // body "<z a=1" and is self-closing.
  const bool self_closing = body.GetLength() > 1 && body[body.GetLength() - 1] == '/';
  if (self_closing) body.Truncate(static_cast<long>(body.GetLength()) - 1);
  size_t name_end = 1;
  while (name_end < body.GetLength() && !IsWhite(body[name_end])) ++name_end;
  const GStr name = body.Mid(1, name_end - 1);
  std::unique_ptr<ZTag> tag(ZTag::CreateByName(this, name.c_str()));
  if (!tag) {
    refptr<GErrMsg> message = new GErrMsg('H', 5);
    message->SetParam("tagname", GStr(name).MakeLower());
    message->SetParam("file", tree_->GetPageName());
    message->SetParamInt("line", start_line);
    Raise(message);
  }
  // The constructor took the reader's current line, which may be past a start tag of several
  // lines. This has to be set before ParseAttributes, whose error reports begin_line_.
  tag->begin_line_ = start_line;
  tag->end_line_ = tree_->GetLineCounter();
  // offset belongs to body[1], the character after "<", so body[name_end] lies at offset +
  // name_end - 1. With "<zx a=1" name_end is 3 and the attribute text starts at offset + 2.
  tag->ParseAttributes(body.Mid(name_end), offset + static_cast<long>(name_end) - 1);
  tag->Validate();
  if (!self_closing) {
    // Tested before the recursion into the body, which bounds the stack depth. Depth 1000 still
    // passes and 1001 fails; a self-closing tag has no body to recurse into and is not tested.
    if (tag->GetDepth() > kMaxTagNesting) tag->ThrowError("tag nesting too deep");
    tag->Parse();
  }
  children_.push_back(std::move(tag));
  // From here on end_line_ is the line where text after this child begins, which AddTextChild
  // uses.
  end_line_ = tree_->GetLineCounter();
  return false;
}

void GPagePart::AddTextChild() {
  auto child = std::make_unique<GPagePart>(this);
  // The constructor set both lines to where the reader is now, already past the tag that follows
  // the text. end_line_ still holds the line where the text began.
  child->begin_line_ = child->end_line_ = end_line_;
  child->text_ = std::move(text_);
  // A moved-from string need not be empty, and Parse goes on appending to text_.
  text_.Empty();
  children_.push_back(std::move(child));
}

void GPagePart::ParseAttributes(const GStr& attributes, long offset) {
  const GStr copy = attributes;
  const char* a = copy.c_str();
  const size_t length = copy.GetLength();
  size_t p = 0;
  for (;;) {
    while (p < length && IsWhite(a[p])) ++p;
    if (p >= length) return;
    size_t q = p;
    while (q < length && !IsWhite(a[q]) && a[q] != '=') ++q;
    const GStr name(a + p, q - p);
    GStr value;
    bool has_value = false;
    // The position just after "=", one further for a quoted value. With offset 100 and the text `
    // uid=""`, q is 4, so this gives 105 and then 106, the place between the quotes.
    long value_offset = offset + static_cast<long>(q) + 1;
    if (q < length && a[q] == '=') {
      has_value = true;
      size_t v = q + 1;
      if (v < length && (a[v] == '"' || a[v] == '\'')) {
        const int close = MatchBracket(a + v);
        // The result is the closing quote's distance from the opening one: for `"ab"` it is 3, the
        // value takes 2 characters and p moves on by 4. Zero or less means that the quote never
        // closes.
        if (close <= 0) {
          refptr<GErrMsg> message = new GErrMsg('H', 7);
          message->SetParam("file", tree_->GetPageName());
          message->SetParamInt("line", begin_line_);
          message->SetParam("tagname", tag_name_);
          message->SetParam("arg", name);
          Raise(message);
        }
        value = GStr(a + v + 1, static_cast<size_t>(close) - 1);
        ++value_offset;
        p = v + static_cast<size_t>(close) + 1;
      } else {
        p = v;
        while (p < length && !IsWhite(a[p])) ++p;
        value = GStr(a + v, p - v);
      }
      StripSlashes(value);
    } else {
      p = q;
    }
    if (name.EqualsNoCase("uid")) {
      if (!value.IsEmpty()) tree_->CountTranslatableNode();
      // Recorded only for a uid written with "=" and nothing in it; a bare uid has no place to
      // fill, and uid_offset_ stays -1.
      if (has_value && value.IsEmpty()) uid_offset_ = static_cast<int32_t>(value_offset);
      tree_->RaiseHighestUid(UidNumber(value.c_str()));
    }
    // Null tells an attribute without "=" from one with an empty value.
    SetAttribute(name.c_str(), has_value ? value.c_str() : nullptr);
  }
}

uint16_t GPagePart::Checksum() const {
  uint16_t sum = TextHash(tag_name_) ^ TextHash(text_) ^ TextHash(location_);
  // The children are not in HeaderImage, so a child gained or lost shows only in this sum.
  sum ^= static_cast<uint16_t>(children_.size() * 17);
  for (const GPageSegment* segment = segments_.next.get(); segment; segment = segment->next.get()) {
    const int32_t numbers[] = {segment->start, segment->end, segment->dollar_position, segment->expression_length,
                               segment->line};
    unsigned char bytes[sizeof numbers];
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
      const auto n = static_cast<uint32_t>(numbers[i]);
      // Bytes are laid out lowest first whatever the machine's own order: 258 becomes 2, 1, 0, 0.
      for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(n >> (8 * b));
    }
    sum ^= HashBytes(bytes, sizeof bytes) ^ TextHash(segment->prefix) ^ TextHash(segment->suffix) ^
           TextHash(segment->indent);
  }
  return sum;
}

// Holds only fields that stay fixed once a part is sealed. The run mark, the quoting mode and the
// lean program are filled in during requests and must stay out, or sound parts would fail the
// check.
void GPagePart::HeaderImage(std::string& image) const {
  image.clear();
  AppendText(image, text_);
  for (const GPageSegment* segment = segments_.next.get(); segment; segment = segment->next.get()) {
    for (int32_t n : {segment->start, segment->end, segment->dollar_position, segment->expression_length,
                      segment->line}) {
      AppendNumber(image, n);
    }
    AppendText(image, segment->prefix);
    AppendText(image, segment->suffix);
    AppendText(image, segment->indent);
  }
  AppendNumber(image, has_segments_);
  for (const void* pointer : {static_cast<const void*>(parent_), static_cast<const void*>(model_),
                              static_cast<const void*>(procedure_), static_cast<const void*>(tree_)}) {
    AppendNumber(image, static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)));
  }
  AppendText(image, tag_name_);
  AppendNumber(image, begin_line_);
  AppendNumber(image, end_line_);
  AppendNumber(image, uid_offset_);
  AppendText(image, location_);
}

void GPagePart::Seal() {
  std::string image;
  HeaderImage(image);
  header_hash_ = HashBytes(image.data(), image.size());
  checksum_ = Checksum();
  // The full image is kept beside its hash so that a failure can show the expected bytes. Any
  // later change to a guarded field needs a new Seal.
  backup_ = std::make_unique<GStr>(image);
}

void GPagePart::SealTree() {
  for (const auto& child : children_) child->SealTree();
  Seal();
}

// The part itself is not checked, so the caller must do that where it matters.
void GPagePart::CheckTree() const {
  for (const auto& child : children_) {
    child->CheckSanity(this);
    child->CheckTree();
  }
}

void GPagePart::CheckFirstInRun(const GPagePart* parent, uint64_t run) const {
  CheckSanity(parent);
  // Reached only when the check passed, since a failure throws. Relaxed order is enough: if
  // another thread's run overwrites the mark, the part is merely checked once more.
  if (run != 0) checked_run_.store(run, std::memory_order_relaxed);
}

void GPagePart::CheckSanity(const GPagePart* parent) const {
  // A part that was never sealed has nothing to compare with and passes.
  if (!backup_) return;
  // Built in the thread's buffer, which keeps its room: a check of a sound
  // part allocates nothing.
  thread_local std::string image;
  HeaderImage(image);
  int failure = 0;
  if (HashBytes(image.data(), image.size()) != header_hash_) {
    failure = 1;
  } else if (Checksum() != checksum_) {
    failure = 2;
  }
  // Overrides the other codes: 3 means the image differs from the backup. What remains of 1 is an
  // image equal to the backup with a differing kept hash, and of 2 an equal image with a differing
  // check sum.
  if (image != backup_->view()) failure = 3;
  if (!failure) return;
  GStr location = GStr::Printf("in %s at address %p", failure == 1 ? "object" : "members of object",
                               static_cast<const void*>(this));
  if (parent) {
    location.AppendFormat("\n\tin child part to tag '%s' in %s on line %d", parent->tag_name_.c_str(),
                          parent->tree_->GetPageName().c_str(), parent->begin_line_);
  }
  if (failure == 1) location.AppendFormat("\n\twhich seems to be on line %d", begin_line_);
  ThrowPageCorruption("GPagePart::CheckSanity has FAILED!!!", failure, location, GStr(image), *backup_);
}

void ThrowPageCorruption(const char* scope_name, int failure, GStr location, const GStr& image,
                         const GStr& backup) {
  GTracer* tracer = ThreadTracer();
  GTraceScope trace(tracer, scope_name, "fail=%d", failure);
  GThreadState* state = GThreadState::Current(false);
  // The cast of a null state gives null, so a non-null thread also proves that state may be used
  // in the test below.
  auto* thread = dynamic_cast<GPageThreadLink*>(state);
  if (thread && thread->GetLine() >= 0 && state->GetRequestLink()) {
    location.AppendFormat("\n\twhile processing line %d for URL %s", thread->GetLine(),
                          state->GetRequestLink()->GetUrl().c_str());
  }
  const GStr memdump = HexDump(image.c_str(), image.GetLength());
  trace.Printf("Memory corruption detected %s", location.c_str());
  // The trace gets at most 900 characters of the dump; the report below carries all of it.
  trace.Printf("Memory dump of object:\n%.900s", memdump.c_str());
  GStr report = "Memory corruption detected " + location + "\nMemory dump of object:\n" + memdump;
  GStr membackup = "(identical)";
  // Code 2 is left only when the image equals the backup, so a second dump would repeat the first.
  if (failure != 2) {
    membackup = HexDump(backup.c_str(), backup.GetLength());
    trace.Printf("Expected memory dump (from backup):\n%.900s", membackup.c_str());
    report += "Expected memory dump (from backup):\n" + membackup;
  }
  if (tracer) report += tracer->DumpStack();
  ThrowMemoryCorruption(report, location, memdump, membackup);
}
