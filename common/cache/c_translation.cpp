// The application's translated texts: lookups with the language fallback,
// the rebuild that swaps in a complete map, the sysinfo display and the
// cache-stream record.
#include "common/cache/c_translation.h"

#include <algorithm>
#include <utility>

#include "common/base/enginelink.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"

namespace {

// The language of the calling thread's request; empty without one.
GStr RequestLanguage() {
  // A null thread state or a null request link ends in the empty language, which FindNode looks up
  // as the default texts.
  GThreadState* thread = GThreadState::Current(false);
  GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
  return request ? request->GetLanguage() : GStr();
}

// Reads the count and opening marker of a list of the record; reader names
// the reading function in the errors.
int32_t ReadCountAndOpening(std::istream& in, const char* reader) {
  const int32_t count = ReadDecimal32(in);
  // A count of 0 is valid, but the list must still carry both braces.
  if (count < 0) ThrowDataFileError(GStr::Printf("%s: Negative nodecount: %d", reader, count));
  const int marker = ReadMarker(in);
  if (marker != '{') {
    ThrowDataFileError(GStr::Printf("%s: Expected '{' got '%s'", reader, MarkerText(marker).c_str()));
  }
  return count;
}

// The lists are read by count, so this check catches a record whose count and entries disagree,
// and one that ended early.
void ReadClosing(std::istream& in, const char* reader) {
  const int marker = ReadMarker(in);
  if (marker != '}') {
    ThrowDataFileError(GStr::Printf("%s: Expected '}' got '%s'", reader, MarkerText(marker).c_str()));
  }
}

}  // namespace

refptr<TranslationAttribute> TranslationNode::FindAttribute(const GStr& name, bool create) {
  std::lock_guard<std::mutex> hold(*lock_);
  if (const refptr<TranslationAttribute>* found = attributes_.Find(name.view())) {
    // With create, an attribute whose modified mark is set is still returned, so the caller can
    // give it a new text and clear the mark instead of getting a second object.
    if (!create && (*found)->GetModifiedMark() != 0) return nullptr;
    return *found;
  }
  if (!create) return nullptr;
  // The modified mark starts at 0, so from now on a lookup without create finds this attribute
  // too, with its empty text.
  refptr<TranslationAttribute> attribute = new TranslationAttribute(GStr(), 0, false);
  attributes_.Set(name, attribute);
  return attribute;
}

void TranslationNode::ForEachText(const std::function<void(const GStr& name, const GStr& text)>& visit) const {
  std::lock_guard<std::mutex> hold(*lock_);
  attributes_.ForEach([&visit](const GStr& name, const refptr<TranslationAttribute>& attribute) {
    // GetText takes the attribute's own lock while the data mutex is held. Keep this order, data
    // mutex first and text lock second, wherever both are needed.
    if (attribute->GetModifiedMark() == 0) visit(name, attribute->GetText());
  });
}

// Counts attributes with a modified mark as well, so the result can exceed the number of visits
// ForEachText makes.
int TranslationNode::AttributeCount() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return static_cast<int>(attributes_.Count());
}

void TranslationNode::SetSource(int32_t row, const GStr& node) {
  std::lock_guard<std::mutex> hold(*lock_);
  row_ = row;
  node_ = node;
}

int32_t TranslationNode::GetRow() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return row_;
}

// Returns a copy, because a reference would be read after the lock is released, while SetSource
// may be replacing the name.
GStr TranslationNode::GetNodeName() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return node_;
}

// The mutex is held by shared pointer because callers may keep a node after the map or this object
// is gone, and the node's methods still lock it.
GCTranslation::GCTranslation(const char* name)
    : GCacheObj(name, nullptr), lock_(std::make_shared<std::mutex>()), nodes_(std::make_unique<NodeMap>()) {}

GCTranslation::~GCTranslation() = default;

// Guid "g1", uid "u1" and language "en-us" give "g1/u1.en-us". The default texts keep the final
// dot: "g1/u1.".
GStr GCTranslation::NodeKey(const GStr& guid, const GStr& uid, const GStr& language) {
  return guid + "/" + uid + "." + language;
}

