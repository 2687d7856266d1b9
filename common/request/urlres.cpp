// GUrlResource: classifying a path, the servers of each kind, the
// conditional GET of pages and static files and the "_dhandler.zml"
// search.
#include "common/request/urlres.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/base/datetime_parse.h"
#include "common/base/errorlog.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/cache/rawfile.h"
#include "common/cache/xmlfile.h"
#include "common/page/c_zul.h"
#include "common/page/pagethread.h"
#include "common/page/pmodel.h"
#include "common/page/reqscope.h"
#include "common/page/scope.h"
#include "common/page/tsscope.h"
#include "common/request/action.h"
#include "common/request/etagmatch.h"
#include "common/request/httpreq.h"
#include "common/request/multipart.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "platform/charclass.h"
#include "platform/files.h"
#include "platform/lettercase.h"
#include "platform/winerror.h"

namespace {

// The searched part of the extension table, ending with the row of paths
// without a known extension.
constexpr GUrlResource::KindRow kExtensionRows[] = {
    {".bak", "", GUrlResource::kRefused},
    {".zml", "text/html", GUrlResource::kPage},
    {".xml", "text/xml", GUrlResource::kXml},
    {".xsl", "text/xml", GUrlResource::kXml},
};
// GetKind returns this row for a path without an extension and for one whose extension is not in
// the table. The empty extension pointer is never compared, because the row stands outside
// kExtensionRows.
constexpr GUrlResource::KindRow kEndRow = {nullptr, "text/plain", GUrlResource::kStatic};
// The rows outside the search, returned directly.
constexpr GUrlResource::KindRow kComponentRow = {".zul", "", GUrlResource::kComponent};
// Returned as soon as a ".zml" part is found anywhere in the path. The ".zml" row of
// kExtensionRows serves paths that gained "index.zml" after that search.
constexpr GUrlResource::KindRow kNamedPageRow = {".zml", "text/html", GUrlResource::kPage};
constexpr GUrlResource::KindRow kAutoImageRow = {nullptr, "image/png", GUrlResource::kAutoImage};

constexpr std::string_view kAutoImagePrefix = "/autoimage";
// Starts with the slash because ErrNotFound appends it to a folder cut off before its slash: "/a"
// gives "/a/_dhandler.zml", and the root, an empty string, gives "/_dhandler.zml".
constexpr const char kDhandler[] = "/_dhandler.zml";
// How long a client may keep a static file without asking again.
constexpr int64_t kStaticMaxAge = 43200;

// Null when the request has no thread or its thread is not a page thread, so callers test the
// result before use.
GPageThreadLink* PageThreadOf(const GHttpRequest& request) {
  return dynamic_cast<GPageThreadLink*>(request.GetThread());
}

// The integer value of an application parameter of the request; 0 when
// unset.
long IntParam(const GHttpRequest& request, const char* name) {
  const refptr<ZenItem> value = request.GetParam(name);
  // The fraction is cut off before callers compare with 0, so a value of 0.5 counts as unset.
  return value ? static_cast<long>(value->AsNumber()) : 0;
}

// H015 for a path that is not there.
[[noreturn]] void ThrowNotFound(const GStr& path) {
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", path);
  message->SetParam("description", Win32ErrorText(platform::ERROR_FILE_NOT_FOUND));
  throw new GHttpExc(message.get());
}

// Whether the client asks for a fresh copy: Cache-Control (else Pragma)
// is "no-cache".
bool BrowserRefresh(const GHttpRequest& request, GTraceScope& trace) {
  const GStr* header = request.GetRequestHeader("Cache-Control");
  if (!header) header = request.GetRequestHeader("Pragma");
  if (!header || !charclass::EqualsNoCase(header->view(), "no-cache")) return false;
  trace.Printf("Browser refresh requested");
  return true;
}

// "304 Not Modified", counted as a client cache hit of the engine and of
// what would have been generated.
void AnswerNotModified(GHttpRequest& request, GProfile* generator) {
  request.HttpOK("304 Not Modified");
  if (GRequestHost* host = GRequestHost::Get()) {
    if (GProfile* engine = host->GetEngineProfile()) engine->AddHit();
  }
  if (generator) generator->AddHit();
}

// Makes an object the thread's generator for the life of the guard.
class GeneratorGuard {
 public:
  // Keeps the generator that was set before in a counted reference, so guards can nest and the
  // former one is still alive when the destructor puts it back. Without a thread the guard does
  // nothing.
  GeneratorGuard(GPageThreadLink* thread, GCacheObj* generator)
      : thread_(thread), previous_(thread ? thread->SetGenerator(generator) : nullptr) {}
  ~GeneratorGuard() {
    if (thread_) thread_->SetGenerator(previous_.get());
  }
  GeneratorGuard(const GeneratorGuard&) = delete;
  GeneratorGuard& operator=(const GeneratorGuard&) = delete;

