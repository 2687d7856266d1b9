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

bool Matches(const ActionRow& row, const GStr& text) {
  const std::string_view word(row.word);
  if (row.match == Match::kWhole) return text.EqualsNoCase(word);
  return text.GetLength() >= word.size() && text.Left(word.size()).EqualsNoCase(word);
}

// Reads one "%d" at *position: white space, a sign and digits (saturated to
// the int range). False when no digit follows.
bool ReadNumber(const char* text, size_t* position, int* value) {
  size_t at = *position;
  while (charclass::IsSpace(text[at])) ++at;
  bool negative = false;
  if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
  if (!charclass::IsDigit(text[at])) return false;
  long long number = 0;
  while (charclass::IsDigit(text[at])) {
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
void ReadTwoNumbers(const char* text, int* one, int* two) {
  size_t position = 0;
  if (ReadNumber(text, &position, one)) ReadNumber(text, &position, two);
}

void ReadArguments(const ActionRow& row, const GStr& rest, ResponseRule* rule) {
  switch (row.arguments) {
    case Arguments::kNone:
      break;
    case Arguments::kNumbers:
      ReadTwoNumbers(rest.c_str(), &rule->first, &rule->second);
      break;
    case Arguments::kNumbersSwapped:
      ReadTwoNumbers(rest.c_str(), &rule->second, &rule->first);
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
  size_t start = 0;
  while (start < text.GetLength() && charclass::IsBlank(text[start])) ++start;
  const GStr action_text = text.Mid(start);

  for (const ActionRow& row : kActions) {
    if (!Matches(row, action_text)) continue;
    ResponseRule rule;
    rule.status_list = status_list;
    rule.action_text = action_text;
    rule.action = row.action;
    rule.first = row.first;
    rule.second = row.second;
    ReadArguments(row, action_text.Mid(std::string_view(row.word).size()), &rule);
    rules->push_back(rule);
    const long comma = action_text.Find(',');
    if (row.chainable && comma >= 0) {
      parse_response_rule(status_list, action_text.Mid(static_cast<size_t>(comma) + 1), rules);
    }
    return;
  }
  if (action_text.Find(',') >= 0) {
    throw GStr::Printf("Response '%s' specifies non-chainable action '%s'", status_list.c_str(), action_text.c_str());
  }
  throw GStr::Printf("Response '%s' specifies an unknown action '%s'", status_list.c_str(), action_text.c_str());
}
