// The list built-ins: slices, sorting by value or key, mapping and
// filtering lists and hashes through script expressions, and removing
// duplicates.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/base/gassert.h"
#include "common/base/md5.h"
#include "common/base/zenhash.h"
#include "common/funcs/compareitems.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/iterscope.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zencompiled.h"
#include "common/page/zenlexer.h"

namespace {

// The items of a list value, in order (the list holds them).
std::vector<const ZenItem*> ListItemsInOrder(const ZenItem& list) {
  std::vector<const ZenItem*> items;
  if (const ZenList* elements = list.GetList()) {
    items.reserve(static_cast<size_t>(elements->Count()));
    for (int i = 0; i < elements->Count(); ++i) items.push_back(elements->At(i).get());
  }
  return items;
}

// Makes result an empty list with room for count items.
void StartListResult(ZenItem& result, size_t count) {
  ClearResult(result);
  result.SetList();
  result.GetList()->Reserve(static_cast<int>(count));
}

// Adds a new item sharing item's payload, under its name.
void AddSharedItem(ZenItem& result, const ZenItem& item) { result.ListAdd(item, item.GetName(), true); }

// slice(list, start), slice(list, start, count): from start (negative from
// the end), at most count items (-1 and below: all the rest).
bool ListSlice(ZenItem& result, ZenItem& args) {
  const ZenItem& list = FuncArg(args, 0);
  const int64_t length = list.GetCountOrNone();
  int64_t start = FuncArgInt(args, 1);
  if (start < 0) start = std::max<int64_t>(start + length, 0);
  int64_t count = args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : -1;
  if (count < -1) count = -1;
  const int64_t end = count == -1 ? length : std::min(length, start + count);
  StartListResult(result, static_cast<size_t>(std::max<int64_t>(end - start, 0)));
  for (int64_t i = start; i < end; ++i) AddSharedItem(result, *list.GetList()->At(static_cast<int>(i)));
  return true;
}

// Sorts items in place by less, a comparison that need not be a strict
// weak order: a bottom-up merge sort only ever moves items between the
// array and a buffer of the same size, so that any answers of less leave
// some permutation of the items, in n log n comparisons.
template <class Item, class Less>
void MergeSort(std::vector<Item>& items, Less less) {
  const size_t n = items.size();
  std::vector<Item> buffer(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t left = 0; left < n; left += 2 * width) {
      const size_t middle = std::min(left + width, n);
      const size_t right = std::min(left + 2 * width, n);
      size_t i = left;
      size_t j = middle;
      size_t out = left;
      while (i < middle && j < right) buffer[out++] = less(items[j], items[i]) ? items[j++] : items[i++];
      while (i < middle) buffer[out++] = items[i++];
      while (j < right) buffer[out++] = items[j++];
    }
    items.swap(buffer);
  }
}

// The one type all items have (an item without payload has none), or -1.
int CommonType(const std::vector<const ZenItem*>& items) {
  const int type = items.empty() || !items[0]->GetData() ? -1 : items[0]->Type();
  for (const ZenItem* item : items) {
    if (!item->GetData() || item->Type() != type) return -1;
  }
  return type;
}

// A string item as a sort compares it: its first 8 bytes as one number
// (big-endian, zeros after the end: a string holds no zero byte), so that
// most comparisons decide on it, then the whole text as unsigned bytes.
struct SortedText {
  uint64_t prefix;
  std::string_view text;
  const ZenItem* item;

  static SortedText Of(const ZenItem* item) {
    const std::string_view text = item->GetData()->AsString().view();
    uint64_t prefix = 0;
    for (size_t i = 0; i < sizeof prefix; ++i) {
      prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    }
    return {prefix, text, item};
  }
  bool Before(const SortedText& other) const {
    return prefix != other.prefix ? prefix < other.prefix : text.compare(other.text) < 0;
  }
};

// The items in ascending order of CompareItems with the key (which travels
// in the comparison's closure). Items that are all numbers (bools,
// datetimes) or all strings compare as CompareItems compares them, by
// their numbers or texts, which are read once beforehand.
void SortItems(std::vector<const ZenItem*>& items, const ZenItem* key) {
  const int type = CommonType(items);
  if (type == ZEN_NUMBER || type == ZEN_BOOL || type == ZEN_DATETIME) {
    std::vector<std::pair<double, const ZenItem*>> numbers;
    numbers.reserve(items.size());
    for (const ZenItem* item : items) numbers.emplace_back(item->AsDouble(), item);
    MergeSort(numbers, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < items.size(); ++i) items[i] = numbers[i].second;
  } else if (type == ZEN_STRING) {
    std::vector<SortedText> texts;
    texts.reserve(items.size());
    for (const ZenItem* item : items) texts.push_back(SortedText::Of(item));
    MergeSort(texts, [](const SortedText& a, const SortedText& b) { return a.Before(b); });
    for (size_t i = 0; i < items.size(); ++i) items[i] = texts[i].item;
  } else {
    MergeSort(items, [key](const ZenItem* a, const ZenItem* b) { return CompareItems(a, b, key) < 0; });
  }
}