 private:
  GPageThreadLink* thread_;
  refptr<GCacheObj> previous_;
};

// The thread's status text (nothing without an engine thread).
void SetStatus(GPageThreadLink* thread, const GStr& text) {
  if (thread) thread->SetStatusText(text);
}

}  // namespace

GUrlResource::GUrlResource(GHttpRequest& request, const GStr& path, bool included, const char* arguments)
    : request_(request), path_(path), arguments_(arguments), included_(included) {
  GTraceScope trace(request.Tracer(), "GUrlResource::GUrlResource", "path='%s'", TraceText(path));
  // Must come before the file lookup: GetKind may rewrite path_ (cut off path info, add
  // "index.zml" or a slash), and the lookup below has to use the rewritten path.
  kind_row_ = GetKind();
  GCacheHost* host = GCacheHost::Get();
  if (!host || host->GetSourceDir().IsEmpty()) return;
  // Only a normalised path is looked up: nothing outside the source
  // directory is named.
  if (std::strlen(path_.c_str()) != path_.GetLength() || !IsNormalisedPath(path_.view())) return;
  const std::string directory(host->GetSourceDir().view());
  GCache* cache = host->GetCache();
  const GSourcePaths::Found found =
      cache ? cache->SourcePaths().Find(directory, path_.c_str()) : GSourcePaths().Find(directory, path_.c_str());
  // physical_file_ stays empty here, and the later finds then go by the path's name alone. The
  // same holds for the early returns above.
  if (found.kind == platform::FileKind::kMissing) return;
  physical_file_ = GStr(found.physical);
  // "/docs" without a slash gets the row of static files from GetKind. This flag is what makes Run
  // redirect it to "/docs/", which GetKind then turns into "/docs/index.zml".
  is_directory_ = found.kind == platform::FileKind::kDirectory;
}

// For a model already in hand: no file is looked up, and FindModel returns at once when the model
// is not null.
GUrlResource::GUrlResource(GHttpRequest& request, GPageModel* model, bool included, const GStr& request_path)
    : request_(request), arguments_(nullptr), included_(included), model_(model) {
  GTraceScope trace(request.Tracer(), "GUrlResource::GUrlResource", "model='%s'",
                    model ? model->GetName().c_str() : "(null)");
  if (model) path_ = model->GetName();
  kind_row_ = GetKind();
  const long slash = path_.ReverseFind('/');
  if (request_path.IsEmpty() || slash < 0) return;
  const std::string_view folder = path_.view().substr(0, static_cast<size_t>(slash));
  // Path info is what follows the model's folder in the requested path. With the model
  // "/shop/view.zml" and the request "/shop/items/7", the folder is "/shop" and the path info
  // "/items/7". A request outside the folder keeps what GetKind set.
  if (request_path.view().starts_with(folder)) path_info_ = request_path.Mid(folder.size());
}

GUrlResource::~GUrlResource() = default;

