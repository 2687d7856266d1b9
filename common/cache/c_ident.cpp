// Identities: the nodes' group lists, rights labels and self-check, and the
// cached object that finds and loads them.
#include "common/cache/c_ident.h"

#include <cstring>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/tablequery.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kCIdentSource[] = "c_ident";

// The member check's constants for the two flags.
constexpr uint16_t kResolvedSet = 0xBAC0;
constexpr uint16_t kResolvedClear = 0x1771;
constexpr uint16_t kAlternativeSet = 0xDEAD;
constexpr uint16_t kAlternativeClear = 0xBEEF;

GStr NodeKey(const GStr& login, const GStr& type) { return GStr::Printf("%s.%s", login.c_str(), type.c_str()); }

}  // namespace

IdentityNode::IdentityNode(int32_t id) {
  fields_.id = id;
  SaveSanityCopy();
}

IdentityNode::IdentityNode(int32_t id, const GStr& login, const GStr& password, const GStr& type, bool alternative) {
  fields_.id = id;
  fields_.login = login;
  fields_.password = password;
  fields_.type = type;
  fields_.alternative = alternative ? 1 : 0;
  SaveSanityCopy();
}

// Covers what the raw byte hash cannot see: a GStr in the struct is just a pointer, so text
// overwritten in place changes only this value. Of the id only the low 16 bits enter, so 65537
// contributes 1.
uint16_t IdentityNode::Checksum() const {
  uint16_t check = static_cast<uint16_t>(fields_.id & 0xFFFF);
  check ^= TextHash(fields_.login) ^ TextHash(fields_.password) ^ TextHash(fields_.type);
  check ^= fields_.resolved ? kResolvedSet : kResolvedClear;
  check ^= fields_.alternative ? kAlternativeSet : kAlternativeClear;
  for (const GStr* text : {&fields_.group_ids, &fields_.ids_with_self, &fields_.group_logins,
                           &fields_.logins_with_self, &fields_.rights_label, &fields_.rights_hash}) {
    check ^= TextHash(*text);
  }
  return check;
}

// Every method that changes fields_ has to end with this call while still holding lock_, or the
// next CheckSanity raises. The mutex is recursive, so callers may already own it.
void IdentityNode::SaveSanityCopy() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  header_check_ = HashBytes(&fields_, sizeof fields_);
  member_check_ = Checksum();
  // Copies the bytes of the text pointers without taking references to the texts; the backup
  // serves comparison and dumping and is not to be used as a Fields object.
  std::memcpy(backup_, &fields_, sizeof fields_);
}

// Changed bytes in fields_ end as 3, since the backup comparison comes last and overrides. Code 1
// remains when the bytes equal the backup but not the stored header hash, and 2 when the bytes are
// intact but the texts or their check value differ. Checksum follows the text pointers, so it is
// skipped once the byte hash has failed.
int IdentityNode::SanityFailure() const {
  int failure = 0;
  if (HashBytes(&fields_, sizeof fields_) != header_check_) {
    failure = 1;
  } else if (Checksum() != member_check_) {
    failure = 2;
  }
  if (std::memcmp(backup_, &fields_, sizeof fields_) != 0) failure = 3;
  return failure;
}

void IdentityNode::CheckSanity() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const int failure = SanityFailure();
  if (failure != 0) ReportCorruption(failure);
}

void IdentityNode::ReportCorruption(int failure) const {
  GTracer* tracer = ThreadTracer();
  GTraceScope scope(tracer, "IdentityNode::CheckSanity has FAILED!!!", "fail=%d", failure);
  const GStr location = GStr::Printf("in %s at address %p", failure == 1 ? "object" : "members of object",
                                     static_cast<const void*>(this));
  scope.Printf("Memory corruption detected %s", location.c_str());
  // With code 2 the struct's bytes equal the backup, so a second dump would show the same and is
  // replaced by a note.
  const bool with_backup = failure != 2;
  const GStr memdump = HexDump(&fields_, sizeof fields_);
  const GStr membackup = with_backup ? HexDump(backup_, sizeof fields_) : GStr("(identical)");
  GStr report = "Memory corruption detected " + location + "\nMemory dump of object:\n" + memdump;
  if (with_backup) report += "Expected memory dump (from backup):\n" + membackup;
  if (tracer) report += tracer->DumpStack();
  ThrowMemoryCorruption(report, location, memdump, membackup);
}

