// The built-ins that convert between lists, hashes, query text, HTML and
// variable scopes.
#include <string>
#include <string_view>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/valuelimit.h"
#include "common/base/zenhash.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"

namespace {

// Makes result the text, marked escaped so that output writes it as it is.
void SetEscapedText(ZenItem& result, std::string_view text) {
  result.SetString(text.data(), static_cast<long>(text.size()));
  result.GetData()->SetEscaped(true);
}

// Appends "name=value&" to out for every item of list that has a name, the
// name URL-encoded and preceded by prefix, the value's text URL-encoded; a
// list item adds its own items instead, its encoded name and "." added to
// the prefix. The nesting is walked with a stack of its own rather than by
// recursion, so that no depth of nesting exhausts the thread's stack; out
// refuses to grow past the value size limit (W037).
void ListToQueryRecursive(const ZenItem& list, ResultBytes& out, const GStr& prefix) {
  // A list being written: the next item, and the length of its prefix in
  // the prefix text of the innermost list.
  struct OpenList {
    refptr<ZenItemData> data;
    int next;
    size_t prefix_length;
  };
  std::string path(prefix.view());
  std::vector<OpenList> open;
  if (list.GetList()) open.push_back({list.GetData(), 0, path.size()});
  while (!open.empty()) {
    OpenList& level = open.back();
    const ZenList& items = *level.data->GetList();
    if (level.next >= items.Count()) {
      open.pop_back();
      continue;
    }
    const ZenItem& item = *items.At(level.next++);
    if (item.GetName().IsEmpty()) continue;
    path.resize(level.prefix_length);
    GStr name = item.GetName();
    UrlEncode(name);
    path += name.view();
    if (item.GetList()) {
      path += '.';
      open.push_back({item.GetData(), 0, path.size()});
      continue;
    }
    GStr value = item.GetCStr();
    UrlEncode(value);
    out.Append(path).Append('=').Append(value.view()).Append('&');
  }
}

// The scope named by argument position of args when the call has it, else
// the top scope; null when the request's stack holds no such scope.
refptr<GScope> ArgumentScope(const ZenItem& args, int position) {
  GScopeStack* stack = GScopeStack::Current();
  if (!stack) return nullptr;
  return stack->FindScope(args.GetCountOrNone() > position ? FuncArgText(args, position) : GStr("."));
}

// Stores value in scope under name: false when the scope refuses it (a
// read-only scope, before or behind an alias, refuses every store).
bool StoreInScope(GScope& scope, const GStr& name, ZenItem* value) {
  for (const GScope* link = &scope; link; link = link->GetAlias()) {
    if (link->IsReadOnly()) return false;
  }
  return scope.SetVar(name, value);
}

// Adds the variable to a list (appended) or a hash under its name: a new
// handle sharing its value's payload (none when it has none).
void AddVariable(ZenItem& container, const GVarNode& node) {
  const ZenItem none;
  const ZenItem& value = node.GetItem() ? *node.GetItem() : none;
  if (container.Type() == ZEN_LIST) {
    container.ListAdd(value, node.GetName(), true);
    return;
  }
  const refptr<ZenItem> copy = new ZenItem;
  copy->ShareData(value);
  container.HashSet(copy.get(), node.GetName());
}

// The variables of the scope the call names (or of the top scope) added to
// container; none without that scope.
void AddScopeVariables(ZenItem& container, const ZenItem& args) {
  const refptr<GScope> scope = ArgumentScope(args, 0);
  if (!scope) return;
  for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) AddVariable(container, *node);
}

// list2html(list), list2html(hash), hash2html(hash): the value as nested
// HTML lists.
bool ValueToHtml(ZenItem& result, ZenItem& args) {
  GStr html;
  if (!ItemToHtmlList(FuncArg(args, 0), html, 0, MaxValueBytes())) RaiseValueTooLarge();
  SetEscapedText(result, html.view());
  return true;
}

