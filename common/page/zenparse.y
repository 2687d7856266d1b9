/* The grammar of the expression language. The parser builds no tree: it
   computes every value the moment it reduces a rule, reading variables as
   their names are reduced and calling functions as their argument lists
   close. An operation that fails attaches its error to a value; the parser
   then records that error at the value's columns and gives up, so the first
   failure is the one the caller sees.

   bison turns this file into ZenParse (the C skeleton: its stacks are fixed
   arrays of 100 entries that never grow; the 100th state fails with "parser
   stack overflow"). The token numbers are those of the scanner (ZenToken),
   and the comparison tokens reach ZenOps::Compare as they are. */

%define api.pure full
%define api.prefix {zen}
%define api.value.type {refptr<ZenItem>}
%define parse.error custom
%parse-param {ZenLexer& lexer}
%lex-param {ZenLexer& lexer}

/* '(' CAST ')' begins a cast; "(string)" alone is never the variable string
   in parentheses: the shift wins. */
%expect 1

%code requires {
#include "common/base/refptr.h"
#include "common/base/zendata.h"

class ZenLexer;
}

%code {
#include <cstring>
#include <iterator>
#include <new>

#include "common/base/gstr.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"

/* The parser's stacks: 100 entries, allocated once in its frame. */
#define YYINITDEPTH 100
#define YYMAXDEPTH 100

int zenlex(YYSTYPE* value, ZenLexer& lexer);
void zenerror(ZenLexer& lexer, const char* message);

namespace {

using BinaryOperator = ZenItem& (*)(ZenItem& result, const ZenItem& left, const ZenItem& right);

ZenItem& AddInPlace(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Add(result, left, right, true);
}
ZenItem& SubtractInPlace(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Subtract(result, left, right, true);
}
ZenItem& Add(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Add(result, left, right, false);
}
ZenItem& Subtract(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Subtract(result, left, right, false);
}

// Whether an operation attached an error to item; the error is then the
// evaluation's, marked at the item's columns.
bool Failed(ZenLexer& lexer, const ZenItem& item) {
  if (!item.GetError()) return false;
  lexer.ReportItemError(item);
  return true;
}

// A new undef value without a name: what an assignment yields.
refptr<ZenItem> Undef() { return new ZenItem(new ZenItemData); }

// left OP right as a new value; null when the operator failed.
refptr<ZenItem> Binary(ZenLexer& lexer, BinaryOperator op, const ZenItem& left, const ZenItem& right) {
  refptr<ZenItem> result = new ZenItem;
  op(*result, left, right);
  return Failed(lexer, *result) ? nullptr : result;
}

refptr<ZenItem> Comparison(ZenLexer& lexer, const ZenItem& left, int op, const ZenItem& right) {
  refptr<ZenItem> result = new ZenItem;
  ZenOps::Compare(*result, left, op, right);
  return Failed(lexer, *result) ? nullptr : result;
}

// target OP= right: the operator, then the store into the variable target
// names. False when either failed.
bool Compound(ZenLexer& lexer, BinaryOperator op, ZenItem& target, const ZenItem& right) {
  refptr<ZenItem> value = new ZenItem;
  op(*value, target, right);
  if (Failed(lexer, *value)) return false;
  ZenOps::Assign(target, *value);
  return !Failed(lexer, target);
}

// The value of a bracketed part spans the brackets.
void SpanBrackets(ZenItem& value, const ZenItem& open, const ZenItem& close) {
  value.SetAttributes(open.GetStart(), close.GetEnd(), 0);
}

// A call's argument list as a new list value.
refptr<ZenItem> ArgumentList() { return ZenItem::List(); }

// Appends an argument (a new item sharing its data, under its name); false
// when the argument carries an error.
bool AddArgument(ZenLexer& lexer, ZenItem& list, const ZenItem& argument) {
  if (Failed(lexer, argument)) return false;
  ZenOps::AddElement(list, argument);
  return true;
}

// Sets a hash entry under the argument's name (the empty key without one);
// false when the argument carries an error.
bool AddEntry(ZenLexer& lexer, ZenItem& hash, const ZenItem& argument) {
  if (Failed(lexer, argument)) return false;
  ZenOps::AddEntry(hash, argument);
  return true;
}

// value named name: a named argument or hash entry.
refptr<ZenItem> Named(const refptr<ZenItem>& value, const GStr& name) {
  value->SetName(name);
  return value;
}

refptr<ZenItem> FunctionCall(ZenLexer& lexer, const ZenItem& name, ZenItem& arguments) {
  refptr<ZenItem> result = new ZenItem;
  ZenOps::CallFunction(*result, *ZenOps::SpelledName(lexer.GetText(), name), arguments);
  lexer.PopName();
  return Failed(lexer, *result) ? nullptr : result;
}

refptr<ZenItem> MethodCall(ZenLexer& lexer, const ZenItem& name, const ZenItem& object, ZenItem& arguments) {
  refptr<ZenItem> result = new ZenItem;
  ZenOps::CallMethod(*result, *ZenOps::SpelledName(lexer.GetText(), name), object, arguments);
  lexer.PopName();
  return Failed(lexer, *result) ? nullptr : result;
}

// x++ and x--: the value before the step, then the step on the variable.
refptr<ZenItem> PostStep(ZenLexer& lexer, ZenItem& operand, int delta) {
  refptr<ZenItem> before = new ZenItem(operand.GetData());
  before->SetAttributes(operand.GetStart(), operand.GetEnd(), operand.GetLines());
  ZenOps::IncDec(operand, delta);
  return Failed(lexer, operand) ? nullptr : before;
}

}  // namespace
}

