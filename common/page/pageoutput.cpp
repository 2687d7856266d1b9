// Output generation of page parts: preparation (location texts and the
// "$"-segments of each text), the generation walk over the children with
// its error recovery, the writing of a part's own text and the expansion of
// "$"-expressions in texts.
#include <algorithm>
#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/gassert.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/page/dollartext.h"
#include "common/page/interpolate.h"
#include "common/page/leanprogram.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/zencompiled.h"
#include "common/page/ztags.h"
#include "platform/perfcounter.h"

namespace {

// Books the generation time of each child of a part to the child's
// location in the thread's profile, when the tracer asks for per-part
// profiling: a child's time runs from its start to the next child's start
// (or the end of the walk, or the error that left it).
class PartProfile {
 public:
  PartProfile(GPageThreadLink* thread, const GThreadState* state) : thread_(thread) {
    GTracer* tracer = state ? state->GetTracer() : nullptr;
    on_ = tracer && (tracer->GetFlags() & kTraceProfileParts);
  }
  // Books the previous child and starts the clock of child.
  void Start(const GPagePart& child) {
    if (!on_) return;
    const int64_t now = platform::QueryPerformanceCounter();
    // One counter reading ends the previous child and starts this one, so no time falls between
    // them.
    BookUntil(now);
    pending_ = &child.GetLocation();
    seq_ = thread_->NextProfileSeq();
    started_ = now;
  }
  // Books the pending child, if any.
  void Book() {
    if (on_) BookUntil(platform::QueryPerformanceCounter());
  }

 private:
  void BookUntil(int64_t now) {
    if (pending_) thread_->GetProfNode(seq_, *pending_, now - started_);
    // Cleared so that nothing is booked twice: after an error GenerateOutput books in the catch
    // and again when the walk ends.
    pending_ = nullptr;
  }

  GPageThreadLink* thread_;
  bool on_ = false;
  const GStr* pending_ = nullptr;
  uint32_t seq_ = 0;
  int64_t started_ = 0;
};

// Writes text's bytes from begin to end.
void WriteSpan(GPageRequest& request, const GStr& text, size_t begin, size_t end) {
  if (end > begin) request.Link().Write(text.c_str() + begin, static_cast<long>(end - begin));
}

// Writes a segment's value text with the segment's own text around it: the
// line's indentation before a value, the suffix after it; an empty value
// writes only an ordinary segment's indentation.
void WriteSegmentValue(GRequestLink& link, const GPageSegment& segment, std::string_view text) {
  // A whole-line segment has a prefix and suffix but no indent, so an empty value removes its line
  // altogether.
  if (text.empty()) {
    if (!segment.indent.IsEmpty()) link.WriteText(segment.indent);
    return;
  }
  const GStr& indentation = segment.prefix.IsEmpty() ? segment.indent : segment.prefix;
  if (!indentation.IsEmpty()) link.WriteIndentation(indentation);
  link.Write(text.data(), static_cast<long>(text.size()));
  if (!segment.suffix.IsEmpty()) link.WriteText(segment.suffix);
}

// Writes the value of a segment's compiled expression with the segment's
// text around it (WriteSegmentValue), or raises its error as the text
// evaluator's; false when the text evaluator must write it.
bool WriteCompiled(GPageRequest& request, const GPageSegment& segment, int mode) {
  ZenCompiledValue value;
  char buffer[ZenCompiled::kTextRoom];
  GStr written;
  std::string_view text;
  const ZenCompiledOutcome outcome = segment.CompiledText(request.Scopes(), mode, value, buffer, written, &text);
  // Declining comes before any write here, so WriteText can pass the same segment to
  // WriteSegmentSlowly without doubled output.
  if (outcome == ZenCompiledOutcome::kDeclined) return false;
  if (outcome == ZenCompiledOutcome::kError) RaiseDollarError(value.error.get(), DollarErrors::kFatal);
  WriteSegmentValue(request.Link(), segment, text);
  return true;
}

}  // namespace

// The result is a view into written, so the caller must keep written alive and unchanged while it
// uses text.
void GPageSegment::WriteValueText(const ZenCompiledValue& value, int mode, GStr& written, std::string_view* text) {
  AppendDollarValue(*ZenCompiled::ValueItem(value), written, mode, true);
  *text = written.view();
}