refptr<TranslationNode> GCTranslation::FindNode(const GStr& guid, const GStr& uid, const char* language,
                                                bool create) {
  const GStr lang = language ? GStr(language) : RequestLanguage();
  const GStr key = NodeKey(guid, uid, lang);
  // The key cut after the first two letters of the language.
  const size_t shortened = std::min(guid.GetLength() + uid.GetLength() + 4, key.GetLength());
  std::lock_guard<std::mutex> hold(*lock_);
  if (const refptr<TranslationNode>* found = nodes_->Find(key.view())) return *found;
  // Creation comes before the fallback. Otherwise a request to create "en-us" would return the
  // existing "en" node, and its texts would be changed instead.
  if (create) {
    refptr<TranslationNode> node = new TranslationNode(guid, uid, GStr(), lock_);
    nodes_->Set(key, node);
    return node;
  }
  // For "g1/u1.en-us" the cut is at 2 + 2 + 4 = 8 characters, so "g1/u1.en" is tried next. A
  // language of two letters or fewer leaves nothing to cut, and the default texts are not tried
  // here.
  if (key.GetLength() > shortened) {
    if (const refptr<TranslationNode>* found = nodes_->Find(key.view().substr(0, shortened))) return *found;
  }
  return nullptr;
}

size_t GCTranslation::NodeCount() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return nodes_->Count();
}

size_t GCTranslation::BucketCount() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return nodes_->BucketCount();
}

// The copy is deep, so that table rows and pages that change the published nodes leave the
// record's nodes untouched for the next flush. The caller holds BuildLock(), which guards
// file_nodes_.
std::unique_ptr<GCTranslation::NodeMap> GCTranslation::CopyFileNodes() const {
  auto nodes = std::make_unique<NodeMap>();
  if (!file_nodes_) return nodes;
  file_nodes_->ForEach([&](const GStr& key, const refptr<TranslationNode>& from) {
    refptr<TranslationNode> copy = new TranslationNode(from->guid_, from->uid_, from->language_, lock_);
    from->attributes_.ForEach([&copy](const GStr& name, const refptr<TranslationAttribute>& attribute) {
      copy->attributes_.Set(name, new TranslationAttribute(attribute->GetText(), 0, false));
    });
    nodes->Set(key, copy);
  });
  return nodes;
}

bool GCTranslation::AddRow(NodeMap& nodes, const GStr& guid, const GStr& uid, const GStr& attr,
                           const GStr& language, int32_t modified, const GStr& text) {
  // The modified mark counts only for the languages other than the default.
  const int32_t mark = language.IsEmpty() ? 0 : modified;
  const GStr key = NodeKey(guid, uid, language);
  refptr<TranslationNode>* found = nodes.Find(key.view());
  if (!found) {
    nodes.Set(key, new TranslationNode(guid, uid, language, lock_));
    found = nodes.Find(key.view());
  }
  // An out-of-date row, such as language "de" with modified 1, leaves its node in the map but
  // stores no text and is not counted. The same mark on a default text was set to 0 above, so that
  // text is stored.
  if (mark != 0) return false;
  (*found)->attributes_.Set(attr, new TranslationAttribute(text, mark, true));
  return true;
}

void GCTranslation::Flush() {
  GTraceScope trace(ThreadTracer(), "GCTranslation::Flush");
  // Held for the whole rebuild and taken before the data mutex, the order that Write and Read
  // follow too.
  std::lock_guard<std::recursive_mutex> build(BuildLock());
  GCacheObj::Flush();
  const GCacheHost* host = GCacheHost::Get();
  LoadOrRetryLater([&] {
    std::unique_ptr<NodeMap> fresh =
        host && !host->GetDataFile().IsEmpty() ? CopyFileNodes() : std::make_unique<NodeMap>();
    if (IsDatabase()) {
      trace.Printf("Reloading database..");
      // The database load runs without the data mutex, as no other thread can reach this map yet.
      // The result counts stored texts, several of which may belong to one node.
      const int loaded = Load(*fresh);
      trace.Printf("Loaded %d translation nodes", loaded);
    }
    // An exception before this point leaves the old map in place. The lock is declared after fresh
    // and so is released first, which means the old map, now in fresh, is destroyed without
    // blocking lookups.
    std::lock_guard<std::mutex> hold(*lock_);
    nodes_.swap(fresh);
  });
}