// Picks the row of path_ and, as a side effect, rewrites path_ and path_info_. The first ".zul" or
// ".zml" part from the left decides, even in the middle of the path. Failing that, the extension
// of the last component is looked up in the table.
const GUrlResource::KindRow* GUrlResource::GetKind() {
  if (path_.view().starts_with(kAutoImagePrefix)) return &kAutoImageRow;
  // Extensions compare as names (lettercase::EqualNames), as the file
  // system finds the file: a spelling that reaches a file reaches its kind.
  for (size_t dot = path_.view().find('.'); dot != std::string_view::npos; dot = path_.view().find('.', dot + 1)) {
    // The candidate extension runs from this dot to the next slash, or to the end. For "/a.b.zml"
    // the first try is ".b.zml", which matches nothing, and the next dot gives ".zml"; hence every
    // dot is tried.
    const size_t slash = path_.view().find('/', dot);
    const size_t after = slash == std::string_view::npos ? path_.GetLength() : slash;
    const std::string_view extension = path_.view().substr(dot, after - dot);
    const bool at_end = after == path_.GetLength();
    if (lettercase::EqualNames(extension, ".zul")) {
      // A component's path is kept whole, with what follows the extension, since ServeZul finds
      // the node by all of it. One that ends in the extension gets a slash: "/cart.zul" becomes
      // "/cart.zul/".
      if (at_end) path_ += "/";
      return &kComponentRow;
    }
    if (lettercase::EqualNames(extension, ".zml")) {
      // Path info is taken before path_ is shortened. "/shop/view.zml/items/7" splits at 14 into
      // the page "/shop/view.zml" and the path info "/items/7".
      path_info_ = path_.Mid(after);
      path_ = path_.Left(after);
      return &kNamedPageRow;
    }
  }
  // A folder stands for its index page, so "/docs/" goes on as "/docs/index.zml" and is matched by
  // the table below.
  if (path_.IsEmpty() || path_[path_.GetLength() - 1] == '/') path_ += "index.zml";
  const size_t component = path_.view().rfind('/') == std::string_view::npos ? 0 : path_.view().rfind('/') + 1;
  const size_t dot = path_.view().find_last_of('.');
  // A dot in a folder's name is no extension: in "/v1.2/readme" the last dot lies before the last
  // component, so the path gets the end row.
  if (dot == std::string_view::npos || dot < component) return &kEndRow;
  const std::string_view extension = path_.view().substr(dot);
  for (const KindRow& row : kExtensionRows) {
    if (lettercase::EqualNames(extension, row.extension)) return &row;
  }
  return &kEndRow;
}

// A directory counts as existing too, since its physical path is set. Without a physical path the
// cache is asked by name, and a failure there means "no" rather than an exception for the caller.
bool GUrlResource::Exists() {
  if (!physical_file_.IsEmpty()) return true;
  try {
    GCacheHost* host = GCacheHost::Get();
    GCache* cache = host ? host->GetCache() : nullptr;
    return cache && cache->GetObj(path_.c_str(), nullptr, nullptr, true);
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    return false;
  }
}

// Settles the kind in steps, a later one overriding an earlier one, then hands over to one server.
// The result follows the kind alone: true for pages, XML and components, even when a handler
// answered in their place, and false for the rest.
bool GUrlResource::Run() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::Run", "path='%s'", TraceText(path_));
  int kind = kind_row_ ? kind_row_->kind : kNoRow;
  // Names beginning with "_" (handlers, component definitions, templates)
  // are never served directly.
  if (!included_ && !model_ && path_.view().find("/_") != std::string_view::npos) kind = kRefused;
  if (is_directory_) kind = kDirectory;
  // A model in hand is run as a page even if its name has an XML, unknown or no extension.
  // Otherwise the switch would send the file of that name as it stands.
  if (model_ && (kind == kStatic || kind == kXml)) {
    included_ ? ServeIncludedZml() : ServeMasterZml();
    return true;
  }
  switch (kind) {
    case kRefused: {
      refptr<GErrMsg> message = new GErrMsg('H', 16);
      message->SetParam("url", path_);
      throw new GHttpExc(message.get());
    }
    case kDirectory:
      request_.Redirect(request_.GetScriptName() + path_ + "/");
      return false;
    case kStatic:
      ServeRaw();
      return false;
    case kPage:
      included_ ? ServeIncludedZml() : ServeMasterZml();
      return true;
    case kXml:
      ServeXML();
      return true;
    case kComponent:
      ServeZul();
      return true;
    case kAutoImage:
      ServeAutoImage();
      return false;
    default:
      // No object is passed, so there is no stored exception to throw: either a handler answers or
      // H015 is thrown.
      ErrNotFound(nullptr);
      return false;
  }
}

void GUrlResource::ServeAutoImage() {
  // The action gets the path without the prefix: "/autoimage/logo" is passed on as "/logo".
  GRequestHost::Get()->GetAction()->ViewAutoImage(request_, path_.Mid(kAutoImagePrefix.size()), included_);
}