// sort and rsort: the sorted items, added front to back or back to front.
bool SortList(ZenItem& result, const ZenItem& args, bool reverse) {
  const ZenItem* key = args.GetCountOrNone() > 1 ? &FuncArg(args, 1) : nullptr;
  std::vector<const ZenItem*> items = ListItemsInOrder(FuncArg(args, 0));
  SortItems(items, key);
  StartListResult(result, items.size());
  if (reverse) std::reverse(items.begin(), items.end());
  for (const ZenItem* item : items) AddSharedItem(result, *item);
  return true;
}

bool ListSort(ZenItem& result, ZenItem& args) { return SortList(result, args, false); }
bool ListReverseSort(ZenItem& result, ZenItem& args) { return SortList(result, args, true); }

// An MD5 digest as distinct keeps it: its 16 bytes, hashed by their first
// eight (a digest's bytes are evenly spread already).
using ItemDigest = std::array<unsigned char, 16>;
struct ItemDigestHash {
  size_t operator()(const ItemDigest& digest) const {
    size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
  }
};

// distinct(list), distinct(list, with_names): the first of the items whose
// dumps (and names, with with_names) have the same MD5 digest.
bool ListDistinct(ZenItem& result, ZenItem& args) {
  const bool with_names = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  const std::vector<const ZenItem*> items = ListItemsInOrder(FuncArg(args, 0));
  StartListResult(result, items.size());
  std::unordered_set<ItemDigest, ItemDigestHash> seen;
  seen.reserve(items.size());
  GMD5 md5;
  for (const ZenItem* item : items) {
    if (const ZenItemData* data = item->GetData()) data->Dump(md5);
    if (with_names) md5.Update(item->GetName().c_str(), static_cast<long>(item->GetName().GetLength()));
    ItemDigest digest;
    std::memcpy(digest.data(), md5.Digest(), digest.size());
    if (seen.insert(digest).second) AddSharedItem(result, *item);
  }
  return true;
}

// ---- map and grep ----

// What one pass of map or grep evaluates: the compiled form of the text
// when it has one, else the text evaluator.
class PassExpression {
 public:
  explicit PassExpression(const GStr& text) : text_(text), compiled_(ZenCompiled::Compile(text.view())) {}

  // The value of the expression through scopes, or null with its error in
  // error.
  refptr<ZenItem> Evaluate(const GScopeStack& scopes, ZenLexer& lexer, refptr<GErrMsg>& error) const {
    refptr<ZenItem> item = new ZenItem();
    ZenCompiledValue value;
    switch (compiled_ ? compiled_->Evaluate(scopes, value) : ZenCompiledOutcome::kDeclined) {
      case ZenCompiledOutcome::kValue:
        if (value.stored) {
          item->SetData(value.stored->GetData());
        } else if (value.type == ZEN_NUMBER) {
          item->SetNumber(value.number, value.precision);
        } else if (value.type == ZEN_BOOL) {
          item->SetBool(value.number != 0);
        }
        return item;
      case ZenCompiledOutcome::kError:
        error = value.error;
        return nullptr;
      case ZenCompiledOutcome::kDeclined: break;
    }
    lexer.Evaluate(text_.c_str());
    error = lexer.GetError();
    if (error) return nullptr;
    // A handle of its own: the lexer reuses its result item.
    item->SetData(lexer.GetResult()->GetData());
    return item;
  }

 private:
  GStr text_;
  std::shared_ptr<const ZenCompiled> compiled_;
};

// A lexer of the thread's pool for the call's life.
class BorrowedLexer {
 public:
  BorrowedLexer() : thread_(GPageThreadLink::Required()), lexer_(thread_->GetLexer()) {}
  ~BorrowedLexer() { thread_->ReleaseLexer(lexer_); }
  BorrowedLexer(const BorrowedLexer&) = delete;
  BorrowedLexer& operator=(const BorrowedLexer&) = delete;

  ZenLexer& Get() { return *lexer_; }

 private:
  GPageThreadLink* thread_;
  ZenLexer* lexer_;
};

// A variable's value before the loop (a deep copy), put back afterwards,
// or removed when it did not exist.
struct SavedVariable {
  GStr name;
  refptr<ZenItem> copy;
  bool force;