void GCTranslation::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth > 0) return;
  GStr text = "\nGCTranslation data:\n";
  {
    // Both numbers are read under one lock so that they describe the same map, and the block ends
    // before the request is written to.
    std::lock_guard<std::mutex> hold(*lock_);
    text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(nodes_->Count()),
                      static_cast<int>(nodes_->BucketCount()));
  }
  text += "--END--\n";
  request->WriteText(text);
}

void GCTranslation::Write(std::ostream& out) {
  std::lock_guard<std::recursive_mutex> build(BuildLock());
  GCacheObj::Write(out);
  // Held until the end, so the counts written ahead of each list match the entries that follow.
  std::lock_guard<std::mutex> hold(*lock_);
  WriteDecimal(out, static_cast<int64_t>(nodes_->Count()));
  WriteMarker(out, '{');
  nodes_->ForEach([&out](const GStr& key, const refptr<TranslationNode>& node) {
    // The key is stored and not rebuilt on reading, because a node added by FindNode has an empty
    // language while its key holds the full one.
    WriteTextField(out, key.view());
    WriteTextField(out, node->guid_.view());
    WriteTextField(out, node->uid_.view());
    WriteTextField(out, node->language_.view());
    WriteDecimal(out, static_cast<int64_t>(node->attributes_.Count()));
    WriteMarker(out, '{');
    node->attributes_.ForEach([&out](const GStr& name, const refptr<TranslationAttribute>& attribute) {
      WriteTextField(out, name.view());
      WriteTextField(out, attribute->GetText().view());
    });
    WriteMarker(out, '}');
  });
  WriteMarker(out, '}');
}

void GCTranslation::Read(std::istream& in) {
  std::lock_guard<std::recursive_mutex> build(BuildLock());
  GCacheObj::Read(in);
  // The record is read into a separate map, so damage found on the way leaves both the earlier
  // record nodes and the published map as they were.
  auto file_nodes = std::make_unique<NodeMap>();
  const int32_t count = ReadCountAndOpening(in, "GCTranslation::Read");
  GStr key, guid, uid, language, name, text;
  // The counts are only believed as far as the data goes.
  for (int32_t i = 0; i < count && in; ++i) {
    ReadTextField(in, key);
    ReadTextField(in, guid);
    ReadTextField(in, uid);
    ReadTextField(in, language);
    if (!in) break;
    refptr<TranslationNode> node = new TranslationNode(guid, uid, language, lock_);
    const int32_t attributes = ReadCountAndOpening(in, "TranslationNode::Read");
    for (int32_t j = 0; j < attributes; ++j) {
      ReadTextField(in, name);
      ReadTextField(in, text);
      // Leaves only the inner loop. The closing check below then fails on the exhausted stream, so
      // a cut-off node is not kept.
      if (!in) break;
      node->attributes_.Set(name, new TranslationAttribute(text, 0, false));
    }
    ReadClosing(in, "TranslationNode::Read");
    file_nodes->Set(key, node);
  }
  ReadClosing(in, "GCTranslation::Read");
  file_nodes_ = std::move(file_nodes);
  // Lookups get a copy, and file_nodes_ stays as read for later flushes.
  std::unique_ptr<NodeMap> published = CopyFileNodes();
  std::lock_guard<std::mutex> hold(*lock_);
  nodes_.swap(published);
}

refptr<GCacheObj> GCTranslation::CreateFromStream(std::istream& in) {
  // The reference is held from the start, so the object is released if Read throws.
  refptr<GCTranslation> translation = new GCTranslation(nullptr);
  translation->Read(in);
  translation->SetSharedFile();
  return translation.get();
}