void GPagePart::Prepare() {
  location_ = GStr();
  for (int dots = parent_ ? GetDepth() : 1; dots > 0; --dots) location_ += ".";
  location_ += tree_->GetPageName();
  location_ += tag_name_.IsEmpty() ? GStr::Printf(", line %d", begin_line_)
                                   : GStr::Printf(", %s on line %d", tag_name_.c_str(), begin_line_);
  for (const auto& child : children_) child->Prepare();

  // Without the reset, a text with no "$" would keep the segments of an earlier Prepare. The
  // member segments_ is only the list's head; walks start at its next.
  segments_.next.reset();
  GPageSegment* last = &segments_;
  const char* text = text_.c_str();
  int32_t line = end_line_;
  const char* counted = text;
  const char* scan = text;
  while (const char* dollar = std::strchr(scan, '$')) {
    for (; counted < dollar; ++counted) line += *counted == '\n';
    auto segment = std::make_unique<GPageSegment>();
    segment->line = line;
    const auto index = static_cast<int32_t>(dollar - text);
    if (dollar > text && dollar[-1] == '\\') {
      // The segment covers only the backslash, which is thereby dropped, and the "$" is written
      // with the text that follows. In "a\$b" start is 1 and end is 2, so "a" and then "$b" are
      // written.
      segment->start = index - 1;
      segment->end = index;
      segment->dollar_position = index - 1;
      scan = dollar + 1;
    } else {
      const char* line_start = dollar;
      while (line_start > text && IsBlankOrTab(line_start[-1])) --line_start;
      const bool opens_line = line_start == text || line_start[-1] == '\n';
      int length = 0;
      if (dollar[1] == '{' || dollar[1] == '[') {
        const int close = MatchBracket(dollar + 1);
        if (close <= 0) {
          refptr<GErrMsg> message = new GErrMsg('S', 3);
          message->SetParam("location", GStr::Printf("%s, line %d", tree_->GetPageName().c_str(), line));
          message->SetParam("pair", GStr(dollar + 1, 1));
          throw new GFatalExc(message.get(), true);
        }
        // The length counts both brackets but not the "$": for "${ab}" close is 3 and length 4,
        // and the two characters from dollar + 2 are compiled.
        length = close + 1;
      } else if (dollar[1]) {
        length = VarRefLength(dollar + 1);
      }
      if (dollar[1] == '{') {
        // A "$[" expression, or a "$" that ends the text, gets no compiled form, which makes
        // HasLeanText refuse the part.
        segment->compiled = ZenCompiled::Compile(std::string_view(dollar + 2, length - 2));
      } else if (dollar[1] != '[' && length > 0) {
        segment->compiled = ZenCompiled::Compile(std::string_view(dollar + 1, length));
      }
      const char* after = dollar + 1 + length;
      const char* skip = after;
      while (IsBlankOrTab(*skip) || *skip == '\r') ++skip;
      segment->dollar_position = index;
      segment->expression_length = length;
      if (opens_line && *skip == '\n') {
        // The segment takes the whole line with its newline. In "a\n  $x\nb" start is 2, end is 7,
        // the prefix is two blanks and the suffix is the newline; an empty x leaves "a\nb".
        segment->start = static_cast<int32_t>(line_start - text);
        segment->end = static_cast<int32_t>(skip + 1 - text);
        segment->prefix = GStr(line_start, dollar - line_start);
        segment->suffix = GStr(after, skip + 1 - after);
      } else {
        // The segment starts at the blanks because WriteSegmentValue writes them from indent;
        // starting at the "$" would write them twice.
        segment->start = static_cast<int32_t>((opens_line ? line_start : dollar) - text);
        segment->end = static_cast<int32_t>(after - text);
        if (opens_line) segment->indent = GStr(line_start, dollar - line_start);
      }
      scan = text + segment->end;
    }
    last->next = std::move(segment);
    last = last->next.get();
  }
  has_segments_ = segments_.next != nullptr;
  Seal();
}

bool GPagePart::Preprocess(GPageRequest& request) {
  for (const auto& child : children_) {
    // A request that may not go on ends the loop but still returns true; false comes only from a
    // child.
    if (!request.CanContinue()) break;
    child->CheckSanity(this);
    if (!child->Preprocess(request)) return false;
  }
  return true;
}

