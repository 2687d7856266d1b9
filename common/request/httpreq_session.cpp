// The request's session and identity: binding from the session cookie or
// Basic credentials, logging in, the session cookie, the identity exchange;
// and what is chosen once per request from them: the language, the charset
// and the generator name; the request's description.
#include <cstring>
#include <mutex>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/page/interpolate.h"
#include "common/page/pagehost.h"
#include "common/page/zenfuncs.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"

namespace {

// Used when the session_cookie parameter is absent or empty. InitSession reads and SetSession
// writes under this same fallback, so the two must agree.
constexpr const char kDefaultCookie[] = "SESSION";
constexpr const char kDefaultLanguage[] = "en";
// Basic credentials decode into this many bytes at most; a text that needs
// more counts as empty.
constexpr size_t kBasicCapacity = 256;

// The text of an item, empty for null.
GStr TextOf(const refptr<ZenItem>& item) { return item ? item->GetCStr() : GStr(); }

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Takes its own reference under the lock and reads the variable after letting the lock go, so
// another thread may rebind the session meanwhile. Without a session the text is empty, which
// callers treat as "not set".
GStr GHttpRequest::SessionText(const char* name) const {
  refptr<GSession> session;
  {
    const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
    session = _session;
  }
  return session ? TextOf(session->GetScope(false, false)->GetVar(name, -1)) : GStr();
}

// Binds in a fixed order: the session from the cookie, then Basic credentials, whose login
// replaces the identity the session brought, then a new session if the cookie gave none. The lock
// is held throughout; Login takes it again, which works because it is recursive.
void GHttpRequest::InitSession() {
  GStr cookie_name = TextOf(GetParam("session_cookie"));
  if (cookie_name.IsEmpty()) cookie_name = kDefaultCookie;
  const GStr* cookie = GetCookie(cookie_name);
  const GStr value = cookie ? *cookie : GStr();
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  if (!value.IsEmpty()) {
    GRequestHost* host = GRequestHost::Get();
    GSessionManager* manager = host ? host->GetSessionManager() : nullptr;
    // Only the whole cookie, id and token, keeps its session alive.
    const refptr<GSession> session = manager ? manager->FindWithToken(value) : nullptr;
    if (session) {
      _session = session;
      if (const refptr<IdentityNode> identity = session->GetIdentity()) _identity = identity;
    } else {
      // A stale or forged cookie is expired with the value it came with;
      // SetCookie refuses a value that would break the header.
      const GStr script = GetScriptName();
      // SetCookie throws once a status is set, so a request with a stale cookie has to come
      // through here before any output.
      SetCookie(cookie_name, GStr::Printf("%s; expires=%s; path=%s", value.c_str(), kExpiredDate,
                                          script.IsEmpty() ? "/" : script.c_str()));
    }
  }
  const GStr* authorization = GetRequestHeader("Authorization");
  if (authorization && authorization->view().substr(0, 5) == "Basic") {
    const size_t blank = authorization->view().find(' ');
    char decoded[kBasicCapacity];
    size_t size = sizeof decoded;
    GStr credentials;
    // The size goes in as the capacity and comes back as the decoded length. Exactly 256 bytes is
    // refused too. On failure the credentials stay empty, no colon is found, and Login runs with
    // an empty user, which clears the identity.
    if (blank != std::string_view::npos && Base64Decode(authorization->view().substr(blank), decoded, &size) &&
        size < kBasicCapacity) {
      credentials = GStr(decoded, size);
    }
    const long colon = credentials.Find(':');
    if (colon < 0) {
      Login(credentials, GStr());
    } else {
      // The split is at the first colon, so a password may hold colons itself: "ann:a:b" gives
      // user "ann" and password "a:b".
      Login(credentials.Left(static_cast<size_t>(colon)), credentials.Mid(static_cast<size_t>(colon) + 1));
    }
  }
  // Made last so that it carries the identity a Basic login has just set. From here on the request
  // has a session, though one with an empty id and token.
  if (!_session) _session = new GSession(GStr(), GStr(), _identity.get(), 0);
}

// The password is checked by the Zen function passwd_check, which returns the user's id, or 0 for
// a refusal. The old identity is dropped first, so a false return leaves the request without one.
bool GHttpRequest::Login(const GStr& user, const GStr& password) {
  GTraceScope trace(Tracer(), "GHttpRequest::Login", "username='%s'", user.c_str());
  {
    const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
    _identity = nullptr;
  }
  const GCacheHost* cache_host = GCacheHost::Get();
  if (user.IsEmpty() || !cache_host || !cache_host->HasIdentities()) return false;
  GPageHost* page_host = GPageHost::Get();
  const ZenFuncs* functions = page_host ? page_host->ZenFuncPtr() : nullptr;
  if (!functions) return false;
  ZenItem result;
  const refptr<ZenItem> args = ZenItem::List();
  args->GetList()->Add(*ZenItem::String(user), GStr());
  args->GetList()->Add(*ZenItem::String(password), GStr());
  try {
    if (!functions->Call("passwd_check", result, *args)) return false;
  } catch (GFatalExc* failure) {
    // A GFatalExc thrown by the check counts as a failed login and ends here; an exception of
    // another type goes on to the caller.
    GExcHolder drop(failure);
    failure->Handled();
    return false;
  }
  const int id = result.AsNumber();
  if (id == 0) return false;
  if (const refptr<GCIdentity> identities = IdentityObject()) {
    identities->Refresh();
    const refptr<IdentityNode> identity = identities->Find(id);
    // The lookup is finished before this lock is taken, so Login itself holds it only for the
    // assignment.
    const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
    _identity = identity;
  }
  return true;
}

// Returns the session bound before, so that a caller can put it back with RestoreSession. A null
// session with cookie set expires the browser's cookie but leaves the current session bound, and
// returns that one.
refptr<GSession> GHttpRequest::SetSession(GSession* session, bool cookie) {
  GTraceScope trace(Tracer(), "GHttpRequest::SetSession");
  if (cookie) {
    const GStr script = GetScriptName();
    // Id and token are joined without a separator, the whole value that InitSession hands to
    // FindWithToken.
    GStr value = GStr::Printf("%s%s; path=%s", session ? session->GetId().c_str() : "",
                              session ? session->GetToken().c_str() : "", script.IsEmpty() ? "/" : script.c_str());
    if (!session) {
      value += GStr("; expires=") + kExpiredDate;
    } else {
      const refptr<ZenItem> flags_param = GetParam("session_cookie_flags");
      const GStr flags = flags_param ? InterpolateString(this, flags_param->GetCStr()) : GStr("; HttpOnly");
      // A parameter that is set but empty means no flags, while an absent one gives HttpOnly. The
      // separator is added when missing: "Secure" becomes "; Secure", and "; Secure" stays as it
      // is.
      if (!flags.IsEmpty()) value += flags[0] == ';' ? flags : "; " + flags;
    }
    GStr cookie_name = TextOf(GetParam("session_cookie"));
    if (cookie_name.IsEmpty()) cookie_name = kDefaultCookie;
    // This comes before the binding: if SetCookie throws because the status is already set, the
    // request keeps its old session.
    SetCookie(cookie_name, value);
  }
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  if (!session) return _session;
  refptr<GSession> previous = _session;
  BindSession(session);
  return previous;
}

// Besides the member, the scope named "session" has to change, or variable lookups would still
// reach the old session's data. A null session clears the member only and leaves the scopes alone.
void GHttpRequest::BindSession(GSession* session) {
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  _session = session;
  if (!session) return;
  for (size_t i = 0; i < GetScopeCount(); ++i) {
    if (ScopeAt(i)->GetName() != "session") continue;
    // The new scope keeps the strictness of the one it replaces.
    ReplaceScopeAt(i, session->GetScope(ScopeAt(i)->IsStrict(), false).get());
    break;
  }
}

void GHttpRequest::RestoreSession(GSession* session) { BindSession(session); }

refptr<GSession> GHttpRequest::GetSession() {
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  return _session;
}

// An exchange rather than a plain getter: the given identity, which may be null, becomes the
// request's and the former one is returned, so a second call with that result undoes the first.
// The thread's user text and the log's user follow along.
refptr<IdentityNode> GHttpRequest::GetIdentity(IdentityNode* identity) {
  refptr<IdentityNode> previous;
  {
    const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
    previous = _identity;
    _identity = identity;
  }
  if (_thread) _thread->SetUserText(identity ? identity->GetLogin() : GStr(kNoUserText));
  PatchLogUser(identity ? identity->GetLogin() : GStr("-"));
  return previous;
}

// Without an argument the first answer is kept for the request; an argument replaces it. Sources
// are tried in order: session, LANGUAGE cookie, parameter, Accept-Language. An explicit language
// goes through the same normalizing and the same accepted list as a found one.
GStr GHttpRequest::GetLanguage(const GStr* language) {
  if (!_language.IsEmpty() && !language) return _language;
  GTraceScope trace(Tracer(), "GHttpRequest::GetLanguage");
  GStr chosen;
  if (language) {
    chosen = *language;
    trace.Printf("Setting new language to '%s'", chosen.c_str());
  } else if (!(chosen = SessionText("language")).IsEmpty()) {
    trace.Printf("Found language '%s' in session::language", chosen.c_str());
  } else if (const GStr* cookie = GetCookie("LANGUAGE"); cookie && !cookie->IsEmpty()) {
    chosen = *cookie;
    trace.Printf("Found language '%s' in LANGUAGE cookie", chosen.c_str());
  } else if (!(chosen = TextOf(GetParam("language"))).IsEmpty()) {
    trace.Printf("Found language '%s' in param::language", chosen.c_str());
  } else if (const GStr* header = GetRequestHeader("Accept-Language")) {
    // Only the header's first entry counts, and its weight is ignored: "DE-at,en;q=0.5" is cut to
    // "DE-at" and ends up as "de".
    const size_t end = header->view().find_first_of(",;");
    chosen = end == std::string_view::npos ? *header : header->Left(end);
    trace.Printf("Found language '%s' in Accept-Language header", chosen.c_str());
  }
  while (chosen.GetLength() < 2) chosen += ' ';
  chosen = chosen.Left(2);
  chosen.MakeLower();
  // The padding above guarantees two characters to test. A one-letter "d" has become "d " and
  // fails here, as does an empty choice, so both give the default.
  if (!IsLowerLetter(chosen[0]) || !IsLowerLetter(chosen[1])) chosen = kDefaultLanguage;
  const GStr accepted = TextOf(GetParam("accepted_languages"));
  if (!accepted.IsEmpty() && accepted.Find(chosen.c_str()) < 0) {
    const std::string_view text = accepted.view();
    size_t begin = 0;
    while (begin < text.size() && !IsLowerLetter(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && IsLowerLetter(text[end])) ++end;
    // The fallback is the list's first run of lowercase letters, if it is two long: with "de,fr" a
    // request for "es" gets "de", while a list starting with "eng" gives the default.
    if (end - begin == 2) {
      chosen = GStr(text.substr(begin, 2));
      trace.Printf("Language not in param::accepted_languages - resetting to '%.2s'", chosen.c_str());
    } else {
      chosen = kDefaultLanguage;
      trace.Printf("Language not in param::accepted_languages (and nothing useful there) - resetting to 'en'");
    }
  }
  _language = chosen;
  return _language;
}

// The first non-empty answer is kept, so a later change of the session variable or parameter has
// no effect on this request. An empty answer is looked up again on the next call.
const GStr& GHttpRequest::GetCharsetHeader() const {
  if (!_charset_header.IsEmpty()) return _charset_header;
  _charset_header = SessionText("charset_header");
  if (_charset_header.IsEmpty()) _charset_header = TextOf(GetParam("charset_header"));
  return _charset_header;
}

// Kept from the first call made while the calling thread is generating a cache object; until then
// the name is empty and each call looks again.
const GStr& GHttpRequest::GetGeneratorName() const {
  if (!_generator_name.IsEmpty()) return _generator_name;
  if (GCacheThreadLink* thread = GCacheThreadLink::Current()) {
    if (const GCacheObj* generator = thread->GetGenerator()) _generator_name = generator->GetName();
  }
  return _generator_name;
}

refptr<ZenItem> GHttpRequest::GetInfo() {
  // Keeps the session and identity from being exchanged between the null checks and the reads
  // below.
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  refptr<ZenItem> info = new ZenItem(ZenItemData::NewHash());
  const auto set = [&](const char* key, const refptr<ZenItem>& value) { info->HashSet(value.get(), key); };
  const auto number = [](double value) { return ZenItem::Number(value); };
  set("url", ZenItem::String(GetURL(true)));
  set("path", ZenItem::String(_path));
  set("method", ZenItem::String(_method));
  set("remote_host", ZenItem::String(_remote_host));
  set("httpstatus", number(GetStatusCode()));
  set("errorlevel", number(GetErrorLevel()));
  set("bufstate", number(_bufstate));
  set("gzip", ZenItem::Bool(_gzip));
  set("request_id", number(_request_number));
  set("global_id", number(_global_id));
  set("bytes_generated", number(_bytes_generated));
  set("bytes_output", number(_bytes_output));
  set("elapsed_time", number(GetElapsedMs()));
  set("db_wait", number(GetDBWaitTime()));
  // Another thread's CPU times are those its own thread measured last.
  if (OnOwnThread()) UpdateThreadTimes();
  set("kernel_time", number(GetKernelMs()));
  set("user_time", number(GetUserMs()));
  set("ignore_client_disconnect", ZenItem::Bool(GetIgnoreClientDisconnect()));
  set("session_id", _session ? ZenItem::String(_session->GetId()) : refptr<ZenItem>(new ZenItem));
  set("userid", _identity ? number(_identity->GetId()) : refptr<ZenItem>(new ZenItem));
  set("username", _identity ? ZenItem::String(_identity->GetLogin()) : refptr<ZenItem>(new ZenItem));
  // The key is left out altogether without a thread, unlike session_id, userid and username, which
  // are present with an empty item.
  if (_thread) {
    set("threadid", ZenItem::String(GStr::Printf("%lX", static_cast<unsigned long>(_thread->GetThreadId()))));
  }
  return info;
}
