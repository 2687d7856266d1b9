// The compiled form of expressions that call built-ins or store variables:
// the scan of a text
// into tokens, the compiler (recursive descent with the grammar's
// precedences, emitting nodes in the order the parser reduces), the
// evaluation over a lexer of the thread's pool, and the argument lists the
// thread keeps for the calls.
#include "common/page/zencalltree.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/page/pagehost.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"

namespace {

// The values an evaluation keeps in its own frame; a tree that keeps more
// at once has them on the heap.
constexpr size_t kCallTreeFrameValues = 32;
// The parser's stacks hold 100 entries, the first of them its initial
// state, and it reports an overflow as it enters the 100th: at most this
// many symbols (tokens, what rules made of them, and the empty ones a call,
// a cast and a test push) are held at once. A text whose parse would hold
// more is left to the text evaluator, which reports the overflow.
constexpr int kCallTreeParserRoom = 98;

using TreeOperator = ZenItem& (*)(ZenItem& result, const ZenItem& left, const ZenItem& right);

ZenItem& TreeAdd(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Add(result, left, right, false);
}
ZenItem& TreeSubtract(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Subtract(result, left, right, false);
}
ZenItem& TreeAddInPlace(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Add(result, left, right, true);
}
ZenItem& TreeSubtractInPlace(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return ZenOps::Subtract(result, left, right, true);
}

// The operation of each operator on two values, as the grammar's actions
// apply it (a comparison has none: ZenOps::Compare takes its token).
struct TreeOperatorRow {
  int token;
  TreeOperator apply;
};

constexpr TreeOperatorRow kTreeOperators[] = {
    {'+', TreeAdd},
    {'-', TreeSubtract},
    {'*', ZenOps::Multiply},
    {'/', ZenOps::Divide},
    {'%', ZenOps::Modulo},
    {ZenToken::LSH, ZenOps::ShiftLeft},
    {ZenToken::RSH, ZenOps::ShiftRight},
    {'|', ZenOps::BitOr},
    {'^', ZenOps::BitXor},
    {'&', ZenOps::BitAnd},
    {ZenToken::AND, ZenOps::LogicalAnd},
    {ZenToken::OR, ZenOps::LogicalOr},
    {ZenToken::EQ, nullptr},
    {ZenToken::NE, nullptr},
    {ZenToken::LT, nullptr},
    {ZenToken::GT, nullptr},
    {ZenToken::LE, nullptr},
    {ZenToken::GE, nullptr},
};

// The assignments: "=" stores the value (no operation), the compound ones
// store the operation of the variable and the value ("+=" and "-=" give an
// undefined variable the neutral value of the value's type first).
constexpr TreeOperatorRow kTreeAssignments[] = {
    {'=', nullptr},
    {ZenToken::MUL_ASSIGN, ZenOps::Multiply},
    {ZenToken::DIV_ASSIGN, ZenOps::Divide},
    {ZenToken::MOD_ASSIGN, ZenOps::Modulo},
    {ZenToken::ADD_ASSIGN, TreeAddInPlace},
    {ZenToken::SUB_ASSIGN, TreeSubtractInPlace},
    {ZenToken::LSH_ASSIGN, ZenOps::ShiftLeft},
    {ZenToken::RSH_ASSIGN, ZenOps::ShiftRight},
    {ZenToken::AND_ASSIGN, ZenOps::BitAnd},
    {ZenToken::OR_ASSIGN, ZenOps::BitOr},
    {ZenToken::XOR_ASSIGN, ZenOps::BitXor},
    {ZenToken::BOOL_AND_ASSIGN, ZenOps::LogicalAnd},
    {ZenToken::BOOL_OR_ASSIGN, ZenOps::LogicalOr},
};

template <size_t kCount>
const TreeOperatorRow* FindTreeRow(const TreeOperatorRow (&rows)[kCount], int token) {
  const auto row =
      std::find_if(std::begin(rows), std::end(rows), [token](const TreeOperatorRow& r) { return r.token == token; });
  return row == std::end(rows) ? nullptr : row;
}

// The operators of each level of precedence below the logical ones, loosest
// first: one comparison or bit operator between two operands (they do not
// chain), then the shifts, sums and products, each left-associative.
constexpr int kTreeComparisons[] = {ZenToken::EQ, ZenToken::NE, ZenToken::LT, ZenToken::GT, ZenToken::LE,
                                    ZenToken::GE, '|',          '^',          '&'};
constexpr int kTreeShifts[] = {ZenToken::LSH, ZenToken::RSH};
constexpr int kTreeSums[] = {'+', '-'};
constexpr int kTreeProducts[] = {'*', '/', '%'};

template <size_t kCount>
bool IsTreeOperatorOf(const int (&tokens)[kCount], int token) {
  return std::find(std::begin(tokens), std::end(tokens), token) != std::end(tokens);
}

// What an assignment yields: a new undef value without a name or columns.
refptr<ZenItem> TreeUndef() { return new ZenItem(new ZenItemData); }

// The names that give the lookups inside them a strictness (-1 lenient, 1
// strict), as the lexer's name stack reads them.
const GStr& StrictnessName(int16_t strictness) {
  static const GStr kLenient("(nostrict)");
  static const GStr kStrict("(strict)");
  return strictness < 0 ? kLenient : kStrict;
}

// The lexer's name stack, for one access, as the parser has it where the
// access is: with a name of the access's strictness on top (none for 0).
class TreeStrictnessFrame {
 public:
  TreeStrictnessFrame(ZenLexer& lexer, int16_t strictness) : lexer_(lexer), pushed_(strictness != 0) {
    if (pushed_) lexer_.PushName(StrictnessName(strictness));
  }
  ~TreeStrictnessFrame() {
    if (pushed_) lexer_.PopName();
  }
  TreeStrictnessFrame(const TreeStrictnessFrame&) = delete;
  TreeStrictnessFrame& operator=(const TreeStrictnessFrame&) = delete;