void GPagePart::GenerateOutput(GPageRequest& request) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  const GThreadState* state = GThreadState::Current(false);
  const ThreadPositionGuard restore(thread);
  PartProfile profile(thread, state);
  for (const auto& child : children_) {
    if (!request.CanContinue()) break;
    try {
      profile.Start(*child);
      GenerateChild(request, *child, thread, state);
    } catch (GFatalExc* error) {
      // Booked before the error is offered, so the time spent handling it is not charged to the
      // child.
      profile.Book();
      OfferError(request, error);
    }
  }
  profile.Book();
  // A part's own text comes after its children, so the position moves from the last child to this
  // part's end line.
  thread->SetCurrentPart(this);
  thread->SetLine(end_line_);
  if (!request.CanContinue()) return;
  WriteOwnText(request);
}

void GPagePart::GenerateChild(GPageRequest& request, GPagePart& child) {
  GenerateChild(request, child, GPageThreadLink::Required(), GThreadState::Current(false));
}

void GPagePart::GenerateChild(GPageRequest& request, GPagePart& child, GPageThreadLink* thread,
                              const GThreadState* state) {
  EnterChild(thread->Position(), LineTracer(state), this, child);
  // Restores the setting on an exception as well, so a child's attribute holds for its own subtree
  // and not for its later siblings.
  struct RestoreIgnore {
    GPageRequest& request;
    bool ignore;
    ~RestoreIgnore() { request.SetIgnoreClientDisconnect(ignore); }
  } restore{request, request.GetIgnoreClientDisconnect()};
  const ZTag* tag = child.AsTag();
  const GStr* ignore = tag ? &tag->GetAttributeText(ZTag::kIgnoreClientDisconnect) : nullptr;
  if (ignore && !ignore->IsEmpty()) {
    // The two literal words need no evaluation; other text is evaluated by the tag, and an empty
    // attribute leaves the inherited setting.
    if (*ignore == "true" || *ignore == "false") {
      request.SetIgnoreClientDisconnect(*ignore == "true");
    } else {
      request.SetIgnoreClientDisconnect(tag->EvalBoolAttribute(*ignore));
    }
  }
  child.GenerateOutput(request);
}

GTracer* GPagePart::LineTracer(const GThreadState* state) {
  GTracer* tracer = state ? state->GetTracer() : nullptr;
  return tracer && (tracer->GetFlags() & kTraceLines) ? tracer : nullptr;
}

bool GPagePart::IsLean() const { return !AsTag() && HasLeanText() && HasLeanChildren(); }

// Unlike IsLean this does not ask AsTag, so a tag can have its contents compiled by
// LeanProgramFor.
bool GPagePart::LeanBody() const { return HasLeanText() && HasLeanChildren(); }

bool GPagePart::HasLeanText() const {
  bool expressions = false;
  for (const GPageSegment* segment = segments_.next.get(); segment; segment = segment->next.get()) {
    if (text_[segment->dollar_position] == '\\') continue;
    if (!segment->compiled) return false;
    expressions = true;
  }
  // The quoting matters only to expressions: a part of plain text and escaped "$" signs is lean
  // whatever its quoting, while one with expressions needs a quoting that parses without being
  // expanded.
  return !expressions || ParseEscapeMode(GetDefaultQuoting()) >= 0;
}

bool GPagePart::HasLeanChildren() const {
  return std::all_of(children_.begin(), children_.end(), [](const auto& child) { return child->IsLean(); });
}

const LeanProgram* GPagePart::LeanProgramFor() {
  // Threads may ask at the same time: one builds the program and the others wait for it. A body
  // that is not lean is remembered as well, by the pointer staying null.
  std::call_once(lean_once_, [this] {
    if (LeanBody()) lean_program_ = std::make_unique<LeanProgram>(*this);
  });
  if (!lean_program_) return nullptr;
  const GThreadState* state = GThreadState::Current(false);
  GTracer* tracer = state ? state->GetTracer() : nullptr;
  // Asked on every call, since it depends on the calling thread's tracer. Times per part are
  // booked by the walk in GenerateOutput, so the caller gets no program while they are wanted.
  if (tracer && (tracer->GetFlags() & kTraceProfileParts)) return nullptr;
  return lean_program_.get();
}