// Either runs a handler and returns, or throws. A caller must do nothing more after it returns,
// because the response has been produced by then.
void GUrlResource::ErrNotFound(GCacheObj* object) {
  const refptr<GCacheObj> missing = object;
  if (missing) missing->Detach();
  GStr rest = path_;
  // Climbs one folder each time round. For "/a/b/c.zml" it tries the handler in "/a/b", then in
  // "/a", then in the root. Each cut shortens the rest, so the loop ends; a path without a slash
  // tries none.
  for (long cut = rest.ReverseFind('/'); cut >= 0; cut = rest.ReverseFind('/')) {
    rest = rest.Left(static_cast<size_t>(cut));
    const GStr candidate = rest + kDhandler;
    model_ = GPageModel::Find(candidate, nullptr);
    // A handler with a stored exception is passed over, and the search goes on one folder up.
    // Since model_ is set when the handler is served, FindModel accepts it at once and does not
    // come back here.
    if (model_ && !model_->HasException()) {
      GTraceScope trace(request_.Tracer(), "GUrlResource::ErrNotFound", "Found dhandler '%s'", candidate.c_str());
      // The handler learns what was asked for from the path info, counted from its own folder:
      // found in "/a" for "/a/b/c.zml", cut is 2 and the path info "/b/c.zml". path_ itself stays
      // as requested.
      path_info_ = path_.Mid(static_cast<size_t>(cut));
      // A handler of an included path runs included: it must not end the
      // including page's response.
      included_ ? ServeIncludedZml() : ServeMasterZml();
      return;
    }
    if (model_) model_->Detach();
  }
  model_ = nullptr;
  // The object's own stored failure, if it has one, tells more than the plain H015 and so goes
  // first.
  if (missing) missing->ThrowStoredException();
  ThrowNotFound(path_);
}

// False means that a handler has already answered in place of the page, so the caller must return
// without running anything. A page that is there but holds a stored exception throws it.
bool GUrlResource::FindModel() {
  if (model_) return true;
  model_ = GPageModel::Find(path_, physical_file_.IsEmpty() ? nullptr : physical_file_.c_str());
  if (!model_ || model_->IsNotFound()) {
    const refptr<GCacheObj> missing = model_;
    model_ = nullptr;
    ErrNotFound(missing.get());
    return false;
  }
  model_->ThrowStoredException();
  return true;
}

