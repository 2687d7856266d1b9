// The expression lexer's text, token columns, error recording, lookup
// strictness and evaluation entry; the scanner itself is generated from
// zenscan.ll, the parser from zenparse.y.
#include "common/page/zenlexer.h"

#include <algorithm>
#include <exception>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/page/pagehost.h"
#include "common/page/pagethread.h"
#include "platform/codepage.h"
#include "platform/perfcounter.h"

// The parser generated from zenparse.y.
int ZenParse(ZenLexer& lexer);

namespace {

// A name on the stack that decides the strictness of lookups inside it.
struct StrictnessRow {
  const char* name;
  int16_t strictness;
};

constexpr StrictnessRow kStrictnessNames[] = {
    {"func(exists)", -1},         {"func(defined)", -1},   {"func(first_defined_of)", -1},
    {"func(count_defined_of)", -1}, {"func(is_set)", -1},    {"func(first_set_of)", -1},
    {"func(count_set_of)", -1},   {"(nostrict)", -1},      {"(nonstrict)", -1},
    {"(notstrict)", -1},          {"(strict)", 1},
};

// The parser's message when only the end of the text could follow.
constexpr std::string_view kExpectedEnd = "parse error, expecting `$'";

// The request that collects expression timings, when the engine keeps an
// expression log, the thread's trace options ask for timings and the
// counter's frequency is known; else null.
GExprLogTarget* TimingTarget(int64_t& frequency) {
  if (!GTracer::AnyTracesExpressions()) return nullptr;
  const GPageHost* host = GPageHost::Get();
  if (!host || !host->HasExprLog()) return nullptr;
  GThreadState* thread = GThreadState::Current(false);
  GTracer* tracer = thread ? thread->GetTracer() : nullptr;
  if (!tracer || !(tracer->GetFlags() & kTraceExpressions)) return nullptr;
  frequency = platform::QueryPerformanceFrequency();
  if (frequency <= 0) return nullptr;
  return dynamic_cast<GExprLogTarget*>(thread->GetRequestLink());
}

// The escaped text with each "&#10;" (the escape of a line feed) a line
// feed again, in one pass.
GStr WithLineFeeds(const GStr& escaped) {
  constexpr std::string_view kEscapedLineFeed = "&#10;";
  const std::string_view text = escaped.view();
  size_t at = text.find(kEscapedLineFeed);
  if (at == std::string_view::npos) return escaped;
  GStr joined;
  size_t from = 0;
  for (; at != std::string_view::npos; at = text.find(kEscapedLineFeed, from)) {
    joined.Append(text.data() + from, at - from);
    joined += '\n';
    from = at + kEscapedLineFeed.size();
  }
  return joined.Append(text.data() + from, text.size() - from);
}

}  // namespace

ZenLexer::ZenLexer(const char* text) : text_(text ? text : "") {}

ZenLexer::~ZenLexer() = default;

void ZenLexer::SetToken(int start, int end) {
  token_start_ = start;
  token_end_ = end;
}

void ZenLexer::LexerError(const char* message) {
  refptr<GErrMsg> error = new GErrMsg('S', 4);
  error->SetParam("errmsg", message == kExpectedEnd ? "parse error, expected end of expression" : message);
  SetError(error.get(), -1, -1);
}

void ZenLexer::ReportItemError(const ZenItem& item) {
  GErrMsg* error = item.GetError();
  if (!error) return;
  const bool has_data = item.GetData() != nullptr;
  SetError(error, has_data ? item.GetStart() : -1, has_data ? item.GetEnd() : -1);
}

void ZenLexer::SetResult(const ZenItem& value) {
  result_ = new ZenItem;
  result_->ShareData(value);
}

template <class Evaluation>
void ZenLexer::Guard(Evaluation&& evaluate) {
  Reset();
  try {
    evaluate();
  } catch (GFatalExc* e) {
    AddMarkedDetail();
    if (GErrMsg* message = e->GetMessage(); message && message->GetDetails().Find("Expression:") < 0) {
      message->AddDetail(GStr::Printf("Expression:\n%s\n", text_.c_str()));
    }
    throw;
  } catch (const std::exception& e) {
    GThreadState* thread = GThreadState::Current(false);
    LogError(GStr::Printf("Caught std::exception '%s':\n\t%s\n\tin expression %s\n\tat %s", StdExceptionClassName(e).c_str(),
                          e.what(), text_.c_str(), thread ? thread->GetCallStack(true).c_str() : ""));
    throw;
  }
}

void ZenLexer::Evaluate(const char* text) {
  text_ = text ? text : "";
  Guard([this] { Parse(); });
}

void ZenLexer::Evaluate(const GStr& text, const ZenLexerProgram& program) {
  text_ = text;
  Guard([&] { program.Run(*this); });
}

bool ZenLexer::TimesEvaluations() {
  int64_t frequency = 0;
  return TimingTarget(frequency) != nullptr;
}

void ZenLexer::Parse() {
  int64_t frequency = 0;
  GExprLogTarget* target = TimingTarget(frequency);
  if (!target) {
    ZenParse(*this);
    return;
  }
  const int64_t started = platform::QueryPerformanceCounter();
  ZenParse(*this);
  const int64_t ticks = platform::QueryPerformanceCounter() - started;
  target->AddExprLogEntry(text_, static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency));
}

void ZenLexer::SetError(GErrMsg* error, int start, int end) {
  const int length = static_cast<int>(std::min<size_t>(text_.GetLength(), INT32_MAX));
  marked_start_ = std::clamp(start < 0 ? token_start_ : start, 0, length);
  marked_end_ = std::clamp(std::max(end < 0 ? token_end_ : end, marked_start_), 0, length);
  GThreadState* thread = GThreadState::Current(false);
  error_position_ = thread ? thread->GetCallStack(false) : GStr();
  error_ = error;
  detail_pending_ = true;
  // The lines passed so far belong to the script position from now on.
  GPageThreadLink* link = GPageThreadLink::Current(false);
  if (link && link->GetLine() >= 0) link->SetLine(link->GetLine() + line_count_);
  line_count_ = 0;
}

void ZenLexer::AddMarkedDetail() {
  if (!detail_pending_) return;
  detail_pending_ = false;
  // The mark takes whole characters: its start moves back to the start of
  // the character it falls in, its end forward past the character it cuts.
  const std::string_view text = text_.view();
  const size_t start = CharacterCut(text, static_cast<size_t>(marked_start_));
  size_t end = CharacterCut(text, static_cast<size_t>(marked_end_));
  if (end < static_cast<size_t>(marked_end_)) end += codepage::Utf8CharacterLength(text, end);
  const GStr marked = HtmlEscape(GStr(text.substr(0, start))) + " <font color=\"red\"><b><u> " +
                      HtmlEscape(GStr(text.substr(start, end - start))) + " </u></b></font> " +
                      HtmlEscape(GStr(text.substr(end)));
  error_->AddDetail(
      GStr::Printf("Expression at %s:\n%s\n", error_position_.c_str(), WithLineFeeds(marked).c_str()));
}

refptr<GErrMsg> ZenLexer::GetError() {
  AddMarkedDetail();
  return error_;
}

void ZenLexer::PopName() {
  if (!names_.empty()) names_.pop_back();
}

int16_t ZenLexer::GetLookupStrictness() const {
  for (auto name = names_.rbegin(); name != names_.rend(); ++name) {
    for (const StrictnessRow& row : kStrictnessNames) {
      if (*name == row.name) return row.strictness;
    }
  }
  return 0;
}