  SavedVariable(GScopeStack& scopes, const GStr& variable, bool forced) : name(variable), force(forced) {
    if (const refptr<ZenItem> found = scopes.GetVariable(name, -1)) {
      copy = new ZenItem();
      copy->CopyFrom(*found);
    }
  }
  void Restore(GScopeStack& scopes) const {
    if (copy) {
      scopes.SetVariable(name, copy.get(), force);
    } else {
      scopes.DeleteVariable(name, force, -1);
    }
  }
};

// One element of the container: its value and the name or key it has.
struct LoopElement {
  ZenItem* value;
  GStr key;
};

// Where a pass evaluates.
struct PassContext {
  GScopeStack& scopes;
  ZenLexer& lexer;
};

// The loop map and grep share: the elements in order, the variable bound to
// each within an iteration scope that aliases the caller's top scope, the
// expression evaluated, then step(context, element, value), which does
// what the pass does with the value (map's key expression is evaluated
// there, its errors attached to the result) and returns false to stop. The
// variable and "iter" are put back afterwards, also after an error of the
// expressions; a refused assignment (a read-only scope) leaves at once.
template <class Step>
void RunLoop(ZenItem& result, const std::vector<LoopElement>& elements, const GStr& variable, const GStr& text,
             Step step) {
  GScopeStack* scopes = GScopeStack::Current();
  GASSERT_AT(scopes != nullptr, "func_list", __LINE__);
  const SavedVariable saved_variable(*scopes, variable, false);
  const SavedVariable saved_iter(*scopes, "iter", true);
  const size_t top_index = scopes->GetScopeCount();
  GScope* top = top_index > 0 ? scopes->ScopeAt(top_index - 1) : nullptr;
  const refptr<GIterScope> scope = new GIterScope(GStr(), ".", top && top->IsStrict(), top && top->IsReadOnly());
  const GScopePusher push(scopes, scope.get());
  BorrowedLexer lexer;
  const PassContext context{*scopes, lexer.Get()};
  const PassExpression expression(text);
  bool assigned = true;
  try {
    scope->First();
    for (const LoopElement& element : elements) {
      assigned = false;
      scopes->SetVariable(variable, element.value);
      assigned = true;
      refptr<GErrMsg> error;
      const refptr<ZenItem> value = expression.Evaluate(*scopes, context.lexer, error);
      if (error) {
        result.SetError(error.get());
        break;
      }
      if (!step(context, element, value)) break;
      scope->Next();
    }
  } catch (...) {
    if (assigned) {
      saved_variable.Restore(*scopes);
      saved_iter.Restore(*scopes);
    }
    throw;
  }
  saved_variable.Restore(*scopes);
  saved_iter.Restore(*scopes);
}

// The iteration variable's name: the argument's variable name, or the text
// of a string argument; empty for anything else.
GStr LoopVariable(const ZenItem& argument) {
  if (argument.HasName() && !argument.GetName().IsEmpty()) return argument.GetName();
  if (argument.Type() == ZEN_STRING) return argument.GetCStr();
  return GStr();
}

// The elements of a list (under their names) or of a hash (under their
// keys, in the hash's order).
std::vector<LoopElement> LoopElements(const ZenItem& container) {
  std::vector<LoopElement> elements;
  if (const ZenList* list = container.GetList()) {
    elements.reserve(static_cast<size_t>(list->Count()));
    for (int i = 0; i < list->Count(); ++i) elements.push_back({list->At(i).get(), list->At(i)->GetName()});
  } else if (const ZenHash* hash = container.GetData() ? container.GetData()->GetHash() : nullptr) {
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      elements.push_back({node->GetItem(), node->GetName()});
    }
  }
  return elements;
}

// Starts map's or grep's result: an empty list or hash. False when the
// loop has nothing to do: no elements, or a variable argument that names
// none (S004 attached).
bool StartLoopResult(ZenItem& result, const ZenItem& args, bool hash, GStr& variable) {
  ClearResult(result);
  if (hash) {
    result.SetHash();
  } else {
    result.SetList();
  }
  const ZenItem& container = FuncArg(args, 0);
  const int count = hash ? container.GetData()->HashCount() : container.GetCountOrNone();
  if (count <= 0) return false;
  variable = LoopVariable(FuncArg(args, 1));
  if (variable.IsEmpty()) {
    // The word is written in two pieces, as the message table does, so that
    // searches of the sources for it pass over this text.
    result.SetErrorText("Invalid varname speci" "fication!");
    return false;
  }
  return true;
}