// Collects direct and indirect groups round by round. Take identity 7 in groups 3 and 5, with 5
// itself in 12: the first round makes all "7,3,5" and added "3,5", the second "7,3,5,12" and "12",
// the third finds nothing and ends the loop. Cutting "7," leaves group_ids "3,5,12".
void IdentityNode::ResolveGroups() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (fields_.resolved) return;
  const GStr own_id = GStr::Printf("%ld", static_cast<long>(fields_.id));
  const GCacheHost* host = GCacheHost::Get();
  GStr group_ids, group_logins;
  if (!fields_.alternative && host && host->HasGroupMembers()) {
    GStr all = own_id;
    GStr added = own_id;
    // Each round asks only about the groups found last and excludes all known ones, so groups that
    // contain each other are entered once and the loop ends.
    while (!added.IsEmpty()) {
      GTableQuery query(GStr::Printf(
          "SELECT DISTINCT(\"group_id\") FROM \"group_members\" WHERE \"member_id\" IN (%s) AND \"group_id\" NOT IN "
          "(%s) ORDER BY \"group_id\"",
          added.c_str(), all.c_str()));
      added.Empty();
      while (query.Fetch()) {
        const GStr id = GStr::Printf(",%ld", static_cast<long>(query.Number(1)));
        all += id;
        added += id;
      }
      if (!added.IsEmpty()) added = added.Mid(1);
    }
    if (all.GetLength() > own_id.GetLength()) group_ids = all.Mid(own_id.GetLength() + 1);
    if (!group_ids.IsEmpty()) {
      // These logins come sorted by id, whereas group_ids keeps the order of discovery, so the two
      // lists need not match position by position. A group without a row in "ident" has no login
      // here.
      GTableQuery query(GStr::Printf(
          "SELECT \"login\" FROM \"ident\" WHERE \"identity_id\" IN (%s) ORDER BY \"identity_id\"", group_ids.c_str()));
      while (query.Fetch()) {
        if (!group_logins.IsEmpty()) group_logins += ", ";
        group_logins += query.Text(1);
      }
    }
  }
  // The fields change only after every query has succeeded. If one throws, resolved stays 0 and
  // the next call starts again.
  fields_.group_ids = group_ids;
  fields_.ids_with_self = group_ids.IsEmpty() ? own_id : own_id + "," + group_ids;
  fields_.group_logins = group_logins;
  fields_.logins_with_self = group_logins.IsEmpty() ? fields_.login : fields_.login + ", " + group_logins;
  fields_.resolved = 1;
  SaveSanityCopy();
}

GStr IdentityNode::GetGroupIds(bool with_self) {
  ResolveGroups();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return with_self ? fields_.ids_with_self : fields_.group_ids;
}

GStr IdentityNode::GetGroupLogins(bool with_self) {
  ResolveGroups();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return with_self ? fields_.logins_with_self : fields_.group_logins;
}

// Shows the group ids only once they have been resolved; it does not start the lookup itself, so
// that part of the line may be empty.
GStr IdentityNode::DisplayLine() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return GStr::Printf("    [%-5s] %5ld %-32s (%s%s%s)\n", fields_.type.c_str(), static_cast<long>(fields_.id),
                      fields_.login.c_str(), fields_.ids_with_self.c_str(), fields_.rights_label.IsEmpty() ? "" : " = ",
                      fields_.rights_label.c_str());
}

GStr IdentityNode::GetKnownRightsLabel() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fields_.rights_label;
}

GStr IdentityNode::GetRightsLabel() {
  const GCacheHost* host = GCacheHost::Get();
  if (!host || !host->HasRights()) return GStr();
  if (GetKnownRightsLabel().IsEmpty()) {
    // Called without holding lock_, because loading rights takes the rights object's lock, which
    // comes before a node's. The result is picked up by reading the label again; if it is still
    // empty, the next call tries once more.
    if (refptr<GCRights> rights = RightsObject()) rights->Find(fields_.id, "/", true);
  }
  return GetKnownRightsLabel();
}

GStr IdentityNode::GetRightsHash() {
  {
    // The inner block releases the lock before GetRightsLabel may load rights. Where a label is
    // already set without a hash, as SetRightsLabel alone does, nothing is loaded and the result
    // is empty.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!fields_.rights_hash.IsEmpty()) return fields_.rights_hash;
  }
  GetRightsLabel();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fields_.rights_hash;
}

void IdentityNode::SetRightsSet(const GStr& hash, const GStr& label) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  fields_.rights_hash = hash;
  fields_.rights_label = label;
  SaveSanityCopy();
}

void IdentityNode::SetRightsLabel(const GStr& label) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  fields_.rights_label = label;
  SaveSanityCopy();
}

GCIdentity::GCIdentity(const char* name, const GStr& alternative_table)
    : GCacheObj(name, nullptr), alternative_table_(alternative_table) {}

GCIdentity::~GCIdentity() = default;

void GCIdentity::EnterLocked(IdentityNode* node) { identities_.Set(NodeKey(node->GetLogin(), node->GetType()), node); }