 private:
  ZenLexer& lexer_;
  bool pushed_;
};

// The argument lists of compiled calls the thread keeps, one for each count
// of arguments up to the most a fixed row takes.
thread_local std::array<refptr<ZenItem>, kFuncTypeSlots + 1> t_argument_lists;

// A call's argument list: the thread's list of that count, taken out for
// the call (a call that runs meanwhile, from a built-in that evaluates,
// finds none and makes its own), its handles filled in place and emptied
// when it is given back. A list that the built-in kept (in its result, say)
// or changed is not given back: the thread makes a new one next time.
class ArgumentListLease {
 public:
  explicit ArgumentListLease(int count) : count_(count) {
    if (count_ <= kFuncTypeSlots) list_ = std::move(t_argument_lists[static_cast<size_t>(count_)]);
    if (!list_) {
      list_ = ZenItem::List();
      ZenList* items = list_->GetList();
      items->Reserve(count_);
      const ZenItem empty;
      for (int i = 0; i < count_; ++i) items->Add(empty, GStr());
    }
    data_ = list_->GetData();
    // Texts a built-in had the list publish are dropped, as adding to a
    // list drops them.
    data_->Unshare();
  }
  ~ArgumentListLease() {
    if (count_ > kFuncTypeSlots || !Unchanged()) return;
    const ZenList& items = *data_->GetList();
    for (int i = 0; i < count_; ++i) {
      ZenItem& handle = *items.At(i);
      handle.SetData(nullptr);
      if (handle.HasName()) handle.SetName(GStr());
    }
    refptr<ZenItem>& slot = t_argument_lists[static_cast<size_t>(count_)];
    if (!slot) slot = std::move(list_);
  }
  ArgumentListLease(const ArgumentListLease&) = delete;
  ArgumentListLease& operator=(const ArgumentListLease&) = delete;

  ZenItem& List() { return *list_; }
  // Argument i: the handle shares the argument's payload under its name
  // (already lower-case, so taken as it is), as a list stores an added
  // item.
  void Set(int i, const ZenItem& argument) {
    ZenItem& handle = *data_->GetList()->At(i);
    handle.SetData(argument.GetData());
    if (argument.HasName()) handle.SetNameStr(&argument.GetName());
  }

 private:
  // Whether only the lease holds the list, its payload and its handles, as
  // it gave them to the built-in.
  bool Unchanged() const {
    if (list_->RefCount() != 1 || list_->GetData() != data_ || data_->RefCount() != 1 || list_->HasName() ||
        list_->GetError()) {
      return false;
    }
    const ZenList* items = data_->GetList();
    if (!items || items->Count() != count_) return false;
    for (int i = 0; i < count_; ++i) {
      const ZenItem& handle = *items->At(i);
      if (handle.RefCount() != 1 || handle.GetError()) return false;
    }
    return true;
  }

  int count_;
  refptr<ZenItem> list_;
  ZenItemData* data_ = nullptr;
};

}  // namespace

bool ScanExpression(const GStr& text, std::vector<ZenScannedToken>& tokens) {
  ZenLexer lexer(text.c_str());
  lexer.Reset();
  for (;;) {
    refptr<ZenItem> value = new ZenItem;
    const int kind = lexer.Scan(*value);
    tokens.push_back(ZenScannedToken{kind, value, lexer.GetTokenStart(), lexer.GetTokenEnd()});
    if (kind == 0) break;
  }
  return !lexer.GetError();
}