void GUrlResource::ServeMasterZml() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ServeMasterZml", "path='%s'", TraceText(path_));
  if (!FindModel()) return;
  request_.SetPathInfoVar(path_info_);
  const refptr<GCacheObj> component = request_.GetComponentObject();
  // When ServeZul has set a component, the model is only its template. The component then supplies
  // the ETags and modification time, and takes the expiry and the cache hits.
  GCacheObj* generator = component ? component.get() : model_.get();
  if (component) component->AddUsedBy(model_.get());

  const refptr<ZenItem> expire = request_.GetParam("expire_parsed_files");
  trace.Printf("param::EXPIRE_PARSED_FILES = %.128s", expire ? expire->GetCStr().c_str() : "(undef)");
  if (expire && static_cast<long>(expire->AsNumber()) != 0) {
    trace.Printf("Marking the generator as expired");
    // An expired generator also sets "forced" in the loop below, so this request gets the full
    // page and not a 304.
    generator->SetExpired(true);
  }

  // Two separate answers are worked out here. "forced" rules out a 304 for this request, while
  // etags_allowed also decides whether the response may carry ETags. A source that is neither
  // kCacheable nor kNotCacheable forces a full page but leaves ETags allowed.
  bool forced = BrowserRefresh(request_, trace);
  bool etags_allowed = request_.GetMethod() == "GET" || request_.GetMethod() == "HEAD";
  for (const GCacheObj* source : {static_cast<const GCacheObj*>(model_.get()), static_cast<const GCacheObj*>(component.get())}) {
    if (!source) continue;
    if (source->GetCacheable() != GCacheObj::kCacheable || source->IsExpired()) forced = true;
    if (source->GetCacheable() == GCacheObj::kNotCacheable) etags_allowed = false;
  }
  if (!etags_allowed) request_.SetETagActive(false);

  if (etags_allowed && !forced) {
    const GStr* if_none_match = request_.GetRequestHeader("If-None-Match");
    const GStr server_etags = generator->GetETags();
    if (if_none_match && !server_etags.IsEmpty()) {
      trace.Printf("Testing If-None-Match %s against server etags %s", if_none_match->c_str(), server_etags.c_str());
      // When the client sent If-None-Match and the generator has ETags, the tags alone decide.
      // Without a match the page runs, even if If-Modified-Since would have allowed a 304.
      const GStr matched = MatchIfNoneMatch(*if_none_match, server_etags);
      if (!matched.IsEmpty()) {
        request_.SetResponseHeader("ETag", matched);
        AnswerNotModified(request_, generator);
        return;
      }
    } else if (const GStr* since = request_.GetRequestHeader("If-Modified-Since")) {
      trace.Printf("Conditional GET, lastmod = '%s', generator->Modified() = '%s'", since->c_str(),
                   FormatHttpDate(generator->GetMTime()).c_str());
      const int64_t date = ParseHttpDate(since->c_str());
      const refptr<GSession> session = request_.GetSession();
      // A session made after that date has not seen this page as it is
      // for this user.
      const bool newer_session = session && !session->GetId().IsEmpty() && session->GetCreated() > date;
      // The date may be later than the modification time, unlike in ServeRaw. With a page modified
      // at 1000 and a client date of 1200, a session created at 1100 gets a 304, but one created
      // at 1300 gets the full page. A session without an id is not compared.
      if (date > 0 && date >= generator->GetMTime() && !newer_session) {
        AnswerNotModified(request_, generator);
        return;
      }
    }
  }

  // Started after the conditional answers, so a 304 is not timed as a run of the page.
  GProfileTimer page_timer(model_.get(), component.get(), &request_);
  GPageThreadLink* thread = PageThreadOf(request_);
  // Pages and files included during the run find this generator on the thread and record it as
  // their user.
  GeneratorGuard generating(thread, generator);

  const refptr<GPageTree> tree = model_->GetDefaultTree();
  bool strict = IntParam(request_, "strict_varscopes") != 0;
  // The page's own setting beats the application parameter: above 0 is strict, below 0 is not, and
  // 0 leaves the parameter's choice.
  if (tree && tree->GetStrict() != 0) strict = tree->GetStrict() > 0;
  bool strict_input = strict;
  if (const refptr<ZenItem> value = request_.GetParam("strict_inputscope")) {
    // The input scope starts from the general strictness, and a parameter that is set replaces it.
    // With strict_varscopes 1, strict_inputscope 0 and no setting in the page, the other scopes
    // are strict and the input scope is not.
    strict_input = static_cast<long>(value->AsNumber()) > 0;
  }
  if (tree && tree->GetStrictInput() != 0) strict_input = tree->GetStrictInput() > 0;
  const bool read_only_input = IntParam(request_, "readonly_inputscope") != 0;

  // The request must have a session here; the anonymous one will do.
  const refptr<GSession> session = request_.GetSession();
  GRequestHost* host = GRequestHost::Get();
  const refptr<GScope> global_scope = new GGlobalScope();
  const refptr<GScope> app_scope = host ? host->GetAppScope() : nullptr;
  const refptr<GScope> session_scope = session->GetScope(strict, false);
  const refptr<GScope> request_scope = new GReqScope(&request_, false);
  const refptr<GScope> input = new GScope("input", GStr(), strict_input, read_only_input);
  const refptr<GScope> param_scope = new GParamScope("param", strict, true);
  const refptr<GScope> handler_scope = new GScope("handler", GStr(), strict, false);
  const refptr<GScope> var_scope = new GScope("var", GStr(), strict, false);
  // Declared after the scopes it is given, so it is destroyed before they are released.
  GScopePushers scopes(&request_);
  for (GScope* scope : {global_scope.get(), app_scope.get(), session_scope.get(), request_scope.get(), input.get(),
                        param_scope.get(), handler_scope.get(), var_scope.get()}) {
    scopes.Push(scope);
  }

  SetStatus(thread, GStr::Printf("Parsing queryargs for %s", model_->GetName().c_str()));
  request_.ParseQuery(input.get(), request_.GetQueryString());
  if (tree && tree->GetAsyncPostdata()) {
    request_.HandleAsyncPostData();
  } else if (request_.GetMethod() == "POST") {
    SetStatus(thread, GStr::Printf("Parsing POST data for %s", model_->GetName().c_str()));
    ParsePostData(input.get());
  }

  // Set before the run, so that the page can still replace it. The row is that of the requested
  // path even when a handler answers: a missing "/a/b.xml" starts out as text/xml.
  request_.SetResponseHeader("Content-Type", kind_row_->content_type);
  // An older client is told not to keep the page over plain HTTP. A newer
  // one gets Cache-Control only with the default Expires, which the status
  // adds together: a page that sets or removes Expires answers without it.
  if (request_.GetHttpVersion() < 1001) {
    GStr https;
    // A missing HTTPS variable counts as plain HTTP.
    if (!request_.GetServerVariable("HTTPS", https) || !https.EqualsNoCase("on")) {
      request_.SetResponseHeader("Pragma", "no-cache");
    }
  }

  SetStatus(thread, GStr());
  trace.Printf("Running PageModel");
  model_->Run(request_, false);
  // A page that asks for ETags switches them on as it runs; they stay off
  // where a conditional answer is never given.
  if (!etags_allowed) request_.SetETagActive(false);
  // After an error the response is not closed here.
  if (request_.GetErrorLevel() == 0) request_.Close(false, false);

  GTracer* tracer = request_.Tracer();
  if (thread && tracer && (tracer->GetFlags() & kTraceProfileParts)) {
    trace.Printf("Summarizing ztag-level profiling");
    (component ? static_cast<GProfile*>(component.get()) : model_.get())->SetText(thread->PrintProfile());
  }
}

