// The compiled form of expressions that call built-ins: the scan of a text
// into tokens, the compiler (recursive descent with the grammar's
// precedences, emitting nodes in the order the parser reduces), the
// evaluation over a lexer of the thread's pool, and the argument lists the
// thread keeps for the calls.
#include "common/page/zencalltree.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "common/page/pagehost.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"

namespace {

// The most values an evaluation keeps at once, and the deepest nesting of
// parentheses, calls and unary operators a tree is compiled with.
constexpr int kCallTreeValues = 32;
constexpr int kCallTreeNesting = 32;
// The parser's stacks hold 100 entries; each token takes at most one, and a
// call two more that stand for no token. A text whose tokens and calls could
// come near is left to the text evaluator, which reports the overflow.
constexpr size_t kCallTreeParserRoom = 90;

using TreeOperator = ZenItem& (*)(ZenItem& result, const ZenItem& left, const ZenItem& right);

// The operation of each operator on two values, as the grammar's actions
// apply it (a comparison has none: ZenOps::Compare takes its token).
struct TreeOperatorRow {
  int token;
  TreeOperator apply;
};

constexpr TreeOperatorRow kTreeOperators[] = {
    {'+', [](ZenItem& r, const ZenItem& a, const ZenItem& b) -> ZenItem& { return ZenOps::Add(r, a, b, false); }},
    {'-', [](ZenItem& r, const ZenItem& a, const ZenItem& b) -> ZenItem& { return ZenOps::Subtract(r, a, b, false); }},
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

const TreeOperatorRow* FindTreeOperator(int token) {
  const auto row = std::find_if(std::begin(kTreeOperators), std::end(kTreeOperators),
                                [token](const TreeOperatorRow& r) { return r.token == token; });
  return row == std::end(kTreeOperators) ? nullptr : row;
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

// Whether an operation attached an error to item; the error is then the
// evaluation's, marked at the item's columns, as the parser records it.
bool TreeValueFailed(ZenLexer& lexer, const ZenItem& item) {
  if (!item.GetError()) return false;
  lexer.ReportItemError(item);
  return true;
}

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
      handle.SetName(GStr());
    }
    refptr<ZenItem>& slot = t_argument_lists[static_cast<size_t>(count_)];
    if (!slot) slot = std::move(list_);
  }
  ArgumentListLease(const ArgumentListLease&) = delete;
  ArgumentListLease& operator=(const ArgumentListLease&) = delete;