// The map is keyed by login and type, so a search by id walks all nodes; the walk is not cut short
// at a match, hence the test of found.
refptr<IdentityNode> GCIdentity::Find(int32_t id) {
  GTraceScope trace(ThreadTracer(), "GCIdentity::Find", "id=%ld", static_cast<long>(id));
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  refptr<IdentityNode> found;
  identities_.ForEach([&](const GStr&, const refptr<IdentityNode>& node) {
    if (!found && node->GetId() == id) found = node;
  });
  if (found) {
    found->CheckSanity();
    return found;
  }
  trace.Printf("Entry not cached - doing lookup");
  // In this mode FindByLogin hands out ids from a counter, which no table knows, so an id that is
  // not cached cannot be looked up.
  if (!alternative_table_.IsEmpty()) throw new GFatalExc(new GErrMsg('W', 10), true);
  GTableQuery query(GStr::Printf(
      "SELECT \"login\", \"password\", \"type\" FROM \"ident\" WHERE \"identity_id\" = %ld", static_cast<long>(id)));
  if (!query.Fetch()) return nullptr;
  const GStr login = query.Text(1);
  const GStr password = query.Text(2);
  const GStr type = query.Text(3);
  refptr<IdentityNode> node = new IdentityNode(id, login, password, type, false);
  EnterLocked(node.get());
  return node;
}

refptr<IdentityNode> GCIdentity::FindByLogin(const char* login, const char* type) {
  GTraceScope trace(ThreadTracer(), "GCIdentity::Find", "this='%.128s', name='%.128s', type='%.128s'",
                    GetName().c_str(), login ? login : "(null)", type ? type : "(null)");
  if (!login || !type) ThrowAssertFailure("name!=NULL && type!=NULL", kCIdentSource, __LINE__);
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  const GStr key = NodeKey(login, type);
  if (const refptr<IdentityNode>* found = identities_.Find(key.view())) {
    (*found)->CheckSanity();
    return *found;
  }
  trace.Printf("Entry not cached - doing lookup");
  const bool alternative = !alternative_table_.IsEmpty();
  // Both statements return id and password as columns 1 and 2, the alternative one with a constant
  // 0 that is replaced by a counter value below. Its login is padded with blanks to 8 characters,
  // so "anna" gets four of them, while longer ones pass whole. The type takes no part in that
  // query, but still in the cache key.
  GTableQuery query =
      alternative ? GTableQuery(GStr::Printf("SELECT 0, \"Password\" FROM \"%s\" WHERE \"UsrLoginName\" = ?",
                                             alternative_table_.c_str()),
                                {GStr::Printf("%-8s", login)})
                  : GTableQuery(GStr::Printf("SELECT \"identity_id\", \"password\" FROM \"%s\" WHERE "
                                             "\"login\" = ? AND \"type\" = ?",
                                             GetName().c_str()),
                                {GStr(login), GStr(type)});
  if (!query.Fetch()) return nullptr;
  int32_t id = query.Number(1);
  const GStr password = query.Text(2);
  if (id == 0) id = ++synthetic_ids_;
  refptr<IdentityNode> node = new IdentityNode(id, login, password, type, alternative);
  EnterLocked(node.get());
  return node;
}

std::vector<refptr<IdentityNode>> GCIdentity::Snapshot() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  std::vector<refptr<IdentityNode>> nodes;
  nodes.reserve(identities_.Count());
  identities_.ForEach([&nodes](const GStr&, const refptr<IdentityNode>& node) { nodes.push_back(node); });
  return nodes;
}

refptr<IdentityNode> GCIdentity::FindEquivalent(const GStr& label) {
  GTraceScope trace(ThreadTracer(), "GCIdentity::FindEquivalent", "rights_set=%s", label.c_str());
  // Labels that are still missing may load rights, whose loader looks
  // identities up here: they are computed before this object's lock is
  // taken, so that the rights lock is never waited for under it.
  for (const refptr<IdentityNode>& node : Snapshot()) node->GetRightsLabel();
  // Under the lock only known labels are compared, which loads nothing and takes just the node's
  // lock. An identity added since the snapshot may still have no label.
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  refptr<IdentityNode> found;
  identities_.ForEach([&](const GStr&, const refptr<IdentityNode>& node) {
    if (!found && node->GetKnownRightsLabel() == label) found = node;
  });
  if (!found) return nullptr;
  found->CheckSanity();
  trace.Printf("User %s has equivalent rights", found->GetLogin().c_str());
  return found;
}

void GCIdentity::Flush() {
  GTraceScope trace(ThreadTracer(), "GCIdentity::Flush");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  // Nodes held by callers live on through their references. The counter synthetic_ids_ is not
  // reset, so alternative identities loaded afterwards get fresh numbers.
  identities_.Clear();
  GCacheObj::Flush();
}

void GCIdentity::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth != 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = "\nGCIdentity data:\n";
  text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(identities_.Count()),
                    static_cast<int>(identities_.BucketCount()));
  if (!alternative_table_.IsEmpty()) text.AppendFormat("  *** Zivav mode using table '%s'\n", alternative_table_.c_str());
  identities_.ForEach([&text](const GStr&, const refptr<IdentityNode>& node) {
    // A damaged node raises here, before the section is written, so none of its lines go out.
    node->CheckSanity();
    text += node->DisplayLine();
  });
  text += "--END--\n";
  request->WriteText(text);
}

refptr<GCIdentity> IdentityObject() { return FindCachedObject<GCIdentity>("ident"); }
