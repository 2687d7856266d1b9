// The expression lexer's text, token columns, error recording and lookup
// strictness; the scanner itself is generated from zenscan.ll.
#include "common/page/zenlexer.h"

#include <algorithm>

#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"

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

}  // namespace

ZenLexer::ZenLexer(const char* text) : text_(text ? text : "") {}

ZenLexer::~ZenLexer() = default;

void ZenLexer::SetToken(int start, int end) {
  token_start_ = start;
  token_end_ = end;
}

void ZenLexer::LexerError(const char* message) {
  refptr<GErrMsg> error = new GErrMsg('S', 4);
  error->SetParam("errmsg", message);
  SetError(error.get(), -1, -1);
}

void ZenLexer::SetError(GErrMsg* error, int start, int end) {
  const int length = static_cast<int>(std::min<size_t>(text_.GetLength(), INT32_MAX));
  start = std::clamp(start < 0 ? token_start_ : start, 0, length);
  end = std::clamp(std::max(end < 0 ? token_end_ : end, start), 0, length);
  GStr marked = HtmlEscape(text_.Left(start)) + " <font color=\"red\"><b><u> " +
                HtmlEscape(text_.Mid(start, end - start)) + " </u></b></font> " + HtmlEscape(text_.Mid(end));
  for (size_t at = marked.view().find("&#10;"); at != std::string_view::npos; at = marked.view().find("&#10;", at + 1)) {
    marked.Splice(at, 5, "\n");
  }
  GThreadState* thread = GThreadState::Current(false);
  const GStr position = thread ? thread->GetCallStack(false) : GStr();
  error->AddDetail(GStr::Printf("Expression at %s:\n%s\n", position.c_str(), marked.c_str()));
  error_ = error;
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