  ZenItem& List() { return *list_; }
  // Argument i: the handle shares the argument's payload under its name, as
  // a list stores an added item.
  void Set(int i, const ZenItem& argument) {
    ZenItem& handle = *data_->GetList()->At(i);
    handle.SetData(argument.GetData());
    handle.SetName(argument.GetName());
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
// precedences bind: or, and, one comparison or bit operator, shifts, sums,
// products, the unary operators, then constants, variables, calls and
// parentheses; the nodes come out in the order the parser reduces. Names of
// enclosing calls are kept on a lexer's name stack, which gives each read
// its strictness.
class ZenCallTree::Builder {
 public:
  Builder(const std::vector<ZenScannedToken>& tokens, ZenCallTree& tree, ZenFuncs& registry)
      : tokens_(tokens), tree_(tree), registry_(registry), names_(nullptr) {
    names_.Reset();
  }

  // Whether the tokens are such an expression.
  bool Run() {
    if (!Either(ZenToken::OR) || Peek() != 0) return false;
    tree_.calls_ = calls_ > 0;
    return tokens_.size() + 2 * static_cast<size_t>(calls_) <= kCallTreeParserRoom;
  }

 private:
  int Peek(size_t ahead = 0) const {
    return at_ + ahead < tokens_.size() ? tokens_[at_ + ahead].kind : 0;
  }
  const ZenScannedToken& Take() { return tokens_[at_++]; }

  // Adds a node that leaves effect more values on the evaluation's stack.
  Node& Emit(Kind kind, int effect) {
    depth_ += effect;
    highest_ = std::max(highest_, depth_);
    Node& node = tree_.nodes_.emplace_back();
    node.kind = kind;
    return node;
  }

  // OR of ANDs, or AND of comparisons: left-associative.
  bool Either(int op) {
    const auto operand = [this, op] { return op == ZenToken::OR ? Either(ZenToken::AND) : Comparison(); };
    if (!operand()) return false;
    while (Peek() == op) {
      ++at_;
      if (!operand()) return false;
      Emit(Kind::kBinary, -1).op = op;
    }
    return true;
  }

  bool Comparison() {
    if (!Shifts()) return false;
    const int op = Peek();
    if (!IsTreeOperatorOf(kTreeComparisons, op)) return true;
    ++at_;
    if (!Shifts()) return false;
    Emit(Kind::kBinary, -1).op = op;
    return true;
  }

  // next, then (op next)* for the operators ops, left-associative.
  template <size_t kCount>
  bool Chain(const int (&ops)[kCount], bool (Builder::*next)()) {
    if (!(this->*next)()) return false;
    for (int op = Peek(); IsTreeOperatorOf(ops, op); op = Peek()) {
      ++at_;
      if (!(this->*next)()) return false;
      Emit(Kind::kBinary, -1).op = op;
    }
    return true;
  }

  bool Shifts() { return Chain(kTreeShifts, &Builder::Sums); }
  bool Sums() { return Chain(kTreeSums, &Builder::Products); }
  bool Products() { return Chain(kTreeProducts, &Builder::Unary); }

  bool Unary() {
    if (++nesting_ > kCallTreeNesting) return false;
    const int op = Peek();
    bool parsed = false;
    if (op == '(' && Peek(1) == ZenToken::CAST && Peek(2) == ')') {
      parsed = Cast();
    } else if (op == '-' || op == '+' || op == ZenToken::NOT) {
      ++at_;
      parsed = Unary();
      if (parsed && op != '+') {
        // The parser applies it with the token after the operand read: an
        // error of the result, which has no columns, marks that token.
        const ZenScannedToken& next = tokens_[at_];
        Node& node = Emit(op == '-' ? Kind::kNegate : Kind::kNot, 0);
        node.current_start = next.current_start;
        node.current_end = next.current_end;
      }
    } else {
      parsed = Primary();
    }
    --nesting_;
    return parsed && highest_ <= kCallTreeValues;
  }

  // "(" CAST ")" operand: the operand is read inside the cast's name on the
  // name stack, as the parser pushes it.
  bool Cast() {
    const refptr<ZenItem> open = Take().value;
    const refptr<ZenItem> name = Take().value;
    ++at_;
    names_.PushName("(" + name->GetName() + ")");
    if (!Unary()) return false;
    names_.PopName();
    Node& node = Emit(Kind::kCast, 0);
    node.token = name;
    node.open = open;
    return true;
  }

  bool Primary() {
    const int kind = Peek();
    if (kind == ZenToken::CONSTANT) {
      Emit(Kind::kConstant, 1).token = Take().value;
      return true;
    }
    if (kind == ZenToken::IDENTIFIER || kind == ZenToken::CAST) {
      return Peek(1) == '(' ? Call() : Load();
    }
    // "(" CAST ")" begins a cast.
    if (kind != '(' || (Peek(1) == ZenToken::CAST && Peek(2) == ')')) return false;
    const refptr<ZenItem> open = Take().value;
    if (!Either(ZenToken::OR) || Peek() != ')') return false;
    Node& node = Emit(Kind::kBrackets, 0);
    node.open = open;
    node.close = Take().value;
    return true;
  }

  bool Load() {
    const refptr<ZenItem> token = Take().value;
    if (GScopeStack::Split(token->GetName()).scoped) tree_.reads_only_top_ = false;
    Node& node = Emit(Kind::kLoad, 1);
    node.token = token;
    node.strictness = names_.GetLookupStrictness();
    return true;
  }

  // name "(" arguments ")" of a name the registry knows; the arguments are
  // read inside the call's name on the name stack, as the parser pushes it.
  bool Call() {
    const refptr<ZenItem> name = Take().value;
    if (registry_.GetSignatures(name->GetName()).IsEmpty()) return false;
    ++at_;
    names_.PushName("func(" + name->GetName() + ")");
    int count = 0;
    if (Peek() != ')') {
      for (;;) {
        if (!Either(ZenToken::OR)) return false;
        ++count;
        if (Peek() != ',') break;
        ++at_;
      }
    }
    if (Peek() != ')') return false;
    names_.PopName();
    Node& node = Emit(Kind::kCall, 1 - count);
    // The name as the page spells it, for the errors that name the call.
    node.token = ZenOps::SpelledName(tree_.text_, *name);
    node.count = count;
    node.close = Take().value;
    ++calls_;
    return true;
  }

  const std::vector<ZenScannedToken>& tokens_;
  ZenCallTree& tree_;
  ZenFuncs& registry_;
  ZenLexer names_;
  size_t at_ = 0;
  int depth_ = 0;
  int highest_ = 0;
  int nesting_ = 0;
  int calls_ = 0;
};

// One evaluation of a tree: the nodes run on a stack of values, each as the
// parser's action for its rule runs.
class ZenCallTree::Runner final : public ZenLexerProgram {
 public:
  Runner(const ZenCallTree& tree, ZenCallGate* gate) : tree_(tree), gate_(gate) {}

  void Run(ZenLexer& lexer) const override {
    std::array<refptr<ZenItem>, kCallTreeValues> values;
    size_t top = 0;
    for (const Node& node : tree_.nodes_) {
      switch (node.kind) {
        case Kind::kConstant: values[top++] = Constant(*node.token); break;
        case Kind::kLoad: {
          refptr<ZenItem> item = node.token->Copy();
          ZenOps::ResolveWith(*item, node.strictness);
          if (TreeValueFailed(lexer, *item)) return;
          values[top++] = std::move(item);
          break;
        }
        case Kind::kCall: {
          top -= static_cast<size_t>(node.count);
          refptr<ZenItem> result = Call(node, &values[top]);
          if (TreeValueFailed(lexer, *result)) return;
          values[top++] = std::move(result);
          break;
        }
        case Kind::kBrackets: values[top - 1]->SetAttributes(node.open->GetStart(), node.close->GetEnd(), 0); break;
        case Kind::kCast: {
          refptr<ZenItem> result = new ZenItem;
          ZenOps::Cast(*result, *values[top - 1], node.token->GetName());
          result->SetAttributes(node.open->GetStart(), values[top - 1]->GetEnd(), 0);
          if (TreeValueFailed(lexer, *result)) return;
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
          lexer.SetToken(node.current_start, node.current_end);
          if (TreeValueFailed(lexer, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
        case Kind::kBinary: {
          const refptr<ZenItem> right = std::move(values[--top]);
          refptr<ZenItem> result = new ZenItem;
          const TreeOperatorRow* row = FindTreeOperator(node.op);
          if (row->apply) {
            row->apply(*result, *values[top - 1], *right);
          } else {
            ZenOps::Compare(*result, *values[top - 1], node.op, *right);
          }
          if (TreeValueFailed(lexer, *result)) return;
          values[top - 1] = std::move(result);
          break;
        }
      }
    }
    lexer.SetResult(*values[0]);
  }

 private:
  // A constant as the scanner makes it for each evaluation: a payload of
  // its own, with its columns.
  static refptr<ZenItem> Constant(const ZenItem& token) {
    refptr<ZenItem> value = new ZenItem(new ZenItemData(*token.GetData()));
    value->SetAttributes(token.GetStart(), token.GetEnd(), token.GetLines());
    return value;
  }

  // The call of node with its arguments (taken from the stack), through the
  // thread's argument list of their count, spanning as the parser's list
  // spans: from the first argument (or the closing bracket) to the closing
  // bracket.
  refptr<ZenItem> Call(const Node& node, refptr<ZenItem>* arguments) const {
    if (gate_) gate_->BeforeCall();
    ArgumentListLease lease(node.count);
    ZenItem& list = lease.List();
    for (int i = 0; i < node.count; ++i) lease.Set(i, *arguments[i]);
    if (node.count > 0) list.SetAttributes(arguments[0]->GetStart(), arguments[0]->GetEnd(), 0);
    const int start = node.count > 0 && list.GetStart() >= 0 ? list.GetStart() : node.close->GetStart();
    list.SetAttributes(start, node.close->GetEnd(), 0);
    for (int i = 0; i < node.count; ++i) arguments[i] = nullptr;
    refptr<ZenItem> result = new ZenItem;
    ZenOps::CallFunction(*result, *node.token, list);
    return result;
  }

  const ZenCallTree& tree_;
  ZenCallGate* gate_;
};

std::unique_ptr<const ZenCallTree> ZenCallTree::Compile(const GStr& text,
                                                        const std::vector<ZenScannedToken>& tokens) {
  if (text.Find('\n') >= 0) return nullptr;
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
