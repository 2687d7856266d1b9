// The built-ins of the access model: an identity's access letter on a path,
// the label of its rights, its groups and a group's members, and the
// resolution of a relative page path.
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/sha256.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/tablequery.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/pagethread.h"

namespace {

// The most group ids one statement of group_members names, so that no
// statement grows with the group.
constexpr size_t kGroupMembersChunk = 500;

// The number of arguments of a call.
int RightsArgCount(const ZenItem& args) { return args.GetData()->ListCount(); }

// Makes the page being generated depend on the cached object name.
void DependOnForRights(const char* name) {
  if (GPageThreadLink* thread = GPageThreadLink::Current(false)) thread->UsesCachedObject(name);
}

// The identity logged in on the calling thread's request, or null.
refptr<IdentityNode> LoggedInIdentity() {
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  return thread ? thread->GetRequestIdentity() : nullptr;
}

// The identity cache, refreshed; D001 naming func without one.
refptr<GCIdentity> RefreshedIdentities(const char* func) {
  refptr<GCIdentity> identities = IdentityObject();
  if (!identities) RaiseTableNotFound(func, "ident");
  identities->Refresh();
  return identities;
}

// The rights object, with the page made dependent on it; D001 naming func
// when the cache holds no rights object of that name.
refptr<GCRights> DependedRights(const char* func) {
  refptr<GCRights> rights = RightsObject();
  if (!rights) RaiseTableNotFound(func, "rights");
  DependOnForRights("rights");
  return rights;
}

// Whether the engine has a rights table configured.
bool EngineHasRights() {
  const GCacheHost* host = GCacheHost::Get();
  return host && host->HasRights();
}

// A one-letter string item.
refptr<ZenItem> AccessLetterItem(char letter) { return ZenItem::String(GStr(&letter, 1)); }

// The detailed answer of path_access: the identity's own letter on exactly
// the path, the contributions of its groups there, and the effective letter.
refptr<ZenItem> DetailedAccess(GCRights& rights, int32_t identity, const GStr& path) {
  const refptr<GCIdentity> identities = RefreshedIdentities("path_access");
  const refptr<RightList> own = rights.Find(identity, path, false);
  const refptr<ZenItem> list = ZenItem::List();
  if (own && own->GetRealMode() != ' ') list->ListAdd(*AccessLetterItem(own->GetRealMode()), "mode", true);
  if (own && own->GetMembers()) {
    const refptr<ZenItem> groups = ZenItem::List();
    for (const RightNode* member = own->GetMembers(); member; member = member->GetNext()) {
      const refptr<ZenItem> group = ZenItem::List();
      group->ListAdd(*AccessLetterItem(member->GetMode()), "mode", true);
      group->ListAdd(*ZenItem::Number(member->GetIdentity(), 0), "id", true);
      if (const refptr<IdentityNode> node = identities->Find(member->GetIdentity())) {
        group->ListAdd(*ZenItem::String(node->GetLogin()), "name", true);
      }
      groups->ListAdd(*group, GStr(), true);
    }
    list->ListAdd(*groups, "group_rights", true);
  }
  const refptr<RightList> effective = own ? own : rights.Find(identity, path, true);
  list->ListAdd(*AccessLetterItem(effective ? effective->GetMode() : 'D'), "resulting_mode", true);
  return list;
}

// path_access(path[, identity[, detailed]]): the identity's (by default the
// logged-in one's) access letter on path, or with detailed a list of its
// own letter, its groups' letters and the effective letter; undef without
// rights.
bool PathAccessValue(ZenItem& result, ZenItem& args) {
  std::string path(FuncArgText(args, 0).view());
  for (size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at + 1)) path.erase(at, 1);
  int32_t identity = 0;
  if (RightsArgCount(args) > 1) {
    identity = FuncArgInt(args, 1);
  } else if (const refptr<IdentityNode> logged_in = LoggedInIdentity()) {
    identity = logged_in->GetId();
  }
  const bool detailed = RightsArgCount(args) > 2 && FuncArgBool(args, 2);
  GTraceScope trace(ThreadTracer(), "path_access", "path='%s', identity=%ld, detailed=%d", path.c_str(),
                    static_cast<long>(identity), detailed ? 1 : 0);
  ClearResult(result);
  if (!EngineHasRights()) return true;
  const refptr<GCRights> rights = DependedRights("path_access");
  const GStr key(path.data(), path.size());
  if (detailed) {
    result.ShareData(*DetailedAccess(*rights, identity, key));
    return true;
  }
  const refptr<RightList> entry = rights->Find(identity, key, true);
  const char letter = entry ? entry->GetMode() : 'D';
  result.SetString(&letter, 1);
  return true;
}

