// The built-ins that ask about values and variables: whether a value is
// defined or set (singly and over argument lists), its type name, the kind
// and reference count of an object value, whether a variable exists,
// deleting a variable, the names behind the list positions of a variable
// path, the keys and values of lists and hashes, and the counter of the
// innermost loop.
#include <charconv>

#include "common/base/datetime.h"
#include "common/base/zenhash.h"
#include "common/base/zenobj.h"
#include "common/base/zenregexp.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/iterscope.h"
#include "common/page/scope.h"

namespace {

// Whether a value counts as set: by its type, true, not 0 (NaN is), a text,
// a regexp's pattern or bytes that are not empty, a datetime that is not
// the empty one (day 0 without a time), a list or hash with elements, any
// object; never undef or an identifier.
bool ValueIsSet(const ZenItem& item) {
  const ZenItemData* data = item.GetData();
  switch (item.Type()) {
    case ZEN_BOOL: return data->AsBool();
    case ZEN_NUMBER: return data->AsNumber() != 0;
    case ZEN_STRING: return !data->AsString().IsEmpty();
    case ZEN_REGEXP: return !data->GetRegexp()->GetPattern().IsEmpty();
    case ZEN_DATETIME: return !data->GetDateTime()->IsUnset();
    case ZEN_LIST: return data->ListCount() > 0;
    case ZEN_BINARY: return item.GetBinaryLength() > 0;
    case ZEN_OBJECT: return true;
    case ZEN_HASH: return data->HashCount() > 0;
    default: return false;
  }
}

bool ValueIsDefined(const ZenItem& item) { return item.Type() != ZEN_UNDEF; }

// The elements the "..._of" built-ins look at: their arguments, or the items
// of a single list argument (one level only).
const ZenItem& ElementsOfArgs(const ZenItem& args) {
  if (args.GetCountOrNone() == 1) {
    const ZenItem& only = FuncArg(args, 0);
    if (only.Type() == ZEN_LIST) return only;
  }
  return args;
}

// The test of one value (defined, is_set): whether its argument passes.
template <bool (*kTest)(const ZenItem&)>
bool FuncPasses(ZenItem& result, ZenItem& args) {
  result.SetBool(kTest(FuncArg(args, 0)));
  return true;
}

// The first element that passes the test, under its own name and sharing
// its payload; undef without a name when none does.
template <bool (*kTest)(const ZenItem&)>
bool FuncFirstOf(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const ZenItem& elements = ElementsOfArgs(args);
  const int count = elements.GetCountOrNone();
  for (int i = 0; i < count; ++i) {
    const refptr<ZenItem> element = elements.GetListItem(i);
    if (kTest(*element)) {
      result.ShareData(*element);
      break;
    }
  }
  return true;
}

// The number of elements that pass the test.
template <bool (*kTest)(const ZenItem&)>
bool FuncCountOf(ZenItem& result, ZenItem& args) {
  const ZenItem& elements = ElementsOfArgs(args);
  const int count = elements.GetCountOrNone();
  int passed = 0;
  for (int i = 0; i < count; ++i) {
    if (kTest(*elements.GetListItem(i))) ++passed;
  }
  result.SetNumber(passed, 0);
  return true;
}

bool FuncTypeOf(ZenItem& result, ZenItem& args) {
  result.SetString(FuncArg(args, 0).TypeName());
  return true;
}

// The object an object argument holds; null for an object value without
// one (as a stored value reads back).
ZenObj* ObjectOfValue(const ZenItem& item) { return item.GetData() ? item.GetData()->GetObject() : nullptr; }

bool FuncObjType(ZenItem& result, ZenItem& args) {
  const ZenObj* object = ObjectOfValue(FuncArg(args, 0));
  result.SetString(object ? object->KindName().c_str() : "NULL");
  return true;
}

bool FuncRefCount(ZenItem& result, ZenItem& args) {
  const ZenObj* object = ObjectOfValue(FuncArg(args, 0));
  // The reference that the argument's own payload holds is not counted.
  result.SetNumber(object ? object->RefCount() - 1 : 0, 0);
  return true;
}

// The variable name an argument carries; S002 when it carries none. With
// text_as_name, a string argument without a name names the variable by its
// text.
GStr VariableNameOf(const ZenItem& item, bool text_as_name) {
  GStr name = item.GetName();
  if (name.IsEmpty() && text_as_name && item.Type() == ZEN_STRING) name = item.GetCStr();
  if (name.IsEmpty()) FuncError('S', 2).Raise();
  return name;
}

bool FuncExists(ZenItem& result, ZenItem& args) {
  result.SetBool(false);
  GStr name = VariableNameOf(FuncArg(args, 0), true);
  name.MakeLower();
  const GScopeStack* scopes = GScopeStack::Current();
  if (!scopes) return true;
  // "scope::variable" looks in the topmost scope of that name ("::variable",
  // as a variable reference, in the top scope), any other name in the top
  // scope; a single ":" names nothing.
  const long colon = name.Find(':');
  GScope* scope = nullptr;
  GStr var = name;
  if (colon < 0) {
    scope = scopes->FindScope(".");
  } else if (name.view().substr(static_cast<size_t>(colon), 2) == "::") {
    scope = scopes->FindScope(colon == 0 ? GStr(".") : name.Left(static_cast<size_t>(colon)));
    var = name.Mid(static_cast<size_t>(colon) + 2);
  } else {
    FuncError('S', 25).Param("var", name).Raise();
  }
  if (!scope) return true;
  scope->CheckOnEntry();
  result.SetBool(scope->GetVar(var, -1) != nullptr);
  return true;
}

bool FuncDelete(ZenItem& result, ZenItem& args) {
  result.SetBool(false);
  const GStr name = VariableNameOf(FuncArg(args, 0), false);
  if (GScopeStack* scopes = GScopeStack::Current()) result.SetBool(scopes->DeleteVariable(name));
  return true;
}

// The variable path of the argument with each list position ("#n") that
// leads to an existing item replaced by that item's name, working from the
// last position back.
bool FuncName(ZenItem& result, ZenItem& args) {
  GStr path = FuncArg(args, 0).GetName();
  const GScopeStack* scopes = GScopeStack::Current();
  size_t limit = path.GetLength();
  while (scopes && limit > 1) {
    const size_t step = path.view().rfind(".#", limit - 1);
    if (step == std::string_view::npos || step == 0) break;
    limit = step;
    const refptr<ZenItem> list = scopes->FindAddressed(GScopeStack::Split(path.Left(step)));
    if (!list || list->Type() != ZEN_LIST) continue;
    const std::string_view after = path.view().substr(step + 2);
    int index = 0;
    std::from_chars(after.data(), after.data() + after.size(), index);
    const refptr<ZenItem> item = list->GetListItem(index);
    if (!item) continue;
    const size_t end = after.find('.');
    const size_t length = end == std::string_view::npos ? after.size() + 1 : end + 1;
    path.Splice(step + 1, length, item->GetName().view());
  }
  result.SetString(path.c_str(), static_cast<long>(path.GetLength()));
  return true;
}

// Appends a new unnamed string to the list result.
void AddKeyText(ZenItem& result, const GStr& key) { result.ListAdd(*ZenItem::String(key), GStr(), true); }

// Appends the names of the named items of list, each after prefix; with
// recurse a named item that is a list is entered instead, down to
// kMaxValueDepth levels, below which it is listed by its name.
void AddListKeys(ZenItem& result, const ZenList& list, const GStr& prefix, bool recurse, int depth) {
  for (int i = 0; i < list.Count(); ++i) {
    const ZenItem& item = *list.At(i);
    if (!item.HasName()) continue;
    const GStr key = prefix + item.GetName();
    const ZenList* inner = recurse && depth < kMaxValueDepth ? item.GetList() : nullptr;
    if (inner) {
      AddListKeys(result, *inner, key + ".", recurse, depth + 1);
    } else {
      AddKeyText(result, key);
    }
  }
}

bool FuncKeys(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  const bool recurse = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  // The argument may be the result's own value: it is read before the
  // result changes.
  const refptr<ZenItemData> keep = value.GetData();
  ClearResult(result);
  result.SetList();
  if (const ZenList* list = keep->GetList()) {
    AddListKeys(result, *list, GStr(), recurse, 1);
  } else if (const ZenHash* hash = keep->GetHash()) {
    ZenHash::Walker walker(*hash);
    while (const GVarNode* node = walker.Next()) AddKeyText(result, node->GetName());
  }
  return true;
}

bool FuncValues(ZenItem& result, ZenItem& args) {
  const refptr<ZenItemData> keep = FuncArg(args, 0).GetData();
  ClearResult(result);
  result.SetList();
  if (const ZenList* list = keep->GetList()) {
    // The items' payloads are shared (copied on write).
    for (int i = 0; i < list->Count(); ++i) result.ListAdd(*list->At(i), GStr(), true);
  } else if (const ZenHash* hash = keep->GetHash()) {
    ZenHash::Walker walker(*hash);
    while (const GVarNode* node = walker.Next()) {
      ZenItem copy;
      if (node->GetItem()) copy.CopyFrom(*node->GetItem());
      result.ListAdd(copy, GStr(), true);
    }
  }
  return true;
}

// The counter of the topmost loop scope of that name ("." any), passing
// over the scopes of that name that are no loop's; S037 when there is none.
bool FuncIter(ZenItem& result, ZenItem& args) {
  const GStr name = args.GetCountOrNone() > 0 ? FuncArgText(args, 0) : GStr(".");
  const GScopeStack* scopes = GScopeStack::Current();
  for (GScope* scope = scopes ? scopes->FindScope(name) : nullptr; scope; scope = scopes->FindScope(name, scope)) {
    if (const auto* loop = dynamic_cast<const GIterScope*>(scope)) {
      result.SetNumber(loop->GetCounter(), 0);
      return true;
    }
  }
  FuncError('S', 37).Raise();
}

}  // namespace

