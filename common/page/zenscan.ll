/* The token rules of the expression language, in matching order: the
   scanner takes the longest match and, between matches of equal length,
   the earlier rule. Keywords are exact lower case or all upper case; any
   other mix of cases is a name. flex turns this file into the transition
   table of ZenLexer::Scan. */

%option c++ yyclass="ZenLexer" noyywrap nodefault never-interactive nounistd 8bit warn
%option noinput nounput

/* Inside the stretch of a quoted literal that found no closing quote, a
   quote of the same kind opens no literal: it is a lone character. Every
   other rule holds in every condition. */
%x DOUBLE_OPEN SINGLE_OPEN BOTH_OPEN

%{
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "common/base/exceptions.h"
#include "common/page/zenlexer.h"

#undef YY_DECL
#define YY_DECL int ZenLexer::Scan(ZenItem& value)
#define YY_USER_ACTION Advance(yytext, static_cast<int>(yyleng));
#define YY_NO_UNISTD_H
// Each read may fill all the room the buffer has. The scanner scans the
// token it is inside again after every read, and its buffer doubles when a
// token fills it, so a long token is scanned a few times, not once per
// read.
#define YY_READ_BUF_SIZE INT_MAX

namespace {

// The text of a decimal number token read as a double, without the locale.
double DecimalValue(const char* text, int length) {
  double number = 0;
  std::from_chars(text, text + length, number);
  return number;
}

// The count of digits after the point of a number token.
int FractionDigits(const char* text, int length) {
  const char* point = static_cast<const char*>(std::memchr(text, '.', length));
  return point ? static_cast<int>(text + length - point - 1) : 0;
}

// The longest hexadecimal constant: "0x" and 16 digits.
constexpr int kMaxHexLength = 18;

}  // namespace
%}

LETTER   [A-Za-z_\xC4\xC5\xD6\xE4\xE5\xF6]
DIGIT    [0-9]
HEXDIGIT [0-9A-Fa-f]
NAME     {LETTER}({LETTER}|{DIGIT})*

%%

<*>{
">>="   { value.Clear(); return Finish(value, ZenToken::RSH_ASSIGN); }
"<<="   { value.Clear(); return Finish(value, ZenToken::LSH_ASSIGN); }
"+="    { value.Clear(); return Finish(value, ZenToken::ADD_ASSIGN); }
"-="    { value.Clear(); return Finish(value, ZenToken::SUB_ASSIGN); }
"*="    { value.Clear(); return Finish(value, ZenToken::MUL_ASSIGN); }
"/="    { value.Clear(); return Finish(value, ZenToken::DIV_ASSIGN); }
"%="    { value.Clear(); return Finish(value, ZenToken::MOD_ASSIGN); }
"&="    { value.Clear(); return Finish(value, ZenToken::AND_ASSIGN); }
"|="    { value.Clear(); return Finish(value, ZenToken::OR_ASSIGN); }
"^="    { value.Clear(); return Finish(value, ZenToken::XOR_ASSIGN); }
"&&="   { value.Clear(); return Finish(value, ZenToken::BOOL_AND_ASSIGN); }
"||="   { value.Clear(); return Finish(value, ZenToken::BOOL_OR_ASSIGN); }
">>"    { value.Clear(); return Finish(value, ZenToken::RSH); }
"<<"    { value.Clear(); return Finish(value, ZenToken::LSH); }
"++"    { value.Clear(); return Finish(value, ZenToken::INCR); }
"--"    { value.Clear(); return Finish(value, ZenToken::DECR); }
"&&"|"and"|"AND"  { value.Clear(); return Finish(value, ZenToken::AND); }
"||"|"or"|"OR"    { value.Clear(); return Finish(value, ZenToken::OR); }
"!"|"not"|"NOT"   { value.Clear(); return Finish(value, ZenToken::NOT); }
"<="    { value.Clear(); return Finish(value, ZenToken::LE); }
">="    { value.Clear(); return Finish(value, ZenToken::GE); }
"<"     { value.Clear(); return Finish(value, ZenToken::LT); }
">"     { value.Clear(); return Finish(value, ZenToken::GT); }
"=="    { value.Clear(); return Finish(value, ZenToken::EQ); }
"!="    { value.Clear(); return Finish(value, ZenToken::NE); }
"=>"    { value.Clear(); return Finish(value, ZenToken::NAMES); }
"true"|"TRUE"     { value.SetBool(true); return Finish(value, ZenToken::CONSTANT); }
"false"|"FALSE"   { value.SetBool(false); return Finish(value, ZenToken::CONSTANT); }
"null"|"NULL"|"undef"|"UNDEF" { value.Clear(); return Finish(value, ZenToken::CONSTANT); }
"bool"|"num"|"number"|"int"|"date"|"time"|"datetime"|"string"|"list"|"hash"|"regex"|"regexp"|"binary"|"none"|"html"|"url"|"sql"|"rtf"|"quote"|"strict"|"nonstrict"|"notstrict"|"nostrict" {
          value.SetIdentifier(GStr(yytext, yyleng)); return Finish(value, ZenToken::CAST); }
{NAME}"::"{NAME}  { value.SetIdentifier(GStr(yytext, yyleng)); return Finish(value, ZenToken::IDENTIFIER); }
{NAME}            { value.SetIdentifier(GStr(yytext, yyleng)); return Finish(value, ZenToken::IDENTIFIER); }
{DIGIT}+          { value.SetNumber(DecimalValue(yytext, yyleng), 0); return Finish(value, ZenToken::CONSTANT); }
0[xX]{HEXDIGIT}+  { HexValue(value, yytext, yyleng); return Finish(value, ZenToken::CONSTANT); }
{DIGIT}+"."{DIGIT}+ |
"."{DIGIT}+       { value.SetNumber(DecimalValue(yytext, yyleng), FractionDigits(yytext, yyleng));
                    return Finish(value, ZenToken::CONSTANT); }
}
<INITIAL,SINGLE_OPEN>\"([^"\\]|\\.)*\" { value.SetString(yytext + 1, yyleng - 2, true); return Finish(value, ZenToken::CONSTANT); }
<INITIAL,DOUBLE_OPEN>'([^'\\]|\\.)*'   { value.SetString(yytext + 1, yyleng - 2, true); return Finish(value, ZenToken::CONSTANT); }
<INITIAL,SINGLE_OPEN>\"([^"\\]|\\.)*  { OpenQuote(yytext, yyleng); yyless(1); value.Clear(); return Finish(value, '"'); }
<INITIAL,DOUBLE_OPEN>'([^'\\]|\\.)*    { OpenQuote(yytext, yyleng); yyless(1); value.Clear(); return Finish(value, '\''); }
<*>{
"/*"[^*]*"*/"     { }
"~/"([^/\\]|\\.)+"/"[A-Za-z]* { RegexpValue(value, yytext, yyleng); return Finish(value, ZenToken::CONSTANT); }
"//".*            { }
[ \t\n\v\f\r]+    { }
.                 { value.Clear(); return Finish(value, static_cast<unsigned char>(yytext[0])); }
}

