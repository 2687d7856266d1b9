// The built-ins that look into the request's variable scopes and steer the
// object cache: marking objects dirty or expired, declaring what the output
// being generated depends on, its cacheability and expiry, describing and
// listing cached objects, and XML text as lists of hashes.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/base/datetime.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "common/db/dbthread.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/request/requesthost.h"

namespace {

// The characters that separate the names of a name list.
constexpr std::string_view kCacheNameSeparators = ", \t\n\r";

// Calls use(name) for each name of a name list: runs of separators before,
// between and after the names are skipped.
template <class Use>
void ForEachCacheName(std::string_view text, Use&& use) {
  size_t at = text.find_first_not_of(kCacheNameSeparators);
  while (at != std::string_view::npos) {
    const size_t end = text.find_first_of(kCacheNameSeparators, at);
    use(GStr(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
    if (end == std::string_view::npos) break;
    at = text.find_first_not_of(kCacheNameSeparators, end);
  }
}

// The engine's object cache, or null without an engine.
GCache* EngineCache() {
  GCacheHost* host = GCacheHost::Get();
  return host ? host->GetCache() : nullptr;
}

// The object whose output the calling thread generates, or null.
refptr<GCacheObj> GeneratedObject() {
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  return thread ? refptr<GCacheObj>(thread->GetGenerator()) : nullptr;
}

// The cached object of name, looked up without making it or bringing it up
// to date; null when the cache has none.
refptr<GCacheObj> ExistingCacheObject(const GStr& name) {
  GCache* cache = EngineCache();
  return cache ? cache->GetObj(name.c_str(), nullptr, nullptr, true) : nullptr;
}

// The object a call names by its first argument, or, without one, the
// object being generated.
refptr<GCacheObj> NamedOrGeneratedObject(const ZenItem& args) {
  return args.GetCountOrNone() > 0 ? ExistingCacheObject(FuncArgText(args, 0)) : GeneratedObject();
}

// The scope a call names by its first argument (compared exactly), or
// without one the top scope; null when the request's stack has none.
refptr<GScope> NamedOrTopScope(const ZenItem& args) {
  GScopeStack* stack = GScopeStack::Current();
  if (!stack) return nullptr;
  return stack->FindScope(args.GetCountOrNone() > 0 ? FuncArgText(args, 0) : GStr("."));
}

// A time of the cache (seconds since 1970) as a local date-time; 0, the
// time of nothing, is the start of 1970.
GDateTime CacheTimeValue(int64_t seconds) {
  GDateTime value;
  if (seconds == 0) {
    value.SetDayNumber(kUnixEpochDayNumber);
    value.SetSeconds(0);
  } else {
    value.SetUnixTime(seconds, false);
  }
  return value;
}

// The pieces of text between the separator as a list of strings; with
// names, leading blanks are skipped and empty pieces dropped (a uses text,
// one name per line).
refptr<ZenItem> SplitCacheText(const GStr& text, char separator, bool names) {
  refptr<ZenItem> pieces = ZenItem::List();
  std::string_view rest = text.view();
  while (!rest.empty()) {
    const size_t end = rest.find(separator);
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (names) {
      const size_t start = piece.find_first_not_of(' ');
      if (start == std::string_view::npos) continue;
      piece.remove_prefix(start);
    }
    pieces->ListAdd(*ZenItem::String(GStr(piece)), GStr(), true);
  }
  return pieces;
}

// The names of the objects obj uses.
refptr<ZenItem> UsedNames(const GCacheObj& obj) { return SplitCacheText(obj.GetUses(), '\n', true); }

// The profile figures of obj as a hash, or null without any.
refptr<ZenItem> ProfileHash(const GCacheObj& obj) {
  const refptr<ZenItem> figures = obj.GetInfo();
  if (!figures) return nullptr;
  refptr<ZenItem> hash = ZenItem::List();
  hash->SetHash();
  const ZenItemData& list = *figures->GetData();
  for (int i = 0; i < list.ListCount(); ++i) {
    const refptr<ZenItem> figure = list.GetListItem(i);
    hash->HashSet(figure.get(), figure->GetName());
  }
  return hash;
}

// scope_list(), scope_list(string): the variables of the scope as HTML
// lines, "<b>(type) name</b> = text<br>\n" each; undef without the scope.
bool ScopeList(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GScope> scope = NamedOrTopScope(args);
  if (!scope) return true;
  ResultBytes html;
  for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) {
    const ZenItem* value = node->GetItem();
    if (!value || !value->GetData()) {
      html.Append("<b>(?\?\?) ").Append(node->GetName().view()).Append("</b> = (NULL)<br>\n");
      continue;
    }
    html.Append("<b>(").Append(value->TypeName()).Append(") ").Append(node->GetName().view()).Append("</b> = ");
    html.Append(value->GetCStr().view()).Append("<br>\n");
  }
  html.SetString(result);
  return true;
}

// scope_exists(), scope_exists(string): whether the scope is there.
bool ScopeExists(ZenItem& result, ZenItem& args) {
  result.SetBool(NamedOrTopScope(args) != nullptr);
  return true;
}

// cache_dirty(): the engine's whole flush. cache_dirty(name[, false]):
// the object marked dirty through the thread, when the open transaction
// commits if there is one. cache_dirty(name, true): marked at once, the
// cache's answer.
bool CacheDirty(ZenItem& result, ZenItem& args) {
  const int count = args.GetCountOrNone();
  if (count == 0) {
    if (GRequestHost* engine = GRequestHost::Get()) engine->SetAllDirty();
    result.SetBool(true);
    return true;
  }
  const GStr name = FuncArgText(args, 0);
  GCache* cache = EngineCache();
  if (count > 1 && FuncArgBool(args, 1)) {
    result.SetBool(cache && cache->SetDirty(name.c_str()));
    return true;
  }
  if (GDBThreadLink* thread = GDBThreadLink::Current()) {
    thread->SetDirty(name);
  } else if (cache) {
    cache->SetDirty(name.c_str());
  }
  result.SetBool(true);
  return true;
}

// cache_expired(): every object expired. cache_expired(name): the object
// and its users expired; whether it existed.
bool CacheExpired(ZenItem& result, ZenItem& args) {
  GCache* cache = EngineCache();
  if (args.GetCountOrNone() == 0) {
    if (cache) cache->SetAllExpired();
    result.SetBool(true);
    return true;
  }
  result.SetBool(cache && cache->SetExpired(FuncArgText(args, 0).c_str()));
  return true;
}

// cache_deps(names): the output being generated uses each named object (a
// placeholder made for a name the cache lacks); without such output the
// thread keeps the names for the next.
bool CacheDeps(ZenItem& result, ZenItem& args) {
  const GStr names = FuncArgText(args, 0);
  ClearResult(result);
  GPageThreadLink* thread = GPageThreadLink::Current(false);
  if (!thread) return true;
  ForEachCacheName(names.view(), [thread](const GStr& name) { thread->UsesCachedObject(name.c_str()); });
  return true;
}

// cache_cacheable(), cache_cacheable(bool), cache_cacheable(number): the
// cacheability of the output being generated, set afterwards to the
// argument as a whole number; undef without such output.
bool CacheCacheable(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GCacheObj> generated = GeneratedObject();
  if (!generated) return true;
  result.SetNumber(generated->GetCacheable(), 0);
  if (args.GetCountOrNone() > 0) {
    const ZenItem& value = FuncArg(args, 0);
    generated->SetCacheable(value.Type() == ZEN_BOOL ? (FuncArgBool(args, 0) ? 1 : 0) : FuncArgInt(args, 0));
  }
  return true;
}

// cache_expires(datetime): the expiry of the output being generated; an
// earlier one already set stays.
bool CacheExpires(ZenItem& result, ZenItem& args) {
  const refptr<ZenItemData> when = FuncArg(args, 0).GetData();
  ClearResult(result);
  if (GPageThreadLink* thread = GPageThreadLink::Current(false)) thread->SetGeneratorExpires(*when->GetDateTime());
  return true;
}

// cache_uses(), cache_uses(name): the names of the objects the object uses;
// an empty list without it.
bool CacheUses(ZenItem& result, ZenItem& args) {
  const refptr<GCacheObj> obj = NamedOrGeneratedObject(args);
  ClearResult(result);
  result.SetList();
  if (obj) result.ShareData(*UsedNames(*obj));
  return true;
}

// cache_info(), cache_info(name): a description of the object as named
// items; an empty list without it.
bool CacheInfo(ZenItem& result, ZenItem& args) {
  const refptr<GCacheObj> obj = NamedOrGeneratedObject(args);
  ClearResult(result);
  result.SetList();
  if (!obj) return true;
  std::string_view type = obj->ClassName();
  if (type.starts_with("class ")) type.remove_prefix(6);
  const auto add = [&result](const refptr<ZenItem>& item, const char* name) { result.ListAdd(*item, name, true); };
  const auto date = [](int64_t seconds) {
    refptr<ZenItem> value = new ZenItem;
    value->SetDateTime(CacheTimeValue(seconds));
    return value;
  };
  add(ZenItem::String(obj->GetName()), "name");
  add(ZenItem::String(GStr(type)), "type");
  add(ZenItem::String(obj->GetFile()), "file");
  add(ZenItem::Bool(!obj->HasException()), "is_valid");
  add(ZenItem::Bool(obj->IsDirty()), "is_dirty");
  add(ZenItem::Bool(obj->IsExpired()), "is_expired");
  add(date(obj->GetUpdated()), "last_modified");
  add(date(obj->GetMTime()), "file_modified");
  add(ZenItem::Number(obj->GetCacheable(), 0), "cacheable");
  add(UsedNames(*obj), "uses");
  add(SplitCacheText(obj->GetETags(), ',', false), "etags");
  if (const refptr<ZenItem> profile = ProfileHash(*obj)) add(profile, "profiling");
  return true;
}

// cache_updated(), cache_updated(string), cache_updated(list): the latest
// of update and file time over the objects (the one being generated, those
// named in the text, or those the list's items name); objects the cache
// lacks are skipped; none at all gives the start of 1970.
bool CacheUpdated(ZenItem& result, ZenItem& args) {
  int64_t latest = 0;
  const auto take = [&latest](const GCacheObj* obj) {
    if (!obj) return;
    latest = std::max({latest, obj->GetUpdated(), obj->GetMTime()});
  };
  if (args.GetCountOrNone() == 0) {
    take(GeneratedObject().get());
  } else if (const refptr<ZenItemData> names = FuncArg(args, 0).GetData(); names->GetList()) {
    for (int i = 0; i < names->ListCount(); ++i) {
      take(ExistingCacheObject(names->GetListItem(i)->GetCStr()).get());
    }
  } else {
    ForEachCacheName(FuncArgText(args, 0).view(),
                     [&take](const GStr& name) { take(ExistingCacheObject(name).get()); });
  }
  ClearResult(result);
  result.SetDateTime(CacheTimeValue(latest));
  return true;
}

// cache_objects([class][, regexp]), either argument first: the names of the
// cached objects of the class (without regard to case) that the regexp
// matches.
bool CacheObjects(ZenItem& result, ZenItem& args) {
  GStr class_name;
  bool by_class = false;
  const ZenRegexp* pattern = nullptr;
  for (int i = 0; i < args.GetCountOrNone(); ++i) {
    const ZenItem& arg = FuncArg(args, i);
    if (arg.Type() == ZEN_REGEXP) {
      pattern = arg.GetRegexp();
    } else {
      class_name = FuncArgText(args, i);
      by_class = true;
    }
  }
  GCache* cache = EngineCache();
  const refptr<ZenItem> names = cache ? cache->ListObjects(by_class ? class_name.c_str() : nullptr, pattern) : nullptr;
  ClearResult(result);
  result.SetList();
  if (names) result.ShareData(*names);
  return true;
}

// xml2list(text[, expand]): the top-level elements of the XML text as
// hashes, after expanding component instances when asked; undef when the
// text has no element.
bool XmlToList(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const bool expand = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  ClearResult(result);
  const refptr<XMLInternalTree> tree = new XMLInternalTree();
  tree->Load(text.c_str());
  if (expand) tree->ExpandInstances(0);
  const XMLNode* root = tree->GetRoot();
  const refptr<ZenItem> elements = ZenItem::List();
  for (int i = 0; root && i < root->ChildCount(); ++i) {
    XMLNode* element = root->GetChild(i);
    if (!element->GetName().IsEmpty()) elements->ListAdd(*element->ToHash(), GStr(), true);
  }
  if (elements->GetData()->ListCount() > 0) result.ShareData(*elements);
  return true;
}

}  // namespace

const FuncTableRow kCacheFunctions[] = {
    {"scope_list", ScopeList, 0, {}},
    {"scope_list", ScopeList, 1, {ZEN_STRING}},
    {"scope_exists", ScopeExists, 0, {}},
    {"scope_exists", ScopeExists, 1, {ZEN_STRING}},
    {"cache_dirty", CacheDirty, 0, {}},
    {"cache_dirty", CacheDirty, 1, {ZEN_STRING}},
    {"cache_dirty", CacheDirty, 2, {ZEN_STRING, ZEN_BOOL}},
    {"cache_expired", CacheExpired, 0, {}},
    {"cache_expired", CacheExpired, 1, {ZEN_STRING}},
    {"cache_deps", CacheDeps, 1, {ZEN_STRING}},
    {"cache_cacheable", CacheCacheable, 0, {}},
    {"cache_cacheable", CacheCacheable, 1, {ZEN_BOOL}},
    {"cache_cacheable", CacheCacheable, 1, {ZEN_NUMBER}},
    {"cache_expires", CacheExpires, 1, {ZEN_DATETIME}},
    {"cache_uses", CacheUses, 0, {}},
    {"cache_uses", CacheUses, 1, {ZEN_STRING}},
    {"cache_info", CacheInfo, 0, {}},
    {"cache_info", CacheInfo, 1, {ZEN_STRING}},
    {"cache_updated", CacheUpdated, 0, {}},
    {"cache_updated", CacheUpdated, 1, {ZEN_STRING}},
    {"cache_updated", CacheUpdated, 1, {ZEN_LIST}},
    {"cache_objects", CacheObjects, 0, {}},
    {"cache_objects", CacheObjects, 1, {ZEN_STRING}},
    {"cache_objects", CacheObjects, 1, {ZEN_REGEXP}},
    {"cache_objects", CacheObjects, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"cache_objects", CacheObjects, 2, {ZEN_REGEXP, ZEN_STRING}},
    {"xml2list", XmlToList, 1, {ZEN_STRING}},
    {"xml2list", XmlToList, 2, {ZEN_STRING, ZEN_BOOL}},
    {nullptr, nullptr, 0, {}},
};
