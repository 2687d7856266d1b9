// ResponseRule: one action that a section takes on a file for the statuses
// of a status list. A section's rules come from its values named
// "response<status list>"; one value may chain several actions, which
// become consecutive rules with the same status list.
#pragma once

#include <string_view>
#include <vector>

#include "common/base/gstr.h"

// The actions, by their codes.
enum class ResponseAction {
  kIgnore = 0,
  kDelete = 1,
  kMove = 2,
  kResetArchive = 3,
  kRetry = 4,
  kBeep = 5,
  kFlush = 6,
  kReplaceFile = 7,
  kCopyLog = 8,
};

// The extension of the backup that "replacefile" leaves beside the file
// it replaces; a section with that action collects no file of it.
inline constexpr char kReplaceBackupExtension[] = "bak";
// The extension of an answer that "replacefile" keeps beside a name that no
// longer holds the file that was sent; never collected either.
inline constexpr char kReplaceAnswerExtension[] = "answer";

struct ResponseRule {
  GStr status_list;  // the value name after "response", lower case
  GStr action_text;  // this action's own text (up to the comma that chains the next one)
  ResponseAction action = ResponseAction::kIgnore;
  GStr argument;     // move destination, copylog directory
  int first = 0;     // retry interval in seconds (10); beep duration in ms (200)
  int second = 0;    // retry count limit (-1: none); beep frequency in Hz (440)
};

// Appends the rules of one value to rules: the first action of text (blanks
// before it skipped) and, for a chainable action followed by a comma, the
// actions after it. Words compare without regard to case. An action that is
// neither known nor chainable raises the simple error "Response '%s'
// specifies non-chainable action '%s'" (when the text holds a comma) or
// "Response '%s' specifies an unknown action '%s'".
void parse_response_rule(const GStr& status_list, const GStr& text, std::vector<ResponseRule>* rules);

// One range of a status list: the statuses from lower to upper, both included.
struct StatusRange {
  int lower = 0;
  int upper = 0;
};

// The ranges of a status list text: an integer, and after a "-" a second
// one as the upper bound (999 when none can be read), else the single
// status; one separator character follows each range. Reading stops at the
// end of the text or where no integer can be read.
std::vector<StatusRange> read_status_ranges(std::string_view list);

// The width (upper - lower) of the first range of the list that holds
// status, or -1 when none does.
int status_list_width(std::string_view list, int status);

// The index of the rule that decides a status after attempts sends, or -1.
// Rules with an empty status list are passed over; a retry rule with a count
// limit c >= 0 is passed over while attempts > c, and attempts is reduced by
// c for the rules after it; a beep rule only answers the first send. The
// narrowest range wins; of equal widths the first.
int select_response_rule(const std::vector<ResponseRule>& rules, int status, int attempts);

// Whether some status can match the list: it holds a range whose lower
// bound is not above its upper bound.
bool status_list_matches_any(std::string_view list);
