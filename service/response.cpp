// Parsing of response rules: a table of the action words walked by one loop.
#include "service/response.h"

#include <climits>
#include <cstddef>

#include "platform/charclass.h"

namespace {

// How an action word is matched against the text.
enum class Match { kWhole, kPrefix };

// What follows the word.
enum class Arguments {
  kNone,
  kNumbers,         // "%d %d" into first and second
  kNumbersSwapped,  // "%d %d" into second and first
  kRestTrimmed,     // the rest of the text, trimmed, commas included
  kToCommaTrimmed,  // the rest up to its first comma, trimmed
};

struct ActionRow {
  const char* word;
  Match match;
  ResponseAction action;
  Arguments arguments;
  int first;   // default of the first number
  int second;  // default of the second number
  bool chainable;
};

constexpr ActionRow kActions[] = {
    {"ignore", Match::kWhole, ResponseAction::kIgnore, Arguments::kNone, 10, -1, false},
    {"delete", Match::kWhole, ResponseAction::kDelete, Arguments::kNone, 10, -1, false},
    {"move ", Match::kPrefix, ResponseAction::kMove, Arguments::kRestTrimmed, 10, -1, false},
    {"resetarchive", Match::kWhole, ResponseAction::kResetArchive, Arguments::kNone, 10, -1, false},
    {"retry ", Match::kPrefix, ResponseAction::kRetry, Arguments::kNumbers, 10, -1, true},
    {"beep ", Match::kPrefix, ResponseAction::kBeep, Arguments::kNumbersSwapped, 200, 440, true},
    {"flush", Match::kPrefix, ResponseAction::kFlush, Arguments::kNone, 10, -1, true},
    {"replacefile", Match::kPrefix, ResponseAction::kReplaceFile, Arguments::kNone, 10, -1, true},
    {"copylog ", Match::kPrefix, ResponseAction::kCopyLog, Arguments::kToCommaTrimmed, 10, -1, true},
};

bool Matches(const ActionRow& row, std::string_view text) {
  const std::string_view word(row.word);
  if (row.match == Match::kWhole) return charclass::EqualsNoCase(text, word);
  return charclass::StartsWithNoCase(text, word);
}

constexpr int kHighestStatus = 999;
// Every real width is below this; a rule must beat it to win.
constexpr int kNoRuleWidth = 1000;

// Reads one "%d" at *position: white space, a sign and digits (saturated to
// the int range). False when no digit follows.
bool ReadNumber(std::string_view text, size_t* position, int* value) {
  size_t at = *position;
  const auto is = [&](auto test) { return at < text.size() && test(text[at]); };
  while (is(charclass::IsSpace)) ++at;
  bool negative = false;
  if (is([](char c) { return c == '+' || c == '-'; })) negative = text[at++] == '-';
  if (!is(charclass::IsDigit)) return false;
  long long number = 0;
  while (is(charclass::IsDigit)) {
    if (number <= INT_MAX) number = number * 10 + (text[at] - '0');
    ++at;
  }
  if (negative) number = -number;
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  *value = static_cast<int>(number);
  *position = at;
  return true;
}

// "%d %d": the second number is read only after the first.
void ReadTwoNumbers(std::string_view text, int* one, int* two) {
  size_t position = 0;
  if (ReadNumber(text, &position, one)) ReadNumber(text, &position, two);
}

void ReadArguments(const ActionRow& row, const GStr& rest, ResponseRule* rule) {
  switch (row.arguments) {
    case Arguments::kNone:
      break;
    case Arguments::kNumbers:
      ReadTwoNumbers(rest.view(), &rule->first, &rule->second);
      break;
    case Arguments::kNumbersSwapped:
      ReadTwoNumbers(rest.view(), &rule->second, &rule->first);
      break;
    case Arguments::kRestTrimmed:
      rule->argument = rest.Trimmed(2);
      break;
    case Arguments::kToCommaTrimmed: {
      const long comma = rest.Find(',');
      rule->argument = (comma < 0 ? rest : rest.Left(static_cast<size_t>(comma))).Trimmed(2);
      break;
    }
  }
}

}  // namespace

void parse_response_rule(const GStr& status_list, const GStr& text, std::vector<ResponseRule>* rules) {
  // One action per turn; a chainable action followed by a comma hands the
  // text after that comma to the next turn. Each rule keeps only its own
  // part of the text, so a long chain costs memory in proportion to it.
  std::string_view rest = text.view();
  for (;;) {
    while (!rest.empty() && charclass::IsBlank(rest.front())) rest.remove_prefix(1);
    const ActionRow* found = nullptr;
    for (const ActionRow& row : kActions) {
      if (!Matches(row, rest)) continue;
      found = &row;
      break;
    }
    if (!found) {
      const GStr action(rest);
      if (rest.find(',') != std::string_view::npos) {
        throw GStr::Printf("Response '%s' specifies non-chainable action '%s'", status_list.c_str(), action.c_str());
      }
      throw GStr::Printf("Response '%s' specifies an unknown action '%s'", status_list.c_str(), action.c_str());
    }
    const size_t comma = found->chainable ? rest.find(',') : std::string_view::npos;
    const std::string_view own = rest.substr(0, comma);
    ResponseRule rule;
    rule.status_list = status_list;
    rule.action_text = GStr(own);
    rule.action = found->action;
    rule.first = found->first;
    rule.second = found->second;
    ReadArguments(*found, GStr(own.substr(std::string_view(found->word).size())), &rule);
    rules->push_back(std::move(rule));
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<StatusRange> read_status_ranges(std::string_view list) {
  std::vector<StatusRange> ranges;
  size_t at = 0;
  StatusRange range;
  while (ReadNumber(list, &at, &range.lower)) {
    range.upper = range.lower;
    if (at < list.size() && list[at] == '-') {
      ++at;
      if (!ReadNumber(list, &at, &range.upper)) range.upper = kHighestStatus;
    }
    ranges.push_back(range);
    if (at < list.size()) ++at;  // the separator
  }
  return ranges;
}

bool status_list_matches_any(std::string_view list) {
  for (const StatusRange& range : read_status_ranges(list)) {
    if (range.lower <= range.upper) return true;
  }
  return false;
}

int status_list_width(std::string_view list, int status) {
  for (const StatusRange& range : read_status_ranges(list)) {
    if (range.lower <= status && status <= range.upper) return range.upper - range.lower;
  }
  return -1;
}

int select_response_rule(const std::vector<ResponseRule>& rules, int status, int attempts) {
  int best = -1;
  int best_width = kNoRuleWidth;
  for (size_t i = 0; i < rules.size(); ++i) {
    const ResponseRule& rule = rules[i];
    if (rule.status_list.IsEmpty()) continue;
    const int width = status_list_width(rule.status_list.view(), status);
    if (width < 0) continue;
    if (rule.action == ResponseAction::kRetry && rule.second >= 0 && attempts > rule.second) {
      attempts -= rule.second;
      continue;
    }
    if (rule.action == ResponseAction::kBeep && attempts > 1) continue;
    if (width < best_width) {
      best = static_cast<int>(i);
      best_width = width;
    }
  }
  return best;
}