%%


void ZenLexer::Reset() {
  if (YY_CURRENT_BUFFER) yy_flush_buffer(YY_CURRENT_BUFFER);
  BEGIN(INITIAL);
  token_start_ = 0;
  token_end_ = 0;
  line_count_ = 0;
  double_open_end_ = 0;
  single_open_end_ = 0;
  read_position_ = 0;
  error_ = nullptr;
  detail_pending_ = false;
  result_ = nullptr;
  names_.assign(1, GStr());
}

int ZenLexer::LexerInput(char* buffer, int room) {
  const size_t count = std::min(static_cast<size_t>(std::max(room, 0)),
                                text_.GetLength() - std::min(read_position_, text_.GetLength()));
  std::memcpy(buffer, text_.c_str() + read_position_, count);
  read_position_ += count;
  return static_cast<int>(count);
}

int ZenLexer::yylex() {
  LexerError("old function yylex() called!");
  return 0;
}

void ZenLexer::Advance(const char* match, int length) {
  token_start_ = token_end_;
  token_end_ = token_start_ + length;
  line_count_ += static_cast<int>(std::count(match, match + length, '\n'));
  FollowOpenQuotes();
}

// A quoted literal that fails ends where its scan stopped (at the text's
// end, or at a backslash before a line feed). A later quote of its kind
// inside that stretch fails at the same place: the stretch holds no quote
// that is not escaped, and backslashes pair up alike from either start. So
// within it such quotes are lone characters, and each byte is scanned for a
// literal once, not once per quote before it.
void ZenLexer::OpenQuote(const char* match, int length) {
  line_count_ -= static_cast<int>(std::count(match + 1, match + length, '\n'));
  token_end_ = token_start_ + 1;
  (match[0] == '"' ? double_open_end_ : single_open_end_) = token_start_ + length;
  FollowOpenQuotes();
}

void ZenLexer::FollowOpenQuotes() {
  const bool in_double = token_end_ < double_open_end_;
  const bool in_single = token_end_ < single_open_end_;
  BEGIN(in_double ? (in_single ? BOTH_OPEN : DOUBLE_OPEN) : (in_single ? SINGLE_OPEN : INITIAL));
}

int ZenLexer::Finish(ZenItem& value, int token) const {
  value.SetAttributes(token_start_, token_end_, line_count_);
  return token;
}

void ZenLexer::HexValue(ZenItem& value, const char* match, int length) {
  if (length > kMaxHexLength) {
    value.SetNumber(0, 0);
    LexerError("Invalid hex constant (exceeds 64 bits)");
    return;
  }
  uint64_t bits = 0;
  std::from_chars(match + 2, match + length, bits, 16);
  value.SetNumber(static_cast<double>(static_cast<int64_t>(bits)), 0);
}

// A literal that does not compile is a scanning error like any other: it is
// recorded, not raised and logged on the spot, so that an expression full of
// such literals costs no more than its scan.
void ZenLexer::RegexpValue(ZenItem& value, const char* match, int length) {
  refptr<GErrMsg> failure;
  value.SetRegexpText(match + 1, length - 1, true, &failure);
  if (!failure) return;
  SetError(failure.get(), token_start_, token_end_);
  value.SetRegexp(GStr(), GStr());
}