/* Every terminal, in the order of the parser's symbol table (the names in
   its messages follow it); the scanner's tokens keep their numbers. */
%token '=' RSH_ASSIGN 258 LSH_ASSIGN 259 ADD_ASSIGN 260 SUB_ASSIGN 261 MUL_ASSIGN 262
       DIV_ASSIGN 263 MOD_ASSIGN 264 AND_ASSIGN 265 OR_ASSIGN 266 XOR_ASSIGN 267
       BOOL_AND_ASSIGN 268 BOOL_OR_ASSIGN 269 OR 270 AND 271 NAMES 272
       '|' '^' '&' EQ 273 NE 274 LT 275 GT 276 LE 277 GE 278 LSH 279 RSH 280
       '+' '-' '*' '/' '%' NOT 281 INCR 282 DECR 283 UMINUS 284 '.' '$'
       IDENTIFIER 285 CONSTANT 286 CAST 287
       ',' '?' ':' '(' ')' '[' ']' '{' '}'

/* Loosest first. */
%right '=' RSH_ASSIGN LSH_ASSIGN ADD_ASSIGN SUB_ASSIGN MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN
       AND_ASSIGN OR_ASSIGN XOR_ASSIGN BOOL_AND_ASSIGN BOOL_OR_ASSIGN
%left OR
%left AND
%left NAMES
%nonassoc '|' '^' '&' EQ NE LT GT LE GE
%left LSH RSH
%left '+' '-'
%left '*' '/' '%'
%right NOT INCR DECR UMINUS
%left '.' '$'

%%

input
  : %empty { lexer.SetResult(*Undef()); }
  | expression { lexer.SetResult(*$1); }
  ;

expression
  : assign
  | expression ',' assign { $$ = $3; }
  ;