const FuncTableRow kValueFunctions[] = {
    {"defined", FuncPasses<ValueIsDefined>, 1, {-1}},
    {"first_defined_of", FuncFirstOf<ValueIsDefined>, -1, {}},
    {"count_defined_of", FuncCountOf<ValueIsDefined>, -1, {}},
    {"is_set", FuncPasses<ValueIsSet>, 1, {-1}},
    {"first_set_of", FuncFirstOf<ValueIsSet>, -1, {}},
    {"count_set_of", FuncCountOf<ValueIsSet>, -1, {}},
    {"typeof", FuncTypeOf, 1, {-1}},
    {"objtype", FuncObjType, 1, {ZEN_OBJECT}},
    {"refcount", FuncRefCount, 1, {ZEN_OBJECT}},
    {"exists", FuncExists, 1, {-1}},
    {"delete", FuncDelete, 1, {-1}},
    {"name", FuncName, 1, {-1}},
    {"keys", FuncKeys, 1, {ZEN_LIST}},
    {"keys", FuncKeys, 1, {ZEN_HASH}},
    {"keys", FuncKeys, 2, {ZEN_LIST, ZEN_BOOL}},
    {"values", FuncValues, 1, {ZEN_LIST}},
    {"values", FuncValues, 1, {ZEN_HASH}},
    {"iter", FuncIter, 0, {}},
    {"iter", FuncIter, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