// rights_hash([identity][, paths]): with a list of paths, the SHA-256 hex
// digest of a "path: letter" line per path; without one, the label of the
// identity's rights set. The identity is a number argument, by default the
// logged-in one; undef without rights or an identity.
bool RightsHashValue(ZenItem& result, ZenItem& args) {
  const int count = RightsArgCount(args);
  ClearResult(result);
  refptr<IdentityNode> identity = LoggedInIdentity();
  const ZenItem* paths = nullptr;
  if (count > 0) {
    const refptr<GCIdentity> identities = RefreshedIdentities("rights_hash");
    for (int i = 0; i < count; ++i) {
      if (FuncArg(args, i).Type() != ZEN_NUMBER) continue;
      identity = identities->Find(FuncArgInt(args, i));
      break;
    }
    for (int i = 0; i < count && !paths; ++i) {
      if (FuncArg(args, i).Type() == ZEN_LIST) paths = &FuncArg(args, i);
    }
  }
  if (!EngineHasRights() || !identity) return true;
  const refptr<GCRights> rights = DependedRights("rights_hash");
  if (!paths) {
    const GStr hash = identity->GetRightsHash();
    result.SetString(hash.c_str(), static_cast<long>(hash.GetLength()));
    return true;
  }
  SHA256 sha;
  const ZenList* list = paths->GetList();
  for (int i = 0; i < list->Count(); ++i) {
    const GStr path = list->At(i)->GetCStr();
    const refptr<RightList> entry = rights->Find(identity->GetId(), path, true);
    const GStr line = GStr::Printf("%s: %c\n", path.c_str(), entry ? entry->GetMode() : 'D');
    sha.Update(line.c_str(), static_cast<long>(line.GetLength()));
  }
  result.SetString(sha.HexDigest(), -1);
  return true;
}

// makefullpath(path[, base]): the absolute page path of path, resolved
// against the directory of base or of the running page; S030 for a path
// that would leave the root.
bool MakeFullPathValue(ZenItem& result, ZenItem& args) {
  const GStr base = RightsArgCount(args) > 1 ? FuncArgText(args, 1) : GStr();
  const FullPath full = MakeFullPath(FuncArgText(args, 0), RightsArgCount(args) > 1 ? base.c_str() : nullptr);
  result.SetString(full.path.c_str(), static_cast<long>(full.path.GetLength()));
  return true;
}

// What groups and group_names differ in: the names they trace and fail
// with, the list they read and the words of their trace line.
struct GroupListKind {
  const char* scope;
  const char* func;
  GStr (IdentityNode::*list)(bool with_self);
  const char* with_self_line;
  const char* line;
};
constexpr GroupListKind kGroupIdList = {"act_groups", "act_groups", &IdentityNode::GetGroupIds,
                                        "all groups = %.900s", "groups = %.900s"};
constexpr GroupListKind kGroupLoginList = {"act_group_names", "group_names", &IdentityNode::GetGroupLogins,
                                           "all group names = %.900s", "group names = %.900s"};