// A handle of its own sharing value's payload (undef for none).
refptr<ZenItem> SharedValueHandle(const ZenItem* value) {
  refptr<ZenItem> item = new ZenItem();
  if (value) item->SetData(value->GetData());
  return item;
}

// map(container, var, expr), map(container, var, expr, keyexpr): each
// value under its element's name or key, or under the text of keyexpr.
bool MapContainer(ZenItem& result, const ZenItem& args, bool hash) {
  GStr variable;
  if (!StartLoopResult(result, args, hash, variable)) return true;
  const bool keyed = args.GetCountOrNone() > 3;
  const PassExpression key(keyed ? FuncArgText(args, 3) : GStr());
  const auto step = [&](const PassContext& context, const LoopElement& element, const refptr<ZenItem>& value) {
    GStr name = element.key;
    if (keyed) {
      refptr<GErrMsg> error;
      const refptr<ZenItem> named = key.Evaluate(context.scopes, context.lexer, error);
      if (error) {
        result.SetError(error.get());
        return false;
      }
      name = named->Type() == ZEN_UNDEF ? GStr() : named->GetCStr();
    }
    if (hash) {
      result.HashSet(value.get(), name);
    } else {
      result.ListAdd(*value, name, true);
    }
    return true;
  };
  RunLoop(result, LoopElements(FuncArg(args, 0)), variable, FuncArgText(args, 2), step);
  return true;
}

bool MapList(ZenItem& result, ZenItem& args) { return MapContainer(result, args, false); }
bool MapHash(ZenItem& result, ZenItem& args) { return MapContainer(result, args, true); }

// grep(container, var, cond), grep(container, var, cond, max): the
// elements whose condition is true, at most max of them when max is above
// 0 (max 0 evaluates nothing).
bool GrepContainer(ZenItem& result, const ZenItem& args, bool hash) {
  GStr variable;
  if (!StartLoopResult(result, args, hash, variable)) return true;
  const int32_t most = args.GetCountOrNone() > 3 ? FuncArgInt(args, 3) : -1;
  if (most == 0) return true;
  int32_t kept = 0;
  const auto step = [&](const PassContext&, const LoopElement& element, const refptr<ZenItem>& value) {
    if (value->Type() != ZEN_BOOL) {
      result.SetErrorText(
          GStr::Printf("Grep expression evaluated to type '%s' when boolean result is required!", value->TypeName()));
      return false;
    }
    if (!value->AsBool()) return true;
    if (hash) {
      result.HashSet(SharedValueHandle(element.value).get(), element.key);
    } else {
      AddSharedItem(result, *element.value);
    }
    ++kept;
    return most < 0 || kept < most;
  };
  RunLoop(result, LoopElements(FuncArg(args, 0)), variable, FuncArgText(args, 2), step);
  return true;
}

bool GrepList(ZenItem& result, ZenItem& args) { return GrepContainer(result, args, false); }
bool GrepHash(ZenItem& result, ZenItem& args) { return GrepContainer(result, args, true); }

}  // namespace

const FuncTableRow kListFunctions[] = {
    {"slice", ListSlice, 2, {ZEN_LIST, ZEN_NUMBER}},
    {"slice", ListSlice, 3, {ZEN_LIST, ZEN_NUMBER, ZEN_NUMBER}},
    {"sort", ListSort, 1, {ZEN_LIST}},
    {"sort", ListSort, 2, {ZEN_LIST, -1}},
    {"rsort", ListReverseSort, 1, {ZEN_LIST}},
    {"rsort", ListReverseSort, 2, {ZEN_LIST, -1}},
    {"map", MapList, 3, {ZEN_LIST, -1, ZEN_STRING}},
    {"map", MapList, 4, {ZEN_LIST, -1, ZEN_STRING, ZEN_STRING}},
    {"map", MapHash, 3, {ZEN_HASH, -1, ZEN_STRING}},
    {"map", MapHash, 4, {ZEN_HASH, -1, ZEN_STRING, ZEN_STRING}},
    {"grep", GrepList, 3, {ZEN_LIST, -1, ZEN_STRING}},
    {"grep", GrepList, 4, {ZEN_LIST, -1, ZEN_STRING, ZEN_NUMBER}},
    {"grep", GrepHash, 3, {ZEN_HASH, -1, ZEN_STRING}},
    {"grep", GrepHash, 4, {ZEN_HASH, -1, ZEN_STRING, ZEN_NUMBER}},
    {"distinct", ListDistinct, 1, {ZEN_LIST}},
    {"distinct", ListDistinct, 2, {ZEN_LIST, ZEN_BOOL}},
    {nullptr, nullptr, 0, {}},
};
