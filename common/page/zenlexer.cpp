// The expression lexer's text, token columns and lookup strictness.
#include "common/page/zenlexer.h"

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

void ZenLexer::SetToken(int start, int end) {
  token_start_ = static_cast<int16_t>(start);
  token_end_ = static_cast<int16_t>(end);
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