// The groups of the identity of the first argument as kind lists them,
// preceded by the identity itself unless the second argument is false; the
// empty string for an unknown identity.
void GroupListValue(const GroupListKind& kind, ZenItem& result, ZenItem& args) {
  const int32_t id = FuncArgInt(args, 0);
  GTraceScope trace(ThreadTracer(), kind.scope, "uid/gid = %ld", static_cast<long>(id));
  result.SetString("", 0);
  const refptr<GCIdentity> identities = RefreshedIdentities(kind.func);
  DependOnForRights("ident");
  const refptr<IdentityNode> identity = identities->Find(id);
  if (!identity) return;
  const bool with_self = RightsArgCount(args) < 2 || FuncArgBool(args, 1);
  const GStr text = ((*identity).*kind.list)(with_self);
  trace.Printf(with_self ? kind.with_self_line : kind.line, text.c_str());
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
}

// groups(id[, all]): the ids of the identity's groups, joined by ",".
bool GroupsValue(ZenItem& result, ZenItem& args) {
  GroupListValue(kGroupIdList, result, args);
  return true;
}

// group_names(id[, all]): the logins of the identity's groups, joined by
// ", ".
bool GroupNamesValue(ZenItem& result, ZenItem& args) {
  GroupListValue(kGroupLoginList, result, args);
  return true;
}

// group_members(gid): gid followed by the ids of all its members, found
// level by level through the table "group_members"; each id once, so a
// cycle ends. The ids already found are left out in the engine, and each
// statement names at most kGroupMembersChunk groups of the level, so no
// statement grows with the group. The empty string without the table.
bool GroupMembersValue(ZenItem& result, ZenItem& args) {
  const int32_t gid = FuncArgInt(args, 0);
  GTraceScope trace(ThreadTracer(), "act_group_members", "uid/gid = %ld", static_cast<long>(gid));
  result.SetString("", 0);
  const GCacheHost* host = GCacheHost::Get();
  if (!host || !host->HasGroupMembers()) return true;
  ResultBytes text;
  text.Append(GStr::Printf("%ld", static_cast<long>(gid)).view());
  std::unordered_set<int32_t> found = {gid};
  std::vector<int32_t> level = {gid};
  while (!level.empty()) {
    std::vector<int32_t> next;
    for (size_t first = 0; first < level.size(); first += kGroupMembersChunk) {
      GStr groups;
      for (size_t i = first; i < level.size() && i < first + kGroupMembersChunk; ++i) {
        groups += GStr::Printf(i == first ? "%ld" : ",%ld", static_cast<long>(level[i]));
      }
      GTableQuery query(GStr::Printf(
          "SELECT DISTINCT(\"member_id\") FROM \"group_members\" WHERE \"group_id\" IN (%s) ORDER BY \"member_id\"",
          groups.c_str()));
      while (query.Fetch()) {
        const int32_t member = query.Number(1);
        if (!found.insert(member).second) continue;
        next.push_back(member);
        text.Append(GStr::Printf(",%ld", static_cast<long>(member)).view());
      }
    }
    level.swap(next);
  }
  text.SetString(result);
  return true;
}

}  // namespace

const FuncTableRow kRightsFunctions[] = {
    {"path_access", PathAccessValue, 1, {ZEN_STRING}},
    {"path_access", PathAccessValue, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"path_access", PathAccessValue, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_BOOL}},
    {"rights_hash", RightsHashValue, 0, {}},
    {"rights_hash", RightsHashValue, 1, {ZEN_NUMBER}},
    {"rights_hash", RightsHashValue, 1, {ZEN_LIST}},
    {"rights_hash", RightsHashValue, 2, {ZEN_NUMBER, ZEN_LIST}},
    {"rights_hash", RightsHashValue, 2, {ZEN_LIST, ZEN_NUMBER}},
    {"makefullpath", MakeFullPathValue, 1, {ZEN_STRING}},
    {"makefullpath", MakeFullPathValue, 2, {ZEN_STRING, ZEN_STRING}},
    {"groups", GroupsValue, 1, {ZEN_NUMBER}},
    {"groups", GroupsValue, 2, {ZEN_NUMBER, ZEN_BOOL}},
    {"group_names", GroupNamesValue, 1, {ZEN_NUMBER}},
    {"group_names", GroupNamesValue, 2, {ZEN_NUMBER, ZEN_BOOL}},
    {"group_members", GroupMembersValue, 1, {ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