// Fills the input scope from a form or multipart body. A body of another type is left unread here,
// and one without a boundary is logged and skipped while the page still runs.
void GUrlResource::ParsePostData(GScope* input) {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ParsePostData");
  const GStr& type = request_.GetContentType();
  trace.Printf("Parsing POST data of type '%s'", type.c_str());
  if (GHttpRequest::IsFormType(type)) {
    const char* body = request_.GetPostData(true);
    if (body) request_.ParseQuery(input, GStr(body));
    return;
  }
  if (!type.view().starts_with("multipart/form-data")) return;
  if (type.view().find("boundary") == std::string_view::npos) {
    LogError("Error: [content-type: multipart/form-data] No 'boundary' argument !");
    return;
  }
  const GStr boundary = GMultipart::FindBoundary(type);
  trace.Printf("POST-data: multipart/form-data: boundary = '%.128s'", boundary.c_str());
  const char* body = request_.GetPostData(false);
  const uint64_t length = request_.GetPostDataLength();
  // A multipart body is passed with its length because its parts may hold NUL bytes. A missing
  // body is parsed as an empty one.
  GMultipart parser(body ? body : "", body ? static_cast<size_t>(length) : 0);
  parser.SetBoundary(boundary);
  trace.Printf("Successfully parsed %d parts", parser.Parse(input));
}

void GUrlResource::ServeIncludedZml() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ServeIncludedZml", "path='%s'", TraceText(path_));
  if (!FindModel()) return;
  GProfileTimer timer(model_.get(), &request_);
  if (GCacheThreadLink* thread = GCacheThreadLink::Current()) {
    // A change of the included page expires what includes it.
    if (GCacheObj* generator = thread->GetGenerator()) model_->AddUsedBy(generator);
  }
  // The arguments replace input variables of their names for the run.
  std::vector<std::pair<GStr, refptr<ZenItem>>> saved;
  GScope* input = request_.FindScope("input");
  if (arguments_ && *arguments_ && input) {
    // The arguments are parsed into a scope of their own first, so that the names they set are
    // known and the former input values can be kept before being replaced.
    const refptr<GScope> arguments = new GScope(GStr(), GStr(), false, false);
    request_.ParseQuery(arguments.get(), GStr(arguments_));
    for (refptr<GVarNode> node = arguments->FirstVar(); node; node = arguments->NextVar()) {
      const GStr name = node->GetName();
      const refptr<ZenItem> former = input->GetVar(name, -1);
      // A copy is kept, so replacing the variable cannot touch the saved value; null records that
      // the name was not set. With input id=5 and the arguments "id=7&x=1", the run sees 7 and 1,
      // and afterwards id is 5 again and x is unset.
      saved.emplace_back(name, former ? former->Copy() : nullptr);
      input->SetVar(name, node->GetItem(), true);
    }
  }
  const auto restore = [&] {
    // Entries exist only if the input scope was found, so input is not null inside this loop.
    for (const auto& [name, value] : saved) {
      if (value) {
        input->SetVar(name, value.get(), true);
      } else {
        input->UnsetVar(name, true, -1);
      }
    }
  };
  try {
    model_->Run(request_, true);
  } catch (...) {
    // The including page may catch the exception and go on, so its input variables must be
    // restored on this way out as well.
    restore();
    throw;
  }
  restore();
}