// Call this only inside the catch that holds the error, because the bare throw passes on the
// exception being handled. An accepted error ends here, and the caller goes on after its try
// block; a refused one has its handled mark taken back before it travels outward.
void GPagePart::OfferError(GPageRequest& request, GFatalExc* error) {
  if (!error->FirstReport()) throw;
  error->Handled();
  if (request.HandleError(error, this)) {
    GExcHolder drop(error);
    return;
  }
  error->Unhandled();
  throw;
}

void GPagePart::WriteOwnText(GPageRequest& request, GPageThreadLink* thread) {
  // Errors of the own text are offered to this part here, as the catch in GenerateOutput covers
  // only children. When one is accepted, the rest of the text stays unwritten but the check below
  // still runs.
  try {
    if (has_segments_) {
      WriteText(request, thread);
    } else {
      WriteSpan(request, text_, 0, text_.GetLength());
    }
  } catch (GFatalExc* error) {
    OfferError(request, error);
  }
  CheckOnEntry(parent_);
}

void GPagePart::WriteText(GPageRequest& request, GPageThreadLink* thread) {
  if (!thread) thread = GPageThreadLink::Required();
  thread->SetCurrentPart(this);
  // Relaxed order is enough, because the cached number publishes no other data.
  int mode = quoting_mode_.load(std::memory_order_relaxed);
  if (mode == kQuotingUnread) {
    // The max lifts any lower result to kQuotingExpanded, the mark for a quoting that must be
    // expanded on each call.
    mode = std::max(ParseEscapeMode(GetDefaultQuoting()), kQuotingExpanded);
    quoting_mode_.store(mode, std::memory_order_relaxed);
  }
  if (mode == kQuotingExpanded) {
    const GStr& quoting = GetDefaultQuoting();
    const GStr expanded = Interpolate(request, quoting, 0, false);
    mode = ParseEscapeMode(expanded);
    if (mode < 0) {
      refptr<GErrMsg> message = new GErrMsg('S', 4);
      message->SetParam("location", GThreadState::Current(false)->GetCallStack(true));
      message->SetParam("expression", expanded);
      message->SetParam("errmsg", "Unknown default_quoting specified!");
      throw new GFatalExc(message.get(), true);
    }
  }
  // Marks how far text_ has been dealt with. For "a $x b" the segment runs from 2 to 4: "a " is
  // written, then the value, then " b" after the loop.
  size_t written = 0;
  for (const GPageSegment* segment = segments_.next.get(); segment; segment = segment->next.get()) {
    // Set before the evaluation, so that an error names the expression's line.
    thread->SetLine(segment->line);
    WriteSpan(request, text_, written, static_cast<size_t>(segment->start));
    if (text_[segment->dollar_position] != '\\' && !WriteCompiled(request, *segment, mode)) {
      WriteSegmentSlowly(request, *segment, mode);
    }
    written = static_cast<size_t>(segment->end);
  }
  WriteSpan(request, text_, written, text_.GetLength());
}

void GPagePart::WriteSegmentSlowly(GPageRequest& request, const GPageSegment& segment, int mode) {
  // The value is collected whole before anything is written, because WriteSegmentValue chooses the
  // surrounding text by whether it is empty.
  GStr value;
  EvalSegment(request, value, text_.c_str() + segment.dollar_position + 1, mode, segment.expression_length, true);
  WriteSegmentValue(request.Link(), segment, value.view());
}

int GPagePart::EvalSegment(GPageRequest& request, GStr& output, const char* text, int mode, int length,
                           bool warn) const {
  return EvalDollar(request.Scopes(), output, text, mode, length, warn, DollarErrors::kFatal);
}

GStr GPagePart::Interpolate(GPageRequest& request, const GStr& text, int mode, bool warn) const {
  // A text with a prepared form is expanded from it; any other is scanned anew on each call, with
  // -1 in place of a measured expression length.
  if (const DollarText* dollars = PreparedDollars(text)) return dollars->Expand(request.Scopes(), mode, warn);
  return ExpandDollars(text, [&](GStr& output, const char* expression, int) {
    return EvalSegment(request, output, expression, mode, -1, warn);
  });
}
