// XML models in the object cache: the factory and lookup, the rebuild that
// parses the file into a new tree, the cascade of a changed file to the
// model's users, the display and the cache-stream record.
#include "common/cache/xmlmodel.h"

#include <cstring>
#include <istream>
#include <ostream>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The source name that failed checks and lock time-outs of this file report.
constexpr const char kXmlmodelSource[] = "xmlmodel";

// The name from its first "/", or null when it has none.
const char* PathOf(const char* name) { return name ? std::strchr(name, '/') : nullptr; }

}  // namespace

XMLModel::XMLModel(const char* name, const char* file) : GCacheObj(name, file) {
  GTraceScope trace(ThreadTracer(), "XMLModel::XMLModel", "name='%s'", name ? name : "(null)");
}

// Only a null file counts as not given; an empty text is returned as it is. With source directory
// "/src" and name "/app/menu.xml" the result is "/src/app/menu.xml".
GStr XMLModel::PhysicalFile(const char* name, const char* file) {
  if (file) return file;
  const GCacheHost* host = GCacheHost::Get();
  const char* path = PathOf(name);
  if (!host || host->GetSourceDir().IsEmpty() || !path) return GStr();
  return host->GetSourceDir() + path;
}

// The cast of a null obj gives null as well, so an object that was not found raises the same Z004
// as one of another kind.
refptr<XMLModel> XMLModel::AsModel(const refptr<GCacheObj>& obj, const char* name) {
  refptr<XMLModel> model = dynamic_cast<XMLModel*>(obj.get());
  if (!model) ThrowWrongObjectKind(name, "ZUL");
  return model;
}

GCacheObj* XMLModel::Create(const char* name, const char* file) {
  return new XMLModel(name, PhysicalFile(name, file).c_str());
}

refptr<XMLModel> XMLModel::Find(const char* name, GCacheObj* user) {
  GTraceScope trace(ThreadTracer(), "XMLModel::Find", "name='%s'", name ? name : "(null)");
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  // Without a host or cache the lookup passes null on and ends in Z004, so the model is never null
  // below and the user is recorded only on a real model.
  const refptr<XMLModel> model = AsModel(cache ? cache->GetObj(name, nullptr, Create, false) : nullptr, name);
  if (user) model->AddUsedBy(user);
  return model;
}

refptr<GCacheObj> XMLModel::CreateFromStream(std::istream& in) {
  refptr<XMLModel> model = new XMLModel(nullptr, nullptr);
  model->Read(in);
  return model.get();
}

refptr<XMLTree> XMLModel::GetTree() const {
  // The lock covers both reading the pointer and counting the new reference; otherwise a SetTree
  // on another thread could release the tree between the two.
  std::lock_guard<std::mutex> hold(tree_lock_);
  return tree_;
}

void XMLModel::SetTree(const refptr<XMLTree>& tree) {
  std::lock_guard<std::mutex> hold(tree_lock_);
  tree_ = tree;
}

void XMLModel::Flush() {
  GTraceScope trace(ThreadTracer(), "XMLModel::Flush", "this.name='%s'", TraceText(GetName()));
  ReloadWhenDirty();
}

// Runs wholly under the build lock. Whatever the outcome, the previous tree is replaced: by the
// finished tree, by one without root after a parse error, or by null when the file can't be opened
// or Finish fails.
void XMLModel::Reload() {
  GTraceScope trace(ThreadTracer(), "XMLModel::Reload", "this.name='%s'", TraceText(GetName()));
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (KeepsWhatItRead()) return;
  platform::UniqueFile file;
  // This value stands for a model that has no physical file, where no open is tried that could set
  // an error.
  unsigned error = platform::ERROR_FILE_NOT_FOUND;
  if (!GetFile().IsEmpty()) {
    file.reset(FOpenRetry(GetFile().c_str(), "rb"));
    if (!file) error = platform::GetLastError();
  }
  refptr<XMLTree> tree;
  if (file) {
    tree = new XMLTree(this);
    try {
      tree->Load(file.get());
    } catch (GFatalExc* failure) {
      // The failure is kept for the model's users and the rebuild goes on, so the object still
      // becomes current with the tree as far as Load left it.
      SetException(failure);
    }
    tree = Finish(tree);
  } else {
    const char* path = PathOf(GetName().c_str());
    // The error names the path without what precedes its first "/"; a name that has no "/" is
    // reported whole.
    StoreNotFound(path ? path : GetName().c_str(), error);
  }
  // The new tree first: a request that finds the model current without
  // waiting for the build lock must find this tree.
  SetTree(tree);
  // The qualified call runs just the base class's stamping; a virtual call would enter this
  // class's Flush again.
  GCacheObj::Flush();
  // Polling marks the model dirty once a missing file exists again.
  if (!file) SetMTime(0);
}

void XMLModel::SetDirty(bool propagate, bool /*shared*/) {
  GTraceScope trace(ThreadTracer(), "XMLModel::SetDirty", "name='%s'", TraceText(GetName()));
  SetDirtyFlag();
  // The callback decides per user between dirty and expired; it matters only with propagate.
  SetExpiredWith(propagate, MarkPerIdentityDirty, kXmlmodelSource, __LINE__);
}

void XMLModel::Display(GRequestLink* out, int depth) {
  GCacheObj::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nXMLModel data:\n";
  {
    // The lock is held just while the figures are collected. The output is written after it is
    // released, so a slow receiver does not hold up a rebuild.
    std::lock_guard<std::recursive_mutex> hold(BuildLock());
    if (const refptr<XMLTree> tree = GetTree()) {
      text.AppendFormat("  File has %ld lines\n", static_cast<long>(tree->GetLineCounter()));
      text.AppendFormat("  There are %d translatable nodes\n", tree->GetTranslatableNodes());
    }
  }
  text += "--END--\n";
  out->Write(text.c_str(), static_cast<long>(text.GetLength()));
}

void XMLModel::Write(std::ostream& out) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  const refptr<XMLTree> tree = GetTree();
  // Checked before the first byte goes out, so a model without tree or root leaves no partial
  // record behind.
  GASSERT_AT(tree && tree->GetRoot(), kXmlmodelSource, __LINE__);
  GCacheObj::Write(out);
  WriteDecimal(out, tree->GetLineCounter());
  // This marker is how Read tells a record with a translatable count from the older form. For 120
  // lines and 7 translatable nodes the order is 120, "/", 7, "L", then the root.
  WriteMarker(out, '/');
  WriteDecimal(out, tree->GetTranslatableNodes());
  WriteMarker(out, 'L');
  tree->GetRoot()->Write(out);
}

void XMLModel::Read(std::istream& in) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Read(in);
  const refptr<XMLTree> tree = new XMLTree(this);
  tree->SetLineCounter(ReadDecimal32(in));
  int marker = ReadMarker(in);
  if (marker == '/') {
    tree->SetTranslatableNodes(ReadDecimal32(in));
    marker = ReadMarker(in);
  }
  if (marker != 'L') {
    ThrowDataFileError(GStr::Printf("XMLTree::Read: Expected 'L' got '%s'", MarkerText(marker).c_str()));
  }
  // The root is made with its tree before it reads, since a node takes tree and owner from its
  // constructor.
  tree->SetRoot(std::make_unique<XMLNode>(tree.get()));
  tree->GetRoot()->Read(in);
  // Installed last: an exception while reading the markers or nodes leaves the model's previous
  // tree in place.
  SetTree(tree);
}