void GUrlResource::ServeZul() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ServeZul", "path='%s'", TraceText(path_));
  const GStr language = request_.GetLanguage();
  const refptr<GCZulNode> node = GCZulNode::Find(path_, request_.GetIdentity(), language.c_str());
  if (!node) {
    refptr<GErrMsg> message = new GErrMsg('H', 18);
    message->SetParam("url", path_);
    message->SetParam("module", "<unknown>");
    throw new GHttpExc(message.get());
  }
  node->ThrowStoredException();
  request_.SetComponent(node->GetNodeRef());
  // ServeMasterZml reads this object back as the generator, so it must be set before the template
  // runs.
  request_.SetComponentObject(node.get());
  CallFrameGuard frame("from template call at ");
  try {
    // The template is passed as a model, which exempts it from Run's refusal of names beginning
    // with "_".
    GUrlResource(request_, node->GetTemplate(), false).Run();
  } catch (GFatalExc*) {
    // A component whose run reported errors is marked expired, which keeps ServeMasterZml from
    // answering the next request for it with a 304.
    if (request_.GetErrorLevel() > 0) node->SetExpired(true);
    request_.SetComponentObject(nullptr);
    throw;
  }
  if (request_.GetErrorLevel() > 0) node->SetExpired(true);
  // Cleared on both ways out; a page served later in this request would otherwise take the
  // component for its generator.
  request_.SetComponentObject(nullptr);
}

void GUrlResource::ServeXML() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ServeXML", "path='%s'", TraceText(path_));
  const GStr language = request_.GetLanguage();
  const refptr<GXMLFile> file =
      GXMLFile::Find(path_.c_str(), physical_file_.IsEmpty() ? nullptr : physical_file_.c_str(), language.c_str());
  if (!file || file->IsNotFound()) {
    ErrNotFound(file.get());
    return;
  }
  // The parsed file serves as a check: one with a stored exception throws here, before ServeRaw
  // sends anything.
  file->ThrowStoredException();
  ServeRaw();
}

void GUrlResource::ServeRaw() {
  GTraceScope trace(request_.Tracer(), "GUrlResource::ServeRaw", "path='%s'", TraceText(path_));
  const refptr<GRawFile> file =
      GRawFile::Find(path_.c_str(), physical_file_.IsEmpty() ? nullptr : physical_file_.c_str());
  if (!file || file->IsNotFound()) {
    ErrNotFound(file.get());
    return;
  }
  file->ThrowStoredException();
  // Caching headers and a 304 concern the whole response, so an included file leaves them to the
  // page around it.
  if (!included_) {
    const bool forced = BrowserRefresh(request_, trace);
    if (IntParam(request_, "expire_static_files") != 0) {
      request_.SetResponseHeader("Expires", kExpiredDate);
      request_.SetResponseHeader("Cache-Control", "public, max-age=0");
    } else {
      // Both headers state the same period: 43200 seconds are 12 hours from now.
      request_.SetResponseHeader("Expires", FormatHttpDate(EngineNow() + kStaticMaxAge));
      request_.SetResponseHeader("Cache-Control", GStr::Printf("public, max-age=%lld",
                                                               static_cast<long long>(kStaticMaxAge)));
    }
    const GStr etags = file->GetETags();
    // Set before the conditional test, so a 304 carries the ETag and the caching headers too.
    request_.SetResponseHeader("ETag", etags);
    // Only a GET or HEAD is answered conditionally.
    if (!forced && (request_.GetMethod() == "GET" || request_.GetMethod() == "HEAD")) {
      const GStr* if_none_match = request_.GetRequestHeader("If-None-Match");
      const GStr* since = request_.GetRequestHeader("If-Modified-Since");
      bool not_modified = false;
      if (if_none_match && !etags.IsEmpty()) {
        trace.Printf("Matching If-None-Match %s against server etags %s", if_none_match->c_str(), etags.c_str());
        not_modified = !MatchIfNoneMatch(*if_none_match, etags).IsEmpty();
      } else if (since) {
        // The date must equal the modification time. An older copy put in the file's place has an
        // earlier time, and is sent in full although the client's date is later.
        not_modified = ParseHttpDate(since->c_str()) == file->GetMTime();
      }
      if (not_modified) {
        AnswerNotModified(request_, file.get());
        return;
      }
    }
  }
  if (GCacheThreadLink* thread = GCacheThreadLink::Current()) {
    // Links the file to the page being generated, as ServeIncludedZml does for an included page. A
    // 304 has returned before this point.
    if (GCacheObj* generator = thread->GetGenerator()) file->AddUsedBy(generator);
  }
  GProfileTimer timer(file.get(), &request_);
  file->Run(&request_, included_);
}
