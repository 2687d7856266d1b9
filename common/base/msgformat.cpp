// Expansion of "$name" and "${expression}" in message templates.
//
// The expressions understood here are those that message templates use
// ("$name(...)" calls a function):
// text and number literals, variable names, the casts (string), (int) and
// (html), "+", "-", "*", "/", "==", "!=", the conditional "a ? b : c",
// parentheses, and the functions is_set, expand, hex and format. Widths of
// hex and precisions of format are at most 64; nesting is at most 200 deep.
#include "common/base/msgformat.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/zendata.h"
#include "platform/charclass.h"

namespace {

using Value = refptr<ZenItem>;

bool IsNameStart(char c) { return charclass::IsAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return charclass::IsAlnum(c) || c == '_'; }

// Length of a variable name at text[pos]: identifier parts joined by "::".
size_t NameLength(const GStr& text, size_t pos) {
  // The separator counts only when another identifier follows: "a::b" gives 4, while "a::" and
  // "a::1" give 1 and leave the colons to the caller. 0 means that no name starts here.
  size_t end = pos;
  while (end < text.GetLength() && IsNameStart(text[end])) {
    while (end < text.GetLength() && IsNameChar(text[end])) ++end;
    if (end + 2 < text.GetLength() && text[end] == ':' && text[end + 1] == ':' && IsNameStart(text[end + 2])) {
      end += 2;
    } else {
      break;
    }
  }
  return end - pos;
}

Value Text(const GStr& text) { return ZenItem::String(text); }
Value Number(double x, int precision) { return ZenItem::Number(x, precision); }
// Anything but a number counts as precision 0, so it never raises the maximum taken for sums and
// products.
int PrecisionOf(const Value& v) { return v->GetData() && v->Type() == ZEN_NUMBER ? v->GetData()->Precision() : 0; }

// A recursive-descent evaluator over one expression of a text.
class ExpressionParser {
 public:
  // Keeps references to variables and text, so both must outlive the parser. pos is an index into
  // the whole text, which lets the caller carry on from Position() afterwards.
  ExpressionParser(const GVariableSource& variables, const GStr& text, size_t pos)
      : variables_(variables), text_(text), pos_(pos) {}

  Value ParseExpression() {
    const NestingGuard nesting(*this);
    // Values are computed while parsing, so both branches are evaluated before the condition picks
    // one. The last operand is a whole expression, so a ? b : c ? d : e groups as a ? b : (c ? d :
    // e).
    Value condition = ParseComparison();
    if (!Accept('?')) return condition;
    Value yes = ParseExpression();
    Expect(':');
    Value no = ParseExpression();
    return condition->AsBool() ? yes : no;
  }

  // A single operand, such as the function call of "$format(...)".
  Value ParseOperand() { return ParsePrimary(); }

  void Expect(char c) {
    if (!Accept(c)) Fail(GStr::Printf("'%c' expected", c));
  }

  size_t Position() const { return pos_; }

 private:
  // Counts one level of recursion for its lifetime; too deep a nesting fails
  // instead of exhausting the stack.
  class NestingGuard {
   public:
    explicit NestingGuard(ExpressionParser& parser) : parser_(parser) {
      // A pair of parentheses passes through both ParseExpression and ParseUnary and so uses two
      // levels: ((1)) reaches depth 6.
      if (++parser_.depth_ > kMaxDepth) parser_.Fail("expression nested too deeply");
    }
    ~NestingGuard() { --parser_.depth_; }

   private:
    ExpressionParser& parser_;
  };

  void SkipBlanks() {
    while (pos_ < text_.GetLength() && charclass::IsSpace(text_[pos_])) ++pos_;
  }

  char Peek() {
    SkipBlanks();
    // The NUL returned at the end matches no operator, so the operator loops stop there without a
    // length check of their own.
    return pos_ < text_.GetLength() ? text_[pos_] : '\0';
  }

  // On a mismatch only the blanks before the character are consumed, so the caller can try another
  // alternative at the same place.
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  bool AcceptPair(const char* pair) {
    SkipBlanks();
    // The two characters must be adjacent, and the length check keeps the second read inside the
    // text. A single '=' stays unread for the caller to reject.
    if (pos_ + 1 >= text_.GetLength() || text_[pos_] != pair[0] || text_[pos_ + 1] != pair[1]) return false;
    pos_ += 2;
    return true;
  }

  [[noreturn]] void Fail(const GStr& reason) {
    refptr<GErrMsg> message = new GErrMsg('S', 4);
    // The position counts from the start of the whole text, not of the expression, and so matches
    // the text passed as expr.
    message->SetParam("errmsg", GStr::Printf("%s at position %zu", reason.c_str(), pos_));
    message->SetParam("expr", text_);
    throw new GFuncExc(message.get());
  }