assign
  : cond_expr
  | unary_expr '=' assign {
      ZenOps::Assign(*$1, *$3);
      if (Failed(lexer, *$1)) YYABORT;
      $$ = Undef();
    }
  | unary_expr MUL_ASSIGN assign { if (!Compound(lexer, ZenOps::Multiply, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr DIV_ASSIGN assign { if (!Compound(lexer, ZenOps::Divide, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr MOD_ASSIGN assign { if (!Compound(lexer, ZenOps::Modulo, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr ADD_ASSIGN assign { if (!Compound(lexer, AddInPlace, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr SUB_ASSIGN assign { if (!Compound(lexer, SubtractInPlace, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr LSH_ASSIGN assign { if (!Compound(lexer, ZenOps::ShiftLeft, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr RSH_ASSIGN assign { if (!Compound(lexer, ZenOps::ShiftRight, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr AND_ASSIGN assign { if (!Compound(lexer, ZenOps::BitAnd, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr OR_ASSIGN assign { if (!Compound(lexer, ZenOps::BitOr, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr XOR_ASSIGN assign { if (!Compound(lexer, ZenOps::BitXor, *$1, *$3)) YYABORT; $$ = Undef(); }
  | unary_expr BOOL_AND_ASSIGN assign {
      if (!Compound(lexer, ZenOps::LogicalAnd, *$1, *$3)) YYABORT;
      $$ = Undef();
    }
  | unary_expr BOOL_OR_ASSIGN assign {
      if (!Compound(lexer, ZenOps::LogicalOr, *$1, *$3)) YYABORT;
      $$ = Undef();
    }
  ;

cond_expr
  : log_expr
  | log_expr '?' {
      if ($1->Type() != ZEN_BOOL) {
        lexer.LexerError("test-expr must be boolean");
        YYABORT;
      }
    } cond_expr ':' cond_expr { $$ = $1->AsBool() ? $4 : $6; }
  ;

log_expr
  : arit_expr
  | log_expr OR log_expr { if (!($$ = Binary(lexer, ZenOps::LogicalOr, *$1, *$3))) YYABORT; }
  | log_expr AND log_expr { if (!($$ = Binary(lexer, ZenOps::LogicalAnd, *$1, *$3))) YYABORT; }
  | arit_expr '|' arit_expr { if (!($$ = Binary(lexer, ZenOps::BitOr, *$1, *$3))) YYABORT; }
  | arit_expr '^' arit_expr { if (!($$ = Binary(lexer, ZenOps::BitXor, *$1, *$3))) YYABORT; }
  | arit_expr '&' arit_expr { if (!($$ = Binary(lexer, ZenOps::BitAnd, *$1, *$3))) YYABORT; }
  | arit_expr EQ arit_expr { if (!($$ = Comparison(lexer, *$1, EQ, *$3))) YYABORT; }
  | arit_expr NE arit_expr { if (!($$ = Comparison(lexer, *$1, NE, *$3))) YYABORT; }
  | arit_expr LT arit_expr { if (!($$ = Comparison(lexer, *$1, LT, *$3))) YYABORT; }
  | arit_expr GT arit_expr { if (!($$ = Comparison(lexer, *$1, GT, *$3))) YYABORT; }
  | arit_expr LE arit_expr { if (!($$ = Comparison(lexer, *$1, LE, *$3))) YYABORT; }
  | arit_expr GE arit_expr { if (!($$ = Comparison(lexer, *$1, GE, *$3))) YYABORT; }
  ;

arit_expr
  : cast_expr
  | arit_expr LSH arit_expr { if (!($$ = Binary(lexer, ZenOps::ShiftLeft, *$1, *$3))) YYABORT; }
  | arit_expr RSH arit_expr { if (!($$ = Binary(lexer, ZenOps::ShiftRight, *$1, *$3))) YYABORT; }
  | arit_expr '+' arit_expr { if (!($$ = Binary(lexer, Add, *$1, *$3))) YYABORT; }
  | arit_expr '-' arit_expr { if (!($$ = Binary(lexer, Subtract, *$1, *$3))) YYABORT; }
  | arit_expr '*' arit_expr { if (!($$ = Binary(lexer, ZenOps::Multiply, *$1, *$3))) YYABORT; }
  | arit_expr '/' arit_expr { if (!($$ = Binary(lexer, ZenOps::Divide, *$1, *$3))) YYABORT; }
  | arit_expr '%' arit_expr { if (!($$ = Binary(lexer, ZenOps::Modulo, *$1, *$3))) YYABORT; }
  ;

cast_expr
  : unary_expr
  | '(' CAST ')' { lexer.PushName("(" + $2->GetName() + ")"); } cast_expr {
      $$ = new ZenItem;
      ZenOps::Cast(*$$, *$5, $2->GetName());
      lexer.PopName();
      $$->SetAttributes($1->GetStart(), $5->GetEnd(), 0);
      if (Failed(lexer, *$$)) YYABORT;
    }
  ;

unary_expr
  : postfix_expr
  | INCR unary_expr {
      ZenOps::IncDec(*$2, 1);
      if (Failed(lexer, *$2)) YYABORT;
      $$ = $2;
    }
  | DECR unary_expr {
      ZenOps::IncDec(*$2, -1);
      if (Failed(lexer, *$2)) YYABORT;
      $$ = $2;
    }
  | '+' cast_expr { $$ = $2; }
  | '-' cast_expr {
      $$ = new ZenItem;
      ZenOps::Negate(*$$, *$2);
      if (Failed(lexer, *$$)) YYABORT;
    }
  | NOT cast_expr {
      $$ = new ZenItem;
      ZenOps::Not(*$$, *$2);
      if (Failed(lexer, *$$)) YYABORT;
    }
  ;

postfix_expr
  : IDENTIFIER {
      ZenOps::Resolve(*$1, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | CAST {
      ZenOps::Resolve(*$1, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | CONSTANT
  | IDENTIFIER '(' { lexer.PushName("func(" + $1->GetName() + ")"); } paren_list {
      if (!($$ = FunctionCall(lexer, *$1, *$4))) YYABORT;
    }
  | CAST '(' { lexer.PushName("func(" + $1->GetName() + ")"); } paren_list {
      if (!($$ = FunctionCall(lexer, *$1, *$4))) YYABORT;
    }
  | postfix_expr '[' expression ']' {
      ZenOps::Index(*$1, *$3, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | postfix_expr '{' expression '}' {
      ZenOps::HashAccess(*$1, *$3, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | postfix_expr '.' IDENTIFIER {
      ZenOps::Property(*$1, *$3, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | postfix_expr '.' CAST {
      ZenOps::Property(*$1, *$3, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | postfix_expr '.' IDENTIFIER '(' { lexer.PushName("method(" + $3->GetName() + ")"); } paren_list {
      if (!($$ = MethodCall(lexer, *$3, *$1, *$6))) YYABORT;
    }
  | postfix_expr '.' CAST '(' { lexer.PushName("method(" + $3->GetName() + ")"); } paren_list {
      if (!($$ = MethodCall(lexer, *$3, *$1, *$6))) YYABORT;
    }
  | postfix_expr INCR { if (!($$ = PostStep(lexer, *$1, 1))) YYABORT; }
  | postfix_expr DECR { if (!($$ = PostStep(lexer, *$1, -1))) YYABORT; }
  | '(' expression ')' { $$ = $2; SpanBrackets(*$$, *$1, *$3); }
  | '[' arglist ']' { $$ = $2; SpanBrackets(*$$, *$1, *$3); }
  | '{' hashlist '}' { $$ = $2; SpanBrackets(*$$, *$1, *$3); }
  | '$' indirect { $$ = $2; }
  ;

indirect
  : IDENTIFIER {
      ZenOps::Indirect(*$1, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | CAST {
      ZenOps::Indirect(*$1, yychar, lexer);
      if (Failed(lexer, *$1)) YYABORT;
    }
  | '(' expression ')' {
      ZenOps::Indirect(*$2, yychar, lexer);
      if (Failed(lexer, *$2)) YYABORT;
      $$ = $2;
    }
  ;

named_arg
  : cond_expr
  | IDENTIFIER NAMES cond_expr { $$ = Named($3, $1->GetName()); }
  | CAST NAMES cond_expr { $$ = Named($3, $1->GetName()); }
  | '$' indirect NAMES cond_expr { $$ = Named($4, $2->GetName()); }
  | CONSTANT NAMES cond_expr { $$ = Named($3, $1->GetCStr()); }
  ;

paren_list
  : arglist ')' {
      $$ = $1;
      $$->SetAttributes($1->GetStart() >= 0 ? $1->GetStart() : $2->GetStart(), $2->GetEnd(), 0);
    }
  ;

arglist
  : %empty { $$ = ArgumentList(); }
  | named_arg {
      $$ = ArgumentList();
      if (!AddArgument(lexer, *$$, *$1)) YYABORT;
      $$->SetAttributes($1->GetStart(), $1->GetEnd(), 0);
    }
  | arglist ',' named_arg { if (!AddArgument(lexer, *$1, *$3)) YYABORT; }
  ;

hashlist
  : %empty { $$ = new ZenItem(ZenItemData::NewHash()); }
  | named_arg {
      $$ = new ZenItem(ZenItemData::NewHash());
      if (!AddEntry(lexer, *$$, *$1)) YYABORT;
    }
  | hashlist ',' named_arg { if (!AddEntry(lexer, *$1, *$3)) YYABORT; }
  ;

%%

namespace {

// The names of the terminals in parse-error messages, in symbol order.
constexpr const char* kTerminalNames[] = {
    "$",          "error",        "$undefined.",     "'='",        "RSH_ASSIGN", "LSH_ASSIGN", "ADD_ASSIGN",
    "SUB_ASSIGN", "MUL_ASSIGN",   "DIV_ASSIGN",      "MOD_ASSIGN", "AND_ASSIGN", "OR_ASSIGN",  "XOR_ASSIGN",
    "BOOL_AND_ASSIGN", "BOOL_OR_ASSIGN", "OR",       "AND",        "NAMES",      "'|'",        "'^'",
    "'&'",        "EQ",           "NE",              "LT",         "GT",         "LE",         "GE",
    "LSH",        "RSH",          "'+'",             "'-'",        "'*'",        "'/'",        "'%'",
    "NOT",        "INCR",         "DECR",            "UMINUS",     "'.'",        "'$'",        "IDENTIFIER",
    "CONSTANT",   "CAST",         "','",             "'?'",        "':'",        "'('",        "')'",
    "'['",        "']'",          "'{'",             "'}'",
};
static_assert(std::size(kTerminalNames) == YYNTOKENS, "one name per terminal");

// Expected symbols are named only when there are fewer than this many.
constexpr int kMostNamedSymbols = 4;

}  // namespace

int zenlex(YYSTYPE* value, ZenLexer& lexer) {
  *value = new ZenItem;
  return lexer.Scan(**value);
}

// bison reports through this only that its stack is full.
void zenerror(ZenLexer& lexer, const char* message) {
  lexer.LexerError(std::strcmp(message, "memory exhausted") == 0 ? "parser stack overflow" : message);
}

// "parse error", naming the symbols the parser would have taken when they
// are few.
static int yyreport_syntax_error(const yypcontext_t* context, ZenLexer& lexer) {
  try {
    yysymbol_kind_t expected[kMostNamedSymbols];
    const int count = yypcontext_expected_tokens(context, expected, kMostNamedSymbols);
    GStr message = "parse error";
    for (int i = 0; i < count; ++i) {
      message += i == 0 ? ", expecting `" : " or `";
      message += kTerminalNames[expected[i]];
      message += "'";
    }
    lexer.LexerError(message.c_str());
  } catch (const std::bad_alloc&) {
    lexer.LexerError("parse error; also virtual memory exceeded");
  }
  return 0;
}

int ZenParse(ZenLexer& lexer) { return zenparse(lexer); }
