// ZenLexer: the expression lexer of the page language. It owns the text of
// the expression being evaluated and scans it into tokens (a table-driven
// scanner generated from zenscan.ll), knows the columns of the current token,
// holds the evaluation's error and result, and keeps the stack of enclosing
// call and cast names from which the strictness of variable lookups follows.
// The value operations (ZenOps) read it.
#pragma once

#include <cstdint>
#include <vector>

#if !defined(yyFlexLexerOnce)
#include <FlexLexer.h>
#endif

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

// The token numbers the scanner returns; a single character that is no
// other token is returned as its own code, and 0 ends the input.
struct ZenToken {
  enum : int {
    RSH_ASSIGN = 258,
    LSH_ASSIGN = 259,
    ADD_ASSIGN = 260,
    SUB_ASSIGN = 261,
    MUL_ASSIGN = 262,
    DIV_ASSIGN = 263,
    MOD_ASSIGN = 264,
    AND_ASSIGN = 265,
    OR_ASSIGN = 266,
    XOR_ASSIGN = 267,
    BOOL_AND_ASSIGN = 268,
    BOOL_OR_ASSIGN = 269,
    OR = 270,
    AND = 271,
    NAMES = 272,
    EQ = 273,
    NE = 274,
    LT = 275,
    GT = 276,
    LE = 277,
    GE = 278,
    LSH = 279,
    RSH = 280,
    NOT = 281,
    INCR = 282,
    DECR = 283,
    UMINUS = 284,
    IDENTIFIER = 285,
    CONSTANT = 286,
    CAST = 287,
  };
};

class ZenLexer;

// What evaluates an expression in place of scanning and parsing its text:
// a compiled form of it, run on the lexer that holds the text. It sets the
// result (SetResult) or records its first error as the parser's actions do
// (ReportItemError, at the current token SetToken placed).
class ZenLexerProgram {
 public:
  virtual void Run(ZenLexer& lexer) const = 0;

 protected:
  ~ZenLexerProgram() = default;
};

// The scanner takes the longest match, the earlier rule winning ties (so
// "and" is the operator, not a name). Every token stamps its value with its
// start and end column and the lines passed, saturated to 16 bits; the
// lexer itself keeps exact byte offsets, so a text longer than 32767 bytes
// never makes it look outside the text. A quote whose literal has no
// closing quote is a lone character, and the scan stays linear however
// many such quotes follow it. Scanner faults, overlong hexadecimal
// constants and regular expressions that do not compile are recorded as the
// evaluation's error; nothing stops the scan.
class ZenLexer : public yyFlexLexer {
 public:
  // Keeps a copy of the text (null: no text); no result, no error, no name
  // stack yet.
  explicit ZenLexer(const char* text);
  ~ZenLexer() override;
  ZenLexer(const ZenLexer&) = delete;
  ZenLexer& operator=(const ZenLexer&) = delete;

  // Starts an evaluation: the scanner's buffer flushed, columns and line
  // count 0, reading from the start of the text, no error, a fresh undef
  // result, and a name stack of one empty entry.
  void Reset();
  // The next token, with its value and position stored in value; skips
  // blanks and comments; 0 at the end of the text.
  int Scan(ZenItem& value);

  // The expression text ("" without one).
  const GStr& GetText() const { return text_; }
  // Byte offsets of the current token in the text; the end is exclusive.
  int GetTokenStart() const { return token_start_; }
  int GetTokenEnd() const { return token_end_; }
  // Places the current token; the scanner calls it for every match.
  void SetToken(int start, int end);
  // Newlines passed since the last recorded error.
  int GetLineCount() const { return line_count_; }
  // Sets them as the scanner would have counted them up to the current
  // token (a compiled form that records an error places it so).
  void SetLineCount(int lines) { line_count_ = lines; }

  // The parser pushes "(%s)" for a cast, "func(%s)" for a function call and
  // "method(%s)" for a method call, and pops it when the construct ends.
  void PushName(const GStr& name) { names_.push_back(name); }
  void PopName();

  // The strictness of a variable lookup at the current position: -1 inside
  // an existence test or a lenient cast, 1 inside a "(strict)" cast (the
  // innermost of these wins), 0 elsewhere (the scope decides).
  int16_t GetLookupStrictness() const;