  Value ParseComparison() {
    Value left = ParseAdditive();
    for (;;) {
      const bool equal = AcceptPair("==");
      if (!equal && !AcceptPair("!=")) return left;
      Value right = ParseAdditive();
      bool same;
      // Values are compared as numbers only when both are numbers: 1.0 == 1 holds, while '1.0' ==
      // 1 compares the texts.
      if (left->Type() == ZEN_NUMBER && right->Type() == ZEN_NUMBER) {
        same = left->AsDouble() == right->AsDouble();
      } else {
        same = left->GetCStr() == right->GetCStr();
      }
      // With "!=", equal is false, so the result is true exactly when the operands differ.
      left = ZenItem::Bool(same == equal);
    }
  }

  Value ParseAdditive() {
    Value left = ParseMultiplicative();
    for (;;) {
      const char op = Peek();
      if (op != '+' && op != '-') return left;
      ++pos_;
      Value right = ParseMultiplicative();
      const bool numbers = left->Type() == ZEN_NUMBER && right->Type() == ZEN_NUMBER;
      // The sum keeps the finer precision of the two: 1.5 + 2.25 gets 2 decimals.
      const int precision = std::max(PrecisionOf(left), PrecisionOf(right));
      // One operand that is not a number turns "+" into joining, decided anew at each step from
      // the left: 1 + 2 + 'a' gives "3a", but 'a' + 1 + 2 gives "a12". "-" always calculates.
      if (op == '+' && !numbers) {
        left = Text(left->GetCStr() + right->GetCStr());
      } else {
        const double sum = op == '+' ? left->AsDouble() + right->AsDouble() : left->AsDouble() - right->AsDouble();
        left = Number(sum, precision);
      }
    }
  }

  Value ParseMultiplicative() {
    Value left = ParseUnary();
    for (;;) {
      const char op = Peek();
      if (op != '*' && op != '/') return left;
      ++pos_;
      Value right = ParseUnary();
      const double a = left->AsDouble(), b = right->AsDouble();
      // Checked first so that no infinity or NaN ends up in a message.
      if (op == '/' && b == 0) Fail("division by zero");
      // A quotient can need decimals that its operands lack, as 1 / 4 does, so division does not
      // take over their precision.
      const int precision = op == '/' ? ZenItemData::kDefaultPrecision : std::max(PrecisionOf(left), PrecisionOf(right));
      left = Number(op == '*' ? a * b : a / b, precision);
    }
  }

  // "(string)", "(int)" or "(html)" before an operand, or nothing.
  bool ParseCast(GStr& cast) {
    const size_t start = pos_;
    if (!Accept('(')) return false;
    SkipBlanks();
    const size_t length = NameLength(text_, pos_);
    cast = text_.Mid(pos_, length);
    pos_ += length;
    if ((cast == "string" || cast == "int" || cast == "html") && Accept(')')) return true;
    // What followed was an ordinary parenthesis such as "(a + b)", so the position goes back for
    // ParsePrimary to read it. cast may have been overwritten and means something only when true
    // is returned.
    pos_ = start;
    return false;
  }

  Value ParseUnary() {
    // Chains such as "- - x" or repeated casts recurse here without passing ParseExpression, so
    // this level needs its own count.
    const NestingGuard nesting(*this);
    GStr cast;
    if (ParseCast(cast)) {
      // A cast applies to the next operand alone: (int) a / b converts a and then divides.
      Value operand = ParseUnary();
      if (cast == "int") return Number(operand->AsNumber(), 0);
      if (cast == "html") return Text(HtmlEscape(operand->GetCStr()));
      return Text(operand->GetCStr());
    }
    if (Accept('-')) {
      Value operand = ParseUnary();
      return Number(-operand->AsDouble(), PrecisionOf(operand));
    }
    return ParsePrimary();
  }

  Value ParsePrimary() {
    const char c = Peek();
    if (c == '\'' || c == '"') return Text(ParseLiteral(c));
    if (charclass::IsDigit(c)) return ParseNumber();
    if (Accept('(')) {
      Value inner = ParseExpression();
      Expect(')');
      return inner;
    }
    const size_t length = NameLength(text_, pos_);
    if (length == 0) Fail(c ? GStr::Printf("unexpected '%c'", c) : GStr("unexpected end of expression"));
    const GStr name = text_.Mid(pos_, length);
    pos_ += length;
    if (Accept('(')) return CallFunction(name);
    Value value = variables_.GetVariable(name, 0);
    // A missing value becomes an empty item, so the operators can use their operands without
    // testing for null.
    return value ? value : Value(new ZenItem);
  }

  GStr ParseLiteral(char quote) {
    ++pos_;
    GStr literal;
    while (pos_ < text_.GetLength() && text_[pos_] != quote) {
      char c = text_[pos_++];
      // An escaped character other than n or t stands for itself, which is how a quote or a
      // backslash gets into a literal.
      if (c == '\\' && pos_ < text_.GetLength()) {
        c = text_[pos_++];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
      }
      literal += c;
    }
    if (pos_ >= text_.GetLength()) Fail("unterminated text");
    ++pos_;
    return literal;
  }

