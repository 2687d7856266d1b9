// Access rights: finding and inheriting entries, loading an identity's rows,
// the rights sets and their labels.
#include "common/cache/c_rights.h"

#include <algorithm>

#include "common/base/enginelink.h"
#include "common/base/gassert.h"
#include "common/base/sha256.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/tablequery.h"

namespace {

// The source name and line that a time-out of the dirty marking reports.
constexpr const char kCRightsSource[] = "c_rights";
constexpr int kSetDirtyLine = 72;

constexpr char kNoMode = ' ';

// The merge of a group row's mode into the member mode: W beats R beats D
// beats blank; other letters change nothing.
char MergeMemberMode(char member, char mode) {
  // Starting from blank, the group modes R, D, W, R give R, R, W, W in turn.
  switch (mode) {
    case 'W': return 'W';
    case 'R': return member == 'W' ? member : 'R';
    case 'D': return member == kNoMode ? 'D' : member;
    default: return member;
  }
}

}  // namespace

// Identity 7 and "/Docs/A" give "7:/docs/a", so paths that differ only in case share an entry. The
// empty path gives "7:", which is a different key from the root "7:/".
GStr RightsKey(int32_t identity, std::string_view path) {
  GStr key = GStr::Printf("%ld:", static_cast<long>(identity));
  key += path;
  key.MakeLower();
  return key;
}

// The set map is still empty here, so this first set takes the label "A".
GCRights::GCRights(const char* name, const char* file) : GCacheObj(name, file) { MakeRightsSet(kEmptySetHash, 0); }

GCRights::~GCRights() = default;

// Writes n in base 26 with A as the zero digit, lowest digit first and each one put in front: 0 is
// "A", 25 is "Z", 26 is "BA", 27 is "BB". The loop runs at least once so that 0 gets a letter.
GStr GCRights::LabelOf(size_t n) {
  GStr label;
  do {
    label = GStr::Printf("%c", static_cast<char>('A' + n % 26)) + label;
    n /= 26;
  } while (n > 0);
  return label;
}

// A known hash keeps its label and only notes the latest user. A new one is labelled by the number
// of sets so far, which stays unique only as long as sets are not removed from the map.
GStr GCRights::MakeRightsSet(const GStr& hash, int32_t user) {
  if (refptr<RightsSetNode>* found = sets_.Find(hash.view())) {
    (*found)->user_ = user;
    return (*found)->label_;
  }
  const GStr label = LabelOf(sets_.Count());
  sets_.Set(hash, new RightsSetNode(hash, label, user));
  return label;
}

// Sorts the caller's vector in place. The texts come from a hash map, so without the sort equal
// rights could hash differently.
GStr GCRights::HashOfTexts(std::vector<GStr>& texts, GTraceScope* trace) {
  if (trace) trace->Printf("Sorting data");
  // Unsigned byte order, the order the "sort" built-in gives texts.
  std::sort(texts.begin(), texts.end(), [](const GStr& a, const GStr& b) { return a.view() < b.view(); });
  if (trace) trace->Printf("Create hash");
  SHA256 sha;
  for (const GStr& text : texts) {
    if (trace) trace->Printf("Adding '%s'", text.c_str());
    sha.Update(text.c_str(), static_cast<long>(text.GetLength()));
  }
  return GStr(sha.HexDigest());
}

// Answers under one lock when no load is needed. Otherwise the lock is dropped to fetch the
// identity object and taken again; another thread may have loaded the rows in between, which
// FindLocked notices by repeating the tests.
refptr<RightList> GCRights::Find(int32_t identity, const GStr& path, bool inherit) {
  {
    std::lock_guard<std::recursive_mutex> hold(BuildLock());
    const long query = path.Find('?');
    const GStr cut = query < 0 ? path : path.Left(static_cast<size_t>(query));
    // These are the cases in which FindLocked does not reach LoadLocked, so the null identity
    // object passed below cannot fail the check there.
    if (identity == 0 || entries_.Find(RightsKey(identity, cut.view()).view()) ||
        entries_.Find(RightsKey(identity, "/").view())) {
      return FindLocked(identity, path, inherit, nullptr);
    }
  }
  // The identity's rows are still to be loaded: the identity object comes
  // from the cache before this object's lock is taken again.
  refptr<GCIdentity> ident = IdentityObject();
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return FindLocked(identity, path, inherit, ident.get());
}