  // Records error as the evaluation's error (replacing an earlier one) with
  // the text from start to end marked in its detail; a negative column
  // means the current token's, and both are cut to the text. The detail is
  // written when the error is read (GetError, or an exception leaving
  // Evaluate): a scan that records an error per token copies the text once,
  // not once per token.
  void SetError(GErrMsg* error, int start, int end);
  // Records S004 "Expression error" with the message at the current token;
  // the parser's message for an expected end of input reads "parse error,
  // expected end of expression".
  void LexerError(const char* message) override;
  // Records the error attached to item at the item's columns (the current
  // token's when the item has no data).
  void ReportItemError(const ZenItem& item);

  // Evaluates text (null: the empty text): scans and parses it anew,
  // computing values as rules reduce. Afterwards GetResult holds the value
  // (undef when nothing was computed) and GetError the first error (null on
  // success). Errors of operations and built-in functions are recorded;
  // other engine exceptions leave with the detail "Expression:" and the
  // text, a std::exception is logged with the text and leaves too. When the
  // engine keeps an expression log and the thread's trace options ask for
  // it, the evaluation is timed and the time handed to the request.
  void Evaluate(const char* text);
  // The same with program in place of the scanner and the parser: text is
  // only shown by errors, which are recorded, detailed and passed on as
  // Evaluate's are. (Not timed: a caller that times evaluations for the
  // expression log lets Evaluate answer.)
  void Evaluate(const GStr& text, const ZenLexerProgram& program);

  // Whether evaluations on the calling thread are timed for the expression
  // log (see Evaluate); while no tracer's options ask for expression
  // timings, one read of a counter.
  static bool TimesEvaluations();

  // The evaluation's error (null when it succeeded), with its detail, and
  // result (a new undef value for an evaluation that set none).
  refptr<GErrMsg> GetError();
  refptr<ZenItem> GetResult() const { return result_ ? result_ : refptr<ZenItem>(new ZenItem(new ZenItemData)); }
  // The parser's final value: the result takes its name and data.
  void SetResult(const ZenItem& value);

 protected:
  // Hands the scanner as much of the unread text as room allows; 0 at its
  // end.
  int LexerInput(char* buffer, int room) override;

 private:
  // The entry point flex would call by default; Scan is the real one.
  int yylex() override;
  // Moves the current token past the match of length bytes.
  void Advance(const char* match, int length);
  // Makes the current token the lone opening quote of match, a quoted
  // literal of length bytes that found no closing quote, and notes how far
  // a quote of its kind opens no literal.
  void OpenQuote(const char* match, int length);
  // Picks the scanner's start condition for the token after the current
  // one: whether it lies inside a failed literal's stretch of either kind.
  void FollowOpenQuotes();
  // Stamps value with the current token's position and returns token.
  int Finish(ZenItem& value, int token) const;
  // Parses the text, timed for the expression log when that is asked for.
  void Parse();
  // Runs evaluate (the parse or a program) on the text after Reset, with the
  // detail and log that an exception leaving an evaluation gets.
  template <class Evaluation>
  void Guard(Evaluation&& evaluate);
  // Adds the recorded error's detail, "Expression at", its script position
  // and the text with the failing part marked, unless it has it already.
  void AddMarkedDetail();
  // The values of the literal tokens.
  void HexValue(ZenItem& value, const char* match, int length);
  void RegexpValue(ZenItem& value, const char* match, int length);

  GStr text_;
  size_t read_position_ = 0;
  int token_start_ = 0;
  int token_end_ = 0;
  int line_count_ = 0;
  // Where the stretches of the last failed "..." and '...' literals end
  // (0: none yet); a quote of the kind before its end opens no literal.
  int double_open_end_ = 0;
  int single_open_end_ = 0;
  refptr<GErrMsg> error_;
  // Where error_'s detail marks the text, and the script position it
  // names, while the detail is still to be written.
  bool detail_pending_ = false;
  int marked_start_ = 0;
  int marked_end_ = 0;
  GStr error_position_;
  refptr<ZenItem> result_;  // null until SetResult
  std::vector<GStr> names_;  // innermost last
};