// list2query(list): the named items as query text.
bool ListToQuery(ZenItem& result, ZenItem& args) {
  ResultBytes query;
  ListToQueryRecursive(FuncArg(args, 0), query, GStr());
  std::string_view text = query.View();
  // Every pair ends in "&"; the last one is dropped.
  if (!text.empty()) text.remove_suffix(1);
  SetEscapedText(result, text);
  return true;
}

// query2list(string): the pairs of query text as a list of named values,
// read by the request's query parser into a scope of their own.
bool QueryToList(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const refptr<GScope> parsed = new GScope(GStr(), GStr(), false, false);
  if (auto* request = dynamic_cast<GHttpRequest*>(GScopeStack::Current())) {
    request->ParseQuery(parsed.get(), text);
  } else {
    const refptr<GHttpRequest> standalone = new GHttpRequest(nullptr, false);
    standalone->ParseQuery(parsed.get(), text);
  }
  ClearResult(result);
  result.SetList();
  // The variables of a scope have distinct names, so each is appended
  // without looking for an item of its name to replace (a look-up per item
  // would make many pairs take quadratic time).
  for (refptr<GVarNode> node = parsed->FirstVar(); node; node = parsed->NextVar()) AddVariable(result, *node);
  return true;
}

// scope2list(), scope2list(string): the variables of the scope as a list of
// named values sharing their payloads; an empty list without the scope.
bool ScopeToList(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  result.SetList();
  AddScopeVariables(result, args);
  return true;
}

// scope2hash(), scope2hash(string): the variables of the scope as a hash
// of values sharing their payloads; an empty hash without the scope.
bool ScopeToHash(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  result.SetHash();
  AddScopeVariables(result, args);
  return true;
}

// list2scope(list), list2scope(list, string): stores every named item as a
// variable of the scope; false without the scope or at the first store the
// scope refuses.
bool ListToScope(ZenItem& result, ZenItem& args) {
  // The argument's payload stays while the stores change variables.
  const refptr<ZenItemData> list = FuncArg(args, 0).GetData();
  const refptr<GScope> scope = ArgumentScope(args, 1);
  bool stored = scope != nullptr;
  for (int i = 0; stored && i < list->ListCount(); ++i) {
    const refptr<ZenItem> item = list->GetListItem(i);
    if (!item->GetName().IsEmpty()) stored = StoreInScope(*scope, item->GetName(), item.get());
  }
  result.SetBool(stored);
  return true;
}

// hash2scope(hash), hash2scope(hash, string): stores every entry as a
// variable of the scope, as list2scope does.
bool HashToScope(ZenItem& result, ZenItem& args) {
  const refptr<ZenItemData> hash = FuncArg(args, 0).GetData();
  const refptr<GScope> scope = ArgumentScope(args, 1);
  bool stored = scope != nullptr;
  if (stored) {
    ZenHash::Walker walk(*hash->GetHash());
    for (const GVarNode* node = walk.Next(); stored && node; node = walk.Next()) {
      stored = StoreInScope(*scope, node->GetName(), node->GetItem());
    }
  }
  result.SetBool(stored);
  return true;
}

}  // namespace

const FuncTableRow kConversionFunctions[] = {
    {"list2html", ValueToHtml, 1, {ZEN_LIST}},
    {"list2html", ValueToHtml, 1, {ZEN_HASH}},
    {"hash2html", ValueToHtml, 1, {ZEN_HASH}},
    {"list2query", ListToQuery, 1, {ZEN_LIST}},
    {"query2list", QueryToList, 1, {ZEN_STRING}},
    {"list2scope", ListToScope, 1, {ZEN_LIST}},
    {"list2scope", ListToScope, 2, {ZEN_LIST, ZEN_STRING}},
    {"hash2scope", HashToScope, 1, {ZEN_HASH}},
    {"hash2scope", HashToScope, 2, {ZEN_HASH, ZEN_STRING}},
    {"scope2list", ScopeToList, 0, {}},
    {"scope2list", ScopeToList, 1, {ZEN_STRING}},
    {"scope2hash", ScopeToHash, 0, {}},
    {"scope2hash", ScopeToHash, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