// Recursive descent over the tokens, loosest first, as the grammar's
// precedences bind: ",", the assignments (right-associative, to a unary
// expression only), "?:", or, and, one comparison or bit operator, shifts,
// sums, products, the unary operators and casts, the accesses and steps
// after a value, then constants, variables, calls and parentheses; the
// nodes come out in the order the parser reduces. Names of enclosing calls
// are kept on a lexer's name stack, which gives each read its strictness.
// Each node notes the token the parser holds as its current one when it
// reduces: the look-ahead (the next token), or, for a rule that ends in a
// closing bracket or a step after a value, that token itself (the parser
// reduces those without reading on).
class ZenCallTree::Builder {
 public:
  Builder(const std::vector<ZenScannedToken>& tokens, ZenCallTree& tree, ZenFuncs& registry)
      : tokens_(tokens), tree_(tree), registry_(registry), names_(nullptr) {
    names_.Reset();
    const std::string_view text = tree_.text_.view();
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      line_feeds_.push_back(at);
    }
  }

  // Whether the tokens are such an expression.
  bool Run() {
    if (!Expression() || Peek() != 0) return false;
    tree_.calls_ = calls_ > 0;
    tree_.values_ = static_cast<size_t>(highest_);
    return most_held_ <= kCallTreeParserRoom;
  }

 private:
  // While a part of a rule is read, the symbols of the rule before it stay
  // on the parser's stack.
  class Holding {
   public:
    Holding(Builder& builder, int symbols) : builder_(builder), symbols_(symbols) { builder_.held_ += symbols_; }
    ~Holding() { builder_.held_ -= symbols_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    Builder& builder_;
    int symbols_;
  };

  // The parser's stack holds symbols of the rule being read besides those
  // held for the rules around it.
  void Reach(int symbols) { most_held_ = std::max(most_held_, held_ + symbols); }

  int Peek(size_t ahead = 0) const {
    return at_ + ahead < tokens_.size() ? tokens_[at_ + ahead].kind : 0;
  }
  const ZenScannedToken& Take() { return tokens_[at_++]; }

  // The token the parser holds as current for node.
  void Place(Node& node, const ZenScannedToken& current) const {
    node.current_start = current.current_start;
    node.current_end = current.current_end;
    const size_t end = static_cast<size_t>(std::max(current.current_end, 0));
    node.lines = static_cast<int>(std::lower_bound(line_feeds_.begin(), line_feeds_.end(), end) - line_feeds_.begin());
  }

  // Adds a node that leaves effect more values on the evaluation's stack,
  // current at the look-ahead.
  Node& Emit(Kind kind, int effect) {
    depth_ += effect;
    highest_ = std::max(highest_, depth_);
    Node& node = tree_.nodes_.emplace_back();
    node.kind = kind;
    Place(node, tokens_[std::min(at_, tokens_.size() - 1)]);
    return node;
  }

  // Assignments separated by ",": the value of the last.
  bool Expression() {
    if (!Assignment()) return false;
    while (Peek() == ',') {
      ++at_;
      const Holding left(*this, 2);
      if (!Assignment()) return false;
      Emit(Kind::kComma, -1);
    }
    return true;
  }

  // A conditional, or a unary expression, an assignment's token and the
  // assignment of the value.
  bool Assignment() {
    const bool outer = composite_;
    composite_ = false;
    bool parsed = Conditional();
    const int op = Peek();
    const TreeOperatorRow* row = parsed ? FindTreeRow(kTreeAssignments, op) : nullptr;
    if (row) {
      ++at_;
      const Holding target(*this, 2);
      parsed = !composite_ && Assignment();
      if (parsed) {
        Node& node = Emit(Kind::kAssign, -1);
        node.op = op;
        node.apply = row->apply;
      }
    }
    composite_ = outer;
    return parsed;
  }

  // test "?" value ":" value, right-associative; the test is checked once
  // it is read, and both values are computed before one is taken.
  bool Conditional() {
    if (!Either(ZenToken::OR)) return false;
    if (Peek() != '?') return true;
    Node& test = Emit(Kind::kTest, 0);
    Place(test, Take());
    // The test, "?" and the empty rule that checks the test.
    Reach(3);
    {
      const Holding tested(*this, 3);
      if (!Conditional() || Peek() != ':') return false;
    }
    ++at_;
    {
      const Holding chosen(*this, 5);
      if (!Conditional()) return false;
    }
    Emit(Kind::kChoose, -2);
    composite_ = true;
    return true;
  }

  // OR of ANDs, or AND of comparisons: left-associative.
  bool Either(int op) {
    const auto operand = [this, op] { return op == ZenToken::OR ? Either(ZenToken::AND) : Comparison(); };
    if (!operand()) return false;
    while (Peek() == op) {
      ++at_;
      const Holding left(*this, 2);
      if (!operand()) return false;
      Binary(op);
    }
    return true;
  }

  void Binary(int op) {
    Node& node = Emit(Kind::kBinary, -1);
    node.op = op;
    node.apply = FindTreeRow(kTreeOperators, op)->apply;
    composite_ = true;
  }

  bool Comparison() {
    if (!Shifts()) return false;
    const int op = Peek();
    if (!IsTreeOperatorOf(kTreeComparisons, op)) return true;
    ++at_;
    const Holding left(*this, 2);
    if (!Shifts()) return false;
    Binary(op);
    return true;
  }

  // next, then (op next)* for the operators ops, left-associative.
  template <size_t kCount>
  bool Chain(const int (&ops)[kCount], bool (Builder::*next)()) {
    if (!(this->*next)()) return false;
    for (int op = Peek(); IsTreeOperatorOf(ops, op); op = Peek()) {
      ++at_;
      const Holding left(*this, 2);
      if (!(this->*next)()) return false;
      Binary(op);
    }
    return true;
  }

  bool Shifts() { return Chain(kTreeShifts, &Builder::Sums); }
  bool Sums() { return Chain(kTreeSums, &Builder::Products); }
  bool Products() { return Chain(kTreeProducts, &Builder::Unary); }

  bool StartsCast() const { return Peek() == '(' && Peek(1) == ZenToken::CAST && Peek(2) == ')'; }

  bool Unary() {
    // Every nesting holds more symbols: deeper than the parser takes, the
    // text is not read on.
    if (held_ >= kCallTreeParserRoom) return false;
    const int op = Peek();
    const bool sign = op == '-' || op == '+' || op == ZenToken::NOT;
    const bool step = op == ZenToken::INCR || op == ZenToken::DECR;
    // The operator before its operand.
    const Holding prefix(*this, sign || step ? 1 : 0);
    bool parsed = false;
    if (StartsCast()) {
      parsed = Cast();
    } else if (sign) {
      ++at_;
      parsed = Unary();
      // The parser applies it with the token after the operand read: an
      // error of the result, which has no columns, marks that token.
      if (parsed && op != '+') Emit(op == '-' ? Kind::kNegate : Kind::kNot, 0);
      composite_ = false;
    } else if (step) {
      // The step's operand is a unary expression, never a cast.
      ++at_;
      parsed = !StartsCast() && Unary();
      if (parsed) Emit(Kind::kStepBefore, 0).op = op == ZenToken::INCR ? 1 : -1;
      composite_ = false;
    } else {
      parsed = Postfix();
    }
    return parsed;
  }

  // "(" CAST ")" operand: the operand is read inside the cast's name on the
  // name stack, as the parser pushes it.
  bool Cast() {
    const refptr<ZenItem> open = Take().value;
    const refptr<ZenItem> name = Take().value;
    ++at_;
    names_.PushName("(" + name->GetName() + ")");
    // "(", the cast's name, ")" and the empty rule that names the cast.
    Reach(4);
    {
      const Holding cast(*this, 4);
      if (!Unary()) return false;
    }
    names_.PopName();
    Node& node = Emit(Kind::kCast, 0);
    node.token = name;
    node.open = open;
    composite_ = true;
    return true;
  }

  // A primary, then its accesses, method calls and steps: "[i]", "{k}",
  // ".member", ".method(arguments)", "++" and "--".
  bool Postfix() {
    if (!Primary()) return false;
    for (;;) {
      const int op = Peek();
      if (op == '[' || op == '{') {
        ++at_;
        {
          const Holding accessed(*this, 2);
          if (!Nested() || Peek() != (op == '[' ? ']' : '}')) return false;
        }
        Reach(4);
        Node& node = Emit(op == '[' ? Kind::kIndex : Kind::kHash, -1);
        Place(node, Take());
        node.strictness = names_.GetLookupStrictness();
      } else if (op == '.') {
        const int member = Peek(1);
        if (member != ZenToken::IDENTIFIER && member != ZenToken::CAST) return false;
        ++at_;
        if (Peek(1) == '(') {
          if (!Arguments(Kind::kMethod, "method(", 1)) return false;
          continue;
        }
        const refptr<ZenItem> name = Take().value;
        Reach(3);
        Node& node = Emit(Kind::kMember, 0);
        node.token = name;
        node.op = Peek();
        node.strictness = names_.GetLookupStrictness();
      } else if (op == ZenToken::INCR || op == ZenToken::DECR) {
        Reach(2);
        Node& node = Emit(Kind::kStepAfter, 0);
        Place(node, Take());
        node.op = op == ZenToken::INCR ? 1 : -1;
      } else {
        break;
      }
    }
    composite_ = false;
    return true;
  }

  // An expression inside brackets, which tells nothing of the one around it.
  bool Nested() {
    const bool outer = composite_;
    const bool parsed = Expression();
    composite_ = outer;
    return parsed;
  }

  bool Primary() {
    const int kind = Peek();
    if (kind == ZenToken::CONSTANT) {
      Reach(1);
      Emit(Kind::kConstant, 1).token = Take().value;
      return true;
    }
    if (kind == ZenToken::IDENTIFIER || kind == ZenToken::CAST) {
      return Peek(1) == '(' ? Call() : Load();
    }
    if (kind == '[' || kind == '{') return Literal();
    if (kind == '$') return Indirection();
    // "(" CAST ")" begins a cast.
    if (kind != '(' || StartsCast()) return false;
    const refptr<ZenItem> open = Take().value;
    {
      const Holding bracket(*this, 1);
      if (!Nested() || Peek() != ')') return false;
    }
    return Close(open);
  }

  // The closing bracket of open: the parser holds the opening one, what is
  // between and the closing one, and spans the value over both.
  bool Close(const refptr<ZenItem>& open) {
    Reach(3);
    Node& node = Emit(Kind::kBrackets, 0);
    node.open = open;
    node.close = Take().value;
    return true;
  }

  // A variable read, or, before "=", the variable to assign, unread.
  bool Load() {
    const refptr<ZenItem> token = Take().value;
    Reach(1);
    GScopeStack::Address address = GScopeStack::Split(token->GetName());
    if (address.scoped) tree_.reads_only_top_ = false;
    Node& node = Emit(Peek() == '=' ? Kind::kTarget : Kind::kLoad, 1);
    node.token = token;
    node.address = std::move(address);
    node.strictness = names_.GetLookupStrictness();
    return true;
  }

  // name "(" arguments ")" of a name the registry knows.
  bool Call() {
    if (registry_.GetSignatures(tokens_[at_].value->GetName()).IsEmpty()) return false;
    return Arguments(Kind::kCall, "func(", 0);
  }

  // name "(" arguments ")" of a call (kind kCall, on no value) or of a
  // method (kMethod, on the value below, which it takes in its result's
  // place); the arguments are read inside the name's frame (prefix, the
  // name and ")") on the name stack, as the parser pushes it.
  bool Arguments(Kind kind, const char* prefix, int receivers) {
    const refptr<ZenItem> name = Take().value;
    ++at_;
    names_.PushName(prefix + name->GetName() + ")");
    // The value a method is called on and ".", the name, "(" and the empty
    // rule that names the call; after the first argument, the list so far
    // and ",".
    const int before = 2 * receivers + 3;
    int count = 0;
    const bool outer = composite_;
    if (Peek() != ')') {
      for (;;) {
        const Holding call(*this, before + (count > 0 ? 2 : 0));
        const size_t first = tree_.nodes_.size();
        if (!Argument()) return false;
        if (tree_.nodes_.size() == first + 1) ShareArgument(tree_.nodes_.back());
        ++count;
        if (Peek() != ',') break;
        ++at_;
      }
    }
    composite_ = outer;
    if (Peek() != ')') return false;
    Reach(before + 2);
    names_.PopName();
    Node& node = Emit(kind, 1 - count - receivers);
    // The name as the page spells it, for the errors that name the call.
    node.token = ZenOps::SpelledName(tree_.text_, *name);
    node.function = ZenFuncKey(node.token->GetName());
    node.count = count;
    node.close = tokens_[at_].value;
    Place(node, Take());
    ++calls_;
    return true;
  }

  // A constant that is a call's whole argument: the call reads its payload,
  // name and columns only, so a number, bool or text without a name is
  // handed over as the tree's own item instead of a new one per call.
  static void ShareArgument(Node& node) {
    if (node.kind != Kind::kConstant || node.token->HasName()) return;
    const int type = node.token->Type();
    if (type == ZEN_NUMBER || type == ZEN_BOOL || type == ZEN_STRING) node.kind = Kind::kArgument;
  }

  // "[" elements "]" or "{" elements "}": a new list or hash, each element
  // (an argument of a call: a value, or a name, "=>" and the value) added
  // as the parser reduces it (at the "," or closing bracket after it), then
  // the span of the brackets. The parser holds "[" while the elements are
  // read, and the list so far and "," after the first.
  bool Literal() {
    const int open_kind = Peek();
    const int close_kind = open_kind == '[' ? ']' : '}';
    const refptr<ZenItem> open = Take().value;
    Emit(Kind::kLiteral, 1).op = open_kind;
    const bool outer = composite_;
    int place = 0;
    if (Peek() != close_kind) {
      for (;; ++place) {
        {
          const Holding bracket(*this, place > 0 ? 3 : 1);
          if (!Argument()) return false;
        }
        Node& node = Emit(Kind::kElement, -1);
        node.op = open_kind;
        node.count = place;
        if (Peek() != ',') break;
        ++at_;
      }
    }
    composite_ = outer;
    if (Peek() != close_kind) return false;
    // "[", the elements (the empty rule's list when there are none) and "]".
    return Close(open);
  }

  // One argument: a conditional, or a name, "=>" and the conditional the
  // list takes under that name (an identifier's or a keyword's name, a
  // constant's text, or the name an indirection gives).
  bool Argument() {
    const int kind = Peek();
    const bool named_by_token =
        (kind == ZenToken::IDENTIFIER || kind == ZenToken::CAST || kind == ZenToken::CONSTANT) &&
        Peek(1) == ZenToken::NAMES;
    if (!named_by_token && !(kind == '$' && Peek(IndirectionLength()) == ZenToken::NAMES)) return Conditional();
    refptr<ZenItem> name;
    if (named_by_token) {
      const refptr<ZenItem> token = Take().value;
      name = new ZenItem;
      name->SetName(kind == ZenToken::CONSTANT ? token->GetCStr() : token->GetName());
    } else if (!Indirection()) {
      return false;
    }
    ++at_;
    {
      // The name (or "$" and the indirection) and "=>".
      const Holding named(*this, named_by_token ? 2 : 3);
      if (!Conditional()) return false;
    }
    Node& node = Emit(Kind::kName, named_by_token ? 0 : -1);
    node.token = std::move(name);
    return true;
  }

  // The count of tokens of the indirection at the current token: "$" and a
  // name, or "$" and an expression in parentheses (to the one that closes
  // the first); 0 when the tokens are neither.
  size_t IndirectionLength() const {
    if (Peek(1) == ZenToken::IDENTIFIER || Peek(1) == ZenToken::CAST) return 2;
    if (Peek(1) != '(') return 0;
    int open = 0;
    for (size_t ahead = 1; at_ + ahead < tokens_.size(); ++ahead) {
      const int kind = Peek(ahead);
      if (kind == '(') ++open;
      if (kind == ')' && --open == 0) return ahead + 1;
    }
    return 0;
  }

  // "$" name or "$(" expression ")": the variable the name's value or the
  // expression's value names, read (or, before an assignment, left to
  // assign). The parser reduces it without reading on: its current token is
  // the name or ")".
  bool Indirection() {
    ++at_;
    tree_.reads_only_top_ = false;
    const int kind = Peek();
    if (kind == ZenToken::IDENTIFIER || kind == ZenToken::CAST) {
      Reach(2);
      Node& node = Emit(Kind::kIndirect, 1);
      node.token = tokens_[at_].value;
      node.strictness = names_.GetLookupStrictness();
      Place(node, Take());
      return true;
    }
    if (kind != '(') return false;
    ++at_;
    {
      const Holding bracket(*this, 2);
      if (!Nested() || Peek() != ')') return false;
    }
    Reach(4);
    Node& node = Emit(Kind::kIndirect, 0);
    node.strictness = names_.GetLookupStrictness();
    Place(node, Take());
    return true;
  }

  const std::vector<ZenScannedToken>& tokens_;
  ZenCallTree& tree_;
  ZenFuncs& registry_;
  ZenLexer names_;
  // Where the text's line feeds are, so that a node's line count (those
  // before its current token's end) is a search, not a count of the text.
  std::vector<size_t> line_feeds_;
  size_t at_ = 0;
  int depth_ = 0;
  int highest_ = 0;
  int calls_ = 0;
  // The symbols the parser's stack holds for the rules around the part
  // being read, and the most it holds at once.
  int held_ = 0;
  int most_held_ = 0;
  // Whether what was read last at the current level is more than a unary
  // expression (an operator, a cast or a conditional applied to it), which
  // no assignment takes.
  bool composite_ = false;
};

