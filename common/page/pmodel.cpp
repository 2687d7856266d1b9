// Page models in the object cache: the factory with its path check, the
// lookup and its kind check, the run of a page in the request's language,
// the rebuild that reparses a changed file and the sysinfo display.
#include "common/page/pmodel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/page/pagehost.h"
#include "common/page/pagerequest.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kPmodelSource[] = "pmodel";

// H015 for a path that names no page the application may serve; the url
// is the path up to its first NUL byte.
[[noreturn]] void ThrowInvalidPath(const GStr& path) {
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", path.c_str());
  message->SetParam("description", Win32ErrorText(platform::ERROR_INVALID_NAME));
  throw new GHttpExc(message.get());
}

}  // namespace

bool IsNormalisedPath(std::string_view name) {
  if (!name.starts_with('/') || name.find('\\') != std::string_view::npos) return false;
  size_t start = 1;
  while (true) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

GPageModel::GPageModel(const char* name, const char* file) : GCacheObj(name, file) {}

GPageModel::~GPageModel() { DropVariants(); }

void GPageModel::DropVariants() {
  variants_.ForEach([](const GStr&, const refptr<GPageTree>& tree) { tree->ReleaseCalls(); });
  variants_.Clear();
}

GStr GPageModel::LanguageOf(GRequestLink* request) {
  const GCacheHost* host = GCacheHost::Get();
  if (!request || !host || !host->HasTranslations()) return GStr(kDefaultLanguage);
  return request->GetLanguage();
}

GCacheObj* GPageModel::Factory(const char* name, const char* file) {
  if (file && *file) return new GPageModel(name, file);
  if (!name || !IsNormalisedPath(name)) {
    GPageModel* refused = new GPageModel(name, nullptr);
    refused->refused_ = true;
    return refused;
  }
  const GCacheHost* host = GCacheHost::Get();
  if (!host || host->GetSourceDir().IsEmpty()) return new GPageModel(name, nullptr);
  const std::string physical = platform::FindPathNoCase(std::string(host->GetSourceDir().view()) + name);
  return new GPageModel(name, physical.c_str());
}

refptr<GPageModel> GPageModel::Find(const GStr& path, const char* file) {
  GTraceScope trace(ThreadTracer(), "GPageModel::Find", "name='%s'", path.c_str());
  // The cache takes names as C texts: a NUL byte would cut the path short
  // and find another page.
  if (std::strlen(path.c_str()) != path.GetLength()) ThrowInvalidPath(path);
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  if (!cache) return nullptr;
  const refptr<GCacheObj> obj = cache->GetObj(path.c_str(), file, Factory, false);
  if (!obj) return nullptr;
  refptr<GPageModel> model = dynamic_cast<GPageModel*>(obj.get());
  if (!model) ThrowWrongObjectKind(path.c_str(), "ZML");
  return model;
}

void GPageModel::Run(GPageRequest& request, bool included) {
  GTraceScope trace(ThreadTracer(), "GPageModel::Run", "this.name='%s'", TraceText(GetName()));
  ThrowStoredException();
  const GStr language = LanguageOf(&request.Link());
  const refptr<GPageTree> tree = GPageTree::Clone(*this, language.c_str());
  if (!tree) ThrowAssertFailure("tree != NULL", kPmodelSource, __LINE__);
  tree->Run(request, included);
}

void GPageModel::Flush() {
  GTraceScope trace(ThreadTracer(), "GPageModel::Flush", "this.name='%s'", TraceText(GetName()));
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  ReloadWhenDirty();
  if (!default_tree_ || default_tree_->GetTranslatableNodes() == 0) return;
  GCacheHost* host = GCacheHost::Get();
  const refptr<GCTranslation> translations = host && host->HasTranslations() ? host->GetTranslations() : nullptr;
  // The update time counts whole seconds of the engine clock: a rebuild of
  // the translations within the second of the last drop is told by their
  // count of rebuilds.
  if (translations &&
      (translations->GetUpdated() > translation_time_ || translations->GetFlushes() != translation_flushes_)) {
    translation_time_ = translations->GetUpdated();
    translation_flushes_ = translations->GetFlushes();
    DropVariants();
  }
}

void GPageModel::Reload() {
  GTraceScope trace(ThreadTracer(), "GPageModel::Reload", "this.name='%s'", TraceText(GetName()));
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (KeepsWhatItRead()) return;
  platform::UniqueFile file;
  unsigned error = refused_ ? platform::ERROR_INVALID_NAME : platform::ERROR_FILE_NOT_FOUND;
  if (!refused_ && !GetFile().IsEmpty()) {
    file.reset(FOpenRetry(GetFile().c_str(), "rb"));
    if (!file) error = platform::GetLastError();
  }
  refptr<GPageTree> tree;
  if (file) {
    tree = new GPageTree(this);
    const GPageHost* host = GPageHost::Get();
    tree->SetStripWhitespace(host && host->GetStripWhitespace());
    try {
      tree->Load(file.get());
    } catch (GFatalExc* failure) {
      // The stored error answers every request until the file changes; a
      // half-built tree would only fail its own checks.
      SetException(failure);
      tree = nullptr;
    }
  } else {
    StoreNotFound(GetName(), error);
  }
  default_tree_ = tree;
  DropVariants();
  GCacheObj::Flush();
  // Polling marks the model dirty once a missing file exists again.
  if (!file) SetMTime(0);
}

void GPageModel::LeftCache() {
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  DropVariants();
}

refptr<GPageTree> GPageModel::GetDefaultTree() {
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return default_tree_;
}

size_t GPageModel::CountVariants() {
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return variants_.Count();
}

void GPageModel::Display(GRequestLink* out, int depth) {
  GCacheObj::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nGPageModel data:\n";
  refptr<GPageTree> shown;
  {
    const std::lock_guard<std::recursive_mutex> hold(BuildLock());
    if (variants_.Count() > 0) {
      GStr languages;
      variants_.ForEach([&languages, &shown](const GStr& language, const refptr<GPageTree>& tree) {
        if (!languages.IsEmpty()) languages += ", ";
        languages += HtmlEscapeText(language);
        if (!shown) shown = tree;
      });
      text += "Instantiated language-variants in memory: " + languages + "\n";
    } else {
      text += "No language-customized variants currently instantiated!\n";
      shown = default_tree_;
    }
  }
  out->WriteText(text);
  // The tree is held: its dump runs outside the build lock.
  if (shown) shown->Dump(out);
  out->WriteText("--END--\n");
}