// Tries the exact entry, then a load, then the nearest ancestor. The caller holds the build lock,
// and must pass ident if the identity's rows may still have to be loaded.
refptr<RightList> GCRights::FindLocked(int32_t identity, const GStr& path, bool inherit, GCIdentity* ident) {
  const long query = path.Find('?');
  GStr cut = query < 0 ? path : path.Left(static_cast<size_t>(query));
  const GStr key = RightsKey(identity, cut.view());
  if (refptr<RightList>* found = entries_.Find(key.view())) return *found;
  // The "/" entry doubles as the mark that an identity is loaded, since LoadLocked adds one even
  // when the table has none. Identity 0 is not loaded from the table.
  if (identity != 0 && !entries_.Find(RightsKey(identity, "/").view())) {
    LoadLocked(identity, ident);
    if (refptr<RightList>* found = entries_.Find(key.view())) return *found;
  }
  if (!inherit) return nullptr;
  GTraceScope trace(ThreadTracer(), "GCRights::Find", "id=%ld, path='%s'", static_cast<long>(identity), cut.c_str());
  refptr<RightList> parent;
  // For "/a/b/c" this tries "/a/b", then "/a", then the empty rest, which is looked up as "/". A
  // path without a slash ends the loop at once.
  while (!parent) {
    const long slash = cut.ReverseFind('/');
    if (slash < 0) break;
    cut.Truncate(slash);
    const std::string_view parent_path = cut.IsEmpty() ? std::string_view("/") : cut.view();
    if (refptr<RightList>* found = entries_.Find(RightsKey(identity, parent_path).view())) parent = *found;
    if (cut.IsEmpty()) break;
  }
  if (!parent) {
    trace.Printf("Hmmm.. no root node found. Creating a surrogate.");
    parent = new RightList(identity, GStr());
    // Kept under the empty path rather than "/", so the surrogate does not count as the mark of a
    // loaded identity.
    entries_.Set(RightsKey(identity, ""), parent);
  } else {
    trace.Printf("Inheriting rights from parent node with path='%s'", parent->GetPath().c_str());
  }
  // The result is a fresh object that is not entered in the map. When an ancestor was found, cut
  // is by now that ancestor's path, not the one asked for, and is empty for the root.
  refptr<RightList> inherited = new RightList(identity, cut);
  inherited->real_mode_ = parent->real_mode_;
  inherited->member_mode_ = parent->member_mode_;
  inherited->mode_ = parent->mode_;
  inherited->members_ = parent->members_;
  return inherited;
}

char GCRights::GetMode(int32_t identity, const GStr& path) {
  refptr<RightList> entry = Find(identity, path, true);
  return entry ? entry->GetMode() : 'D';
}

// Loads even if the identity has entries already; new ones replace those under the same key. The
// identity object is fetched before the lock, in the same order as in Find.
void GCRights::LoadUserNodes(int32_t identity) {
  refptr<GCIdentity> ident = IdentityObject();
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  LoadLocked(identity, ident.get());
}