// One evaluation of a tree: the nodes run on a stack of values, each as the
// parser's action for its rule runs, with the gate told before a built-in
// runs and before a variable is stored.
class ZenCallTree::Runner final : public ZenLexerProgram {
 public:
  Runner(const ZenCallTree& tree, ZenCallGate* gate) : tree_(tree), gate_(gate) {}

  void Run(ZenLexer& lexer) const override {
    std::array<refptr<ZenItem>, kCallTreeFrameValues> frame_values;
    // The address of the variable each value was read from or names as a
    // target (the operations use it only while the value keeps that name).
    std::array<const GScopeStack::Address*, kCallTreeFrameValues> frame_addresses{};
    std::unique_ptr<refptr<ZenItem>[]> heap_values;
    std::unique_ptr<const GScopeStack::Address*[]> heap_addresses;
    refptr<ZenItem>* values = frame_values.data();
    const GScopeStack::Address** addresses = frame_addresses.data();
    if (tree_.values_ > frame_values.size()) {
      heap_values = std::make_unique<refptr<ZenItem>[]>(tree_.values_);
      heap_addresses = std::make_unique<const GScopeStack::Address*[]>(tree_.values_);
      values = heap_values.get();
      addresses = heap_addresses.get();
    }
    size_t top = 0;
    for (const Node& node : tree_.nodes_) {
      switch (node.kind) {
        case Kind::kConstant:
          addresses[top] = nullptr;
          values[top++] = Constant(*node.token);
          break;
        case Kind::kArgument:
          addresses[top] = nullptr;
          values[top++] = node.token;
          break;
        case Kind::kLoad: {
          refptr<ZenItem> item = node.token->Copy();
          ZenOps::ResolveWith(*item, node.strictness, &node.address);
          if (Failed(lexer, node, *item)) return;
          addresses[top] = &node.address;
          values[top++] = std::move(item);
          break;
        }
        case Kind::kTarget:
          addresses[top] = &node.address;
          values[top++] = node.token->Copy();
          break;
        case Kind::kCall: {
          top -= static_cast<size_t>(node.count);
          refptr<ZenItem> result = Call(node, &values[top], nullptr);
          if (Failed(lexer, node, *result)) return;
          addresses[top] = nullptr;
          values[top++] = std::move(result);
          break;
        }
        case Kind::kMethod: {
          top -= static_cast<size_t>(node.count);
          refptr<ZenItem> result = Call(node, &values[top], values[top - 1].get());
          if (Failed(lexer, node, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
        case Kind::kBrackets: values[top - 1]->SetAttributes(node.open->GetStart(), node.close->GetEnd(), 0); break;
        case Kind::kCast: {
          refptr<ZenItem> result = new ZenItem;
          ZenOps::Cast(*result, *values[top - 1], node.token->GetName());
          result->SetAttributes(node.open->GetStart(), values[top - 1]->GetEnd(), 0);
          if (Failed(lexer, node, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
        case Kind::kNegate:
        case Kind::kNot: {
          refptr<ZenItem> result = new ZenItem;
          if (node.kind == Kind::kNegate) {
            ZenOps::Negate(*result, *values[top - 1]);
          } else {
            ZenOps::Not(*result, *values[top - 1]);
          }
          if (Failed(lexer, node, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
        case Kind::kBinary: {
          const refptr<ZenItem> right = std::move(values[--top]);
          refptr<ZenItem> result = new ZenItem;
          if (node.apply) {
            node.apply(*result, *values[top - 1], *right);
          } else {
            ZenOps::Compare(*result, *values[top - 1], node.op, *right);
          }
          if (Failed(lexer, node, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
        case Kind::kIndex:
        case Kind::kHash:
        case Kind::kMember:
          if (!Access(lexer, node, values, top)) return;
          break;
        case Kind::kStepBefore:
        case Kind::kStepAfter: {
          ZenItem& operand = *values[top - 1];
          // x++ and x-- give the value before the step.
          refptr<ZenItem> before;
          if (node.kind == Kind::kStepAfter) {
            before = new ZenItem(operand.GetData());
            before->SetAttributes(operand.GetStart(), operand.GetEnd(), operand.GetLines());
          }
          if (gate_) gate_->BeforeStore();
          ZenOps::IncDec(operand, node.op, addresses[top - 1]);
          if (Failed(lexer, node, operand)) return;
          if (before) values[top - 1] = std::move(before);
          break;
        }
        case Kind::kAssign: {
          const refptr<ZenItem> value = std::move(values[--top]);
          if (!Assign(lexer, node, *values[top - 1], *value, addresses[top - 1])) return;
          values[top - 1] = TreeUndef();
          break;
        }
        case Kind::kTest:
          if (values[top - 1]->Type() != ZEN_BOOL) {
            Place(lexer, node);
            lexer.LexerError("test-expr must be boolean");
            return;
          }
          break;
        case Kind::kChoose: {
          refptr<ZenItem> otherwise = std::move(values[--top]);
          refptr<ZenItem> then = std::move(values[--top]);
          values[top - 1] = values[top - 1]->AsBool() ? std::move(then) : std::move(otherwise);
          break;
        }
        case Kind::kComma:
          values[top - 2] = std::move(values[top - 1]);
          --top;
          break;
        case Kind::kLiteral:
          addresses[top] = nullptr;
          values[top++] = node.op == '[' ? ZenItem::List() : new ZenItem(ZenItemData::NewHash());
          break;
        case Kind::kElement: {
          const refptr<ZenItem> element = std::move(values[--top]);
          if (!AddToLiteral(lexer, node, *values[top - 1], *element)) return;
          break;
        }
        case Kind::kIndirect:
          if (node.token) addresses[top] = nullptr;
          if (!Indirect(lexer, node, values, top)) return;
          break;
        case Kind::kName:
          Name(node, values, top);
          break;
      }
    }
    lexer.SetResult(*values[0]);
  }

 private:
  // The lexer's current token and lines passed as the parser has them
  // when it reduces node.
  static void Place(ZenLexer& lexer, const Node& node) {
    lexer.SetToken(node.current_start, node.current_end);
    lexer.SetLineCount(node.lines);
  }

  // Whether an operation attached an error to item; the error is then the
  // evaluation's, marked at the item's columns (at the current token for an
  // item without data), as the parser records it.
  static bool Failed(ZenLexer& lexer, const Node& node, const ZenItem& item) {
    if (!item.GetError()) return false;
    Place(lexer, node);
    lexer.ReportItemError(item);
    return true;
  }

  // A constant as the scanner makes it for each evaluation, with its
  // columns. A number, bool or text shares the tree's payload, which is
  // only read (whatever changes a shared payload gives its handle a new
  // one); any other constant (a regular expression, which keeps the state
  // of its matches) gets a payload of its own.
  static refptr<ZenItem> Constant(const ZenItem& token) {
    ZenItemData* const data = token.GetData();
    const int type = data->Type();
    const bool shared = type == ZEN_NUMBER || type == ZEN_BOOL || type == ZEN_STRING;
    refptr<ZenItem> value = new ZenItem(shared ? data : new ZenItemData(*data));
    value->SetAttributes(token.GetStart(), token.GetEnd(), token.GetLines());
    return value;
  }

  // "[i]", "{k}" or ".member" on the value below (and the index or key on
  // top, taken off), with the look-ahead and the name stack the parser
  // would hold: the access of "[i]" and "{k}" looks at the text after the
  // closing bracket itself.
  bool Access(ZenLexer& lexer, const Node& node, refptr<ZenItem>* values, size_t& top) const {
    Place(lexer, node);
    const TreeStrictnessFrame frame(lexer, node.strictness);
    if (node.kind == Kind::kMember) {
      ZenItem& item = *values[top - 1];
      // An object's property read may run the object's code.
      if (gate_ && item.Type() == ZEN_OBJECT) gate_->BeforeCall();
      ZenOps::Property(item, *node.token, node.op, lexer);
      return !Failed(lexer, node, item);
    }
    const refptr<ZenItem> key = std::move(values[--top]);
    ZenItem& item = *values[top - 1];
    if (node.kind == Kind::kIndex) {
      ZenOps::Index(item, *key, ZenOps::kEndMarker, lexer);
    } else {
      if (gate_) gate_->BeforeStore();
      ZenOps::HashAccess(item, *key, ZenOps::kEndMarker, lexer);
    }
    return !Failed(lexer, node, item);
  }

  // "$name" (the identifier pushed first) or "$(expression)" (the value on
  // top): the variable the string names, read with the strictness and the
  // current token the parser would hold, or left to assign when an
  // assignment follows.
  static bool Indirect(ZenLexer& lexer, const Node& node, refptr<ZenItem>* values, size_t& top) {
    if (node.token) values[top++] = node.token->Copy();
    ZenItem& item = *values[top - 1];
    Place(lexer, node);
    const TreeStrictnessFrame frame(lexer, node.strictness);
    ZenOps::Indirect(item, ZenOps::kEndMarker, lexer);
    return !Failed(lexer, node, item);
  }

  // "name => value": the value on top takes the name, or that of the
  // indirection below it, which is taken off.
  static void Name(const Node& node, refptr<ZenItem>* values, size_t& top) {
    if (node.token) {
      values[top - 1]->SetName(node.token->GetName());
      return;
    }
    refptr<ZenItem> value = std::move(values[--top]);
    value->SetName(values[top - 1]->GetName());
    values[top - 1] = std::move(value);
  }

  // target = value, or target OP= value: the operation, then the store into
  // the variable target names (address: where target was read from, when
  // known); false when either failed.
  bool Assign(ZenLexer& lexer, const Node& node, ZenItem& target, const ZenItem& value,
              const GScopeStack::Address* address) const {
    if (gate_) gate_->BeforeStore();
    if (!node.apply) {
      ZenOps::Assign(target, value, address);
      return !Failed(lexer, node, target);
    }
    const refptr<ZenItem> computed = new ZenItem;
    node.apply(*computed, target, value);
    if (Failed(lexer, node, *computed)) return false;
    ZenOps::Assign(target, *computed, address);
    return !Failed(lexer, node, target);
  }

  // An element of a list or hash literal (named by the step before), as the parser
  // adds it; the first element of a list gives the list its columns until
  // the brackets' span replaces them. False when the element carries an
  // error.
  static bool AddToLiteral(ZenLexer& lexer, const Node& node, ZenItem& literal, ZenItem& element) {
    if (Failed(lexer, node, element)) return false;
    if (node.op == '{') {
      ZenOps::AddEntry(literal, element);
      return true;
    }
    ZenOps::AddElement(literal, element);
    if (node.count == 0) literal.SetAttributes(element.GetStart(), element.GetEnd(), 0);
    return true;
  }

  // The call of node with its arguments (taken from the stack), through the
  // thread's argument list of their count, spanning as the parser's list
  // spans: from the first argument (or the closing bracket) to the closing
  // bracket; a method's call when object is given.
  refptr<ZenItem> Call(const Node& node, refptr<ZenItem>* arguments, const ZenItem* object) const {
    if (gate_) gate_->BeforeCall();
    ArgumentListLease lease(node.count);
    ZenItem& list = lease.List();
    for (int i = 0; i < node.count; ++i) lease.Set(i, *arguments[i]);
    if (node.count > 0) list.SetAttributes(arguments[0]->GetStart(), arguments[0]->GetEnd(), 0);
    const int start = node.count > 0 && list.GetStart() >= 0 ? list.GetStart() : node.close->GetStart();
    list.SetAttributes(start, node.close->GetEnd(), 0);
    for (int i = 0; i < node.count; ++i) arguments[i] = nullptr;
    refptr<ZenItem> result = new ZenItem;
    if (object) {
      ZenOps::CallMethod(*result, *node.token, *object, list, &node.function);
    } else {
      ZenOps::CallFunction(*result, *node.token, list, &node.function);
    }
    return result;
  }

  const ZenCallTree& tree_;
  ZenCallGate* gate_;
};

std::unique_ptr<const ZenCallTree> ZenCallTree::Compile(const GStr& text,
                                                        const std::vector<ZenScannedToken>& tokens) {
  GPageHost* host = GPageHost::Get();
  ZenFuncs* registry = host ? host->ZenFuncPtr() : nullptr;
  if (!registry) return nullptr;
  auto tree = std::make_unique<ZenCallTree>();
  tree->text_ = text;
  if (!Builder(tokens, *tree, *registry).Run()) return nullptr;
  return tree;
}

ZenCompiledOutcome ZenCallTree::Evaluate(ZenCompiledValue& result, ZenCallGate* gate) const {
  if (!GPageThreadLink::Current(false)) return ZenCompiledOutcome::kDeclined;
  const Runner runner(*this, gate);
  refptr<GErrMsg> error;
  refptr<ZenItem> value = EvaluateOnThread(text_, runner, error);
  if (error) {
    result = ZenCompiledValue{};
    result.error = std::move(error);
    return ZenCompiledOutcome::kError;
  }
  const ZenItemData* data = value->GetData();
  result.type = value->Type();
  result.number = result.type == ZEN_BOOL ? (data->AsBool() ? 1 : 0) : result.type == ZEN_NUMBER ? data->AsNumber() : 0;
  result.precision = result.type == ZEN_NUMBER ? data->Precision() : 0;
  result.stored = std::move(value);
  result.error = nullptr;
  return ZenCompiledOutcome::kValue;
}