  Value ParseNumber() {
    const char* start = text_.c_str() + pos_;
    char* end = nullptr;
    const double x = std::strtod(start, &end);
    pos_ += static_cast<size_t>(end - start);
    const GStr digits(start, static_cast<size_t>(end - start));
    // The digits written after the point become the precision: "1.50" has length 4 and its point
    // at 1, giving 2; "12" gives 0.
    const long dot = digits.Find('.');
    return Number(x, dot < 0 ? 0 : static_cast<int>(digits.GetLength() - static_cast<size_t>(dot) - 1));
  }

  // The width or precision in the second argument: 0 when absent or
  // negative; beyond kMaxWidth the expression fails.
  int Width(const std::vector<Value>& args, const char* function) {
    const int width = args.size() > 1 ? args[1]->AsNumber() : 0;
    // The limit bounds the padding and decimals a template can request, since the width goes
    // straight into the printf formats below.
    if (width > kMaxWidth) Fail(GStr::Printf("%s width %d above %d", function, width, kMaxWidth));
    return width < 0 ? 0 : width;
  }

  // is_set takes a variable name and tests it without raising.
  Value CallFunction(const GStr& name) {
    if (name.EqualsNoCase("is_set")) {
      // The name is read directly, not through ParseExpression, which would look the variable up
      // in the ordinary way. So is_set(a + b) fails with "')' expected".
      SkipBlanks();
      const size_t length = NameLength(text_, pos_);
      if (length == 0) Fail("is_set needs a variable name");
      const GStr var = text_.Mid(pos_, length);
      pos_ += length;
      Expect(')');
      return ZenItem::Bool(variables_.GetVariable(var, -1).get() != nullptr);
    }
    // Arguments are evaluated before the name is matched, so an error inside one is reported ahead
    // of an unknown function.
    std::vector<Value> args;
    if (!Accept(')')) {
      do {
        args.push_back(ParseExpression());
      } while (Accept(','));
      Expect(')');
    }
    if (name.EqualsNoCase("expand") && args.size() == 1) return Text(FormatTemplate(variables_, args[0]->GetCStr()));
    if (name.EqualsNoCase("hex") && !args.empty()) {
      const int digits = Width(args, "hex");
      // hex(255, 4) gives "00FF". The cast to unsigned prints a negative number as its two's
      // complement, so hex(-1) gives "FFFFFFFF".
      return Text(GStr::Printf("%0*X", digits, static_cast<unsigned>(args[0]->AsNumber())));
    }
    if (name.EqualsNoCase("format") && !args.empty()) {
      const int decimals = Width(args, "format");
      return Text(GStr::Printf("%.*f", decimals, args[0]->AsDouble()));
    }
    // Reached for an unknown name and also for a known one with an unsuitable argument count, such
    // as expand with two.
    refptr<GErrMsg> message = new GErrMsg('S', 5);
    message->SetParam("badfunc", name);
    message->SetParam("expr", text_);
    throw new GFuncExc(message.get());
  }

  static constexpr int kMaxDepth = 200;
  static constexpr int kMaxWidth = 64;

  const GVariableSource& variables_;
  const GStr& text_;
  size_t pos_;
  int depth_ = 0;
};

}  // namespace

GStr FormatTemplate(const GVariableSource& variables, const GStr& text) {
  if (text.Find('$') < 0) return text;
  GStr result;
  size_t pos = 0;
  const size_t n = text.GetLength();
  while (pos < n) {
    const char c = text[pos];
    // Only a backslash directly before '$' is an escape: "\$5" gives "$5". Before any other
    // character it is copied unchanged.
    if (c == '\\' && pos + 1 < n && text[pos + 1] == '$') {
      result += '$';
      pos += 2;
      continue;
    }
    if (c != '$') {
      result += c;
      ++pos;
      continue;
    }
    if (pos + 1 < n && text[pos + 1] == '{') {
      ExpressionParser parser(variables, text, pos + 2);
      Value value = parser.ParseExpression();
      // The parser finds the closing brace itself, so a '}' inside a literal, as in ${'}'}, does
      // not end the expression.
      parser.Expect('}');
      result += value->GetCStr();
      pos = parser.Position();
      continue;
    }
    const size_t length = NameLength(text, pos + 1);
    // A '$' that starts no name is ordinary text, so "costs $5" passes through unchanged.
    if (length == 0) {
      result += '$';
      ++pos;
      continue;
    }
    // The parenthesis must touch the name: "$name (x)" is a variable followed by text. A call ends
    // right behind its ')', so blanks after it stay in the message.
    if (pos + 1 + length < n && text[pos + 1 + length] == '(') {
      ExpressionParser parser(variables, text, pos + 1);
      result += parser.ParseOperand()->GetCStr();
      pos = parser.Position();
      continue;
    }
    Value value = variables.GetVariable(text.Mid(pos + 1, length), 0);
    // The value is appended without being scanned again, so a '$' inside it stays as it is; expand
    // is the way to process it.
    if (value) result += value->GetCStr();
    pos += 1 + length;
  }
  return result;
}

// Throws the same exception type, also by pointer, as a failed expression, so one handler can take
// both.
void ThrowUnknownVariable(const GStr& name) {
  refptr<GErrMsg> message = new GErrMsg('S', 27);
  message->SetParam("var", name);
  throw new GFuncExc(message.get());
}