// Needs the build lock held and a non-null ident. An identity that is not found leaves the map as
// it was, without the "/" mark, so a later lookup tries the load again.
void GCRights::LoadLocked(int32_t identity, GCIdentity* ident) {
  GTraceScope trace(ThreadTracer(), "GCRights::LoadUserNodes", "id=%ld", static_cast<long>(identity));
  const GInternalWork internal;
  if (!ident) ThrowAssertFailure("ident!=NULL", kCRightsSource, __LINE__);
  ident->Refresh();
  refptr<IdentityNode> node = ident->Find(identity);
  if (!node) return;
  trace.Printf("Getting all records for user");
  // The identity's entries are built aside and entered once all is read,
  // so that a failed load leaves none behind.
  EntryMap built;
  int records = 0;
  {
    // One query brings the identity's own rows and those of its groups, told apart by the first
    // column. The table bears the name of this object.
    GTableQuery query(GStr::Printf("SELECT \"identity_id\", \"mode\", \"path\" FROM \"%s\" WHERE \"identity_id\" "
                                   "IN (%s) ORDER BY 1, 2, 3",
                                   GetName().c_str(), node->GetGroupIds(true).c_str()));
    for (; query.Fetch(); ++records) {
      const int32_t row_identity = query.Number(1);
      const GStr mode_text = query.Text(2);
      const GStr path = query.Text(3);
      const char mode = mode_text.IsEmpty() ? kNoMode : mode_text[0];
      const GStr key = RightsKey(identity, path.view());
      refptr<RightList>* slot = built.Find(key.view());
      if (!slot) {
        trace.Printf("Found path '%s'", path.c_str());
        built.Set(key, new RightList(identity, path));
        slot = built.Find(key.view());
      }
      RightList& entry = **slot;
      // Own and group rows can come in either order. An own D followed by a group W leaves mode_
      // at D and member_mode_ at W, and the reverse order ends the same.
      if (row_identity == identity) {
        entry.real_mode_ = mode;
        entry.mode_ = mode;
      } else if (mode != kNoMode) {
        entry.members_ = new RightNode(row_identity, mode, entry.members_.get());
        entry.member_mode_ = MergeMemberMode(entry.member_mode_, mode);
        if (entry.real_mode_ == kNoMode) entry.mode_ = entry.member_mode_;
      }
    }
  }

  trace.Printf("Traversing results");
  std::vector<GStr> texts;
  texts.reserve(built.Count());
  built.ForEach([&texts](const GStr&, const refptr<RightList>& entry) {
    // The identity is left out of the text, for example "/docs:R", so that identities with the
    // same paths and resulting modes share one hash and label.
    texts.push_back(GStr::Printf("%s:%c", entry->GetPath().c_str(), entry->GetMode()));
  });
  const GStr hash = HashOfTexts(texts, &trace);
  const GStr label = MakeRightsSet(hash, identity);
  trace.Printf("Rights set named '%s'", label.c_str());
  node->SetRightsSet(hash, label);

  // Has to follow the hashing, or the dummy root would become part of the rights set.
  const GStr root_key = RightsKey(identity, "/");
  if (!built.Find(root_key.view())) {
    trace.Printf("Creating dummy root node");
    built.Set(root_key, new RightList(identity, "/"));
  }
  (*built.Find(root_key.view()))->label_ = label;
  built.ForEach([this](const GStr& key, const refptr<RightList>& entry) { entries_.Set(key, entry); });
  trace.Printf("Found %d records for user %ld", records, static_cast<long>(identity));
}

void GCRights::Flush() {
  GTraceScope trace(ThreadTracer(), "GCRights::Flush");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  // Drops the "/" marks too, so identities load again on their next lookup. The rights sets stay,
  // and with them the meaning of labels already given out.
  entries_.Clear();
  GCacheObj::Flush();
}

// Only marks the object; the entries stay in the map until Flush clears them.
void GCRights::SetDirty(bool propagate, bool shared) {
  GTraceScope trace(ThreadTracer(), "GCRights::SetDirty", "name='%s'", GetName().c_str());
  SetDirtyFlag();
  if (shared && IsShared()) UpdateSharedDir();
  SetExpiredWith(propagate, MarkPerIdentityDirty, kCRightsSource, kSetDirtyLine);
}

void GCRights::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth != 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = "\nGCRights data:\n";
  text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(entries_.Count()),
                    static_cast<int>(entries_.BucketCount()));
  text += "    MEMB REAL RES   ID PATH\n";
  entries_.ForEach([&text](const GStr&, const refptr<RightList>& entry) {
    // The path is padded to 40 characters and cut at 255.
    text.AppendFormat("    [%c]  [%c]  [%c]%5ld %-40.255s %s\n", entry->GetMemberMode(), entry->GetRealMode(),
                      entry->GetMode(), static_cast<long>(entry->GetIdentity()), entry->GetPath().c_str(),
                      entry->GetLabel().c_str());
  });
  text += "--END--\n\nUnique rights sets:\n";
  text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(sets_.Count()),
                    static_cast<int>(sets_.BucketCount()));
  text.AppendFormat("    %-64s %-8s %s\n", "SHA256 HASH", "LABEL", "EQUIV. USER");
  sets_.ForEach([&text](const GStr&, const refptr<RightsSetNode>& set) {
    text.AppendFormat("    %-64s %-8s %7ld\n", set->GetHash().c_str(), set->GetLabel().c_str(),
                      static_cast<long>(set->GetUser()));
  });
  text += "--END--\n";
  request->WriteText(text);
}

refptr<GCRights> RightsObject() { return FindCachedObject<GCRights>("rights"); }
