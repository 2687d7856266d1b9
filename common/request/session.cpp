// Sessions and the session manager.
#include "common/request/session.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/base/cryptcontext.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/md5.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_param.h"
#include "common/cache/cachehost.h"
#include "common/page/reqscope.h"
#include "common/page/scope.h"
#include "common/page/tsscope.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "common/request/urlres.h"
#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/sysrandom.h"

namespace {

// The source name that the session locks' time-outs report.
constexpr const char kSessionSource[] = "session";
// The random bytes of a form token (128 bits).
constexpr size_t kFormTokenBytes = 16;

// A secret of `bytes` bytes from the system's generator, as lower-case hex
// digits; independent of every other value, so nothing known reveals it.
GStr DrawHexSecret(size_t bytes) {
  std::vector<unsigned char> drawn(bytes);
  // Raises an error rather than return a secret made from the buffer's initial zeros.
  if (!platform::SystemRandom(drawn.data(), drawn.size())) RaiseWinApiError("getrandom", kSessionSource, __LINE__);
  return HexText(drawn.data(), drawn.size());
}

// The request the calling thread serves, or null.
GHttpRequest* CurrentRequest() {
  // The cast gives null when the thread's request link is some other kind of object than a
  // GHttpRequest.
  GThreadState* thread = GThreadState::Current(false);
  return thread ? dynamic_cast<GHttpRequest*>(thread->GetRequestLink()) : nullptr;
}

// The application parameter: the calling request's when there is one, else
// the engine's; null when unset.
refptr<ZenItem> Param(const GStr& name) {
  // With a request its answer is final: a parameter it does not have comes back as null, without a
  // look at the engine's parameters.
  if (GHttpRequest* request = CurrentRequest()) return request->GetParam(name);
  const GCacheHost* host = GCacheHost::Get();
  const refptr<GCParam> params = host ? host->GetParams() : nullptr;
  const refptr<ParamNode> node = params ? params->Get(name) : nullptr;
  return node ? node->GetValue() : nullptr;
}

}  // namespace

GSession::GSession(const GStr& id, const GStr& token, IdentityNode* identity, int32_t timeout)
    : _id(id.Left(kKeyLength)), _token(token.Left(kTokenLength)), _identity(identity), _timeout(timeout) {
  GTraceScope trace(ThreadTracer(), "GSession::GSession", "id='%s'", _id.c_str());
  // Outside a request, _host keeps its default value.
  if (GHttpRequest* request = CurrentRequest()) _host = request->GetRemoteHost();
  _created.store(EngineNow());
  _lastused.store(_created.load());
  _scope = new GTSScope("session", false, false, true);
}

GStr GSession::GetFormToken() {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  // Drawn on first demand and kept. The lock makes two requests that ask at the same moment get
  // the same token of 32 hex digits.
  if (_form_token.IsEmpty()) _form_token = DrawHexSecret(kFormTokenBytes);
  return _form_token;
}

GSession::~GSession() {
  GTraceScope trace(ThreadTracer(), "GSession::~GSession", "id='%s'", _id.c_str());
}

refptr<IdentityNode> GSession::GetIdentity() {
  // Lookup may exchange _identity under this lock, so the reference is copied under it too.
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  return _identity;
}

// Restarts the session's age only; the time of last use, which IsExpired goes by, stays.
void GSession::Renew() {
  _created.store(EngineNow());
  _changed.store(true);
}

bool GSession::IsExpired() const {
  // The timeout is in minutes, and 0 or less never expires here. With 20 the limit is 1200
  // seconds: idle for 1200 is still valid, 1201 is expired. The cast comes before the
  // multiplication so that a large timeout cannot overflow.
  return _timeout > 0 && EngineNow() - _lastused.load() > static_cast<int64_t>(_timeout) * 60;
}

// Requests may want different flags for the same session. The session's own scope is returned when
// both match; otherwise the caller gets an alias made with the wanted ones.
refptr<GTSScope> GSession::GetScope(bool strict, bool read_only) {
  if (_scope->IsStrict() == strict && _scope->IsReadOnly() == read_only) return _scope;
  return GTSScope::MakeAlias(_scope.get(), strict, read_only, true);
}

uint32_t GSession::NextRequestNumber() {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  return ++_requests;
}

uint32_t GSession::GetRequestCount() {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  return _requests;
}

void GSession::AddRequestRecord(ZenItem* record, uint32_t number) {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  refptr<ZenItem> requests = _scope->GetVar("requests", -1);
  // The list is changed in a copy and then stored back, so that code still reading the old list
  // does not see it change.
  refptr<ZenItem> list = requests ? requests->Copy() : ZenItem::List();
  // Page code can set "requests" to anything; a value that is not a list is replaced by a new
  // list.
  if (list->Type() != ZEN_LIST) list = ZenItem::List();
  list->Unshare();
  list->GetList()->Add(record ? *record : ZenItem(), GStr::Printf("r%lu", static_cast<unsigned long>(number)));
  // One record leaves for each one added beyond the limit, which keeps the list at kRequestRecords
  // once it is full.
  if (list->GetList()->Count() > kRequestRecords) list->GetList()->RemoveAt(0);
  _scope->SetVar("requests", list.get(), true);
  _changed.store(true);
}

// Gives a URL a number that FetchUrl can resolve. A URL already saved keeps its number, whatever
// number is asked for. Otherwise a given number that is in use moves to the new URL, and in other
// cases the host supplies a fresh serial. With "/a" saved as 5, SaveUrl("/b", 5) drops "/a" and
// returns 5; a later SaveUrl("/b", 9) still returns 5.
uint32_t GSession::SaveUrl(const GStr& url, uint32_t number) {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  if (const uint32_t* saved = _urls.Find(url.view())) return *saved;
  _changed.store(true);
  if (number != 0) {
    GStr taken;
    bool found = false;
    // The map is keyed by URL, so finding a number means walking it. The key is only noted here
    // and removed after the walk, so the map does not change under ForEach.
    _urls.ForEach([&](const GStr& key, uint32_t value) {
      if (value != number) return;
      taken = key;
      found = true;
    });
    if (found) {
      _urls.Remove(taken.view());
      _urls.Set(url, number);
      return number;
    }
  }
  GRequestHost* host = GRequestHost::Get();
  // Without a registered host there is no source of serials and the URL is saved under 0.
  const uint32_t serial = host ? host->NextSerial() : 0;
  _urls.Set(url, serial);
  return serial;
}

GStr GSession::FetchUrl(uint32_t number) {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  GStr found;
  // Walks the whole map, since the number is the value and not the key; an unknown number gives an
  // empty text.
  _urls.ForEach([&](const GStr& key, uint32_t value) {
    if (value == number) found = key;
  });
  return found;
}

void GSession::RunInitializerPage(GHttpRequest& request, const GStr& path) {
  const refptr<ZenItem> strict_param = Param("strict_varscopes");
  const bool strict = strict_param && static_cast<long>(strict_param->AsNumber()) != 0;
  GRequestHost* host = GRequestHost::Get();
  // Builds the variable scopes the page runs with, from the global one down to "var", as the page
  // runs outside the request's normal course.
  GScopePushers scopes(&request);
  scopes.Push(refptr<GScope>(new GGlobalScope()).get());
  scopes.Push(host ? host->GetAppScope().get() : nullptr);
  // Asked for as writable, whatever the session's own scope is, because the page is there to set
  // session variables.
  scopes.Push(GetScope(strict, false).get());
  scopes.Push(refptr<GScope>(new GReqScope(&request, false)).get());
  scopes.Push(refptr<GScope>(new GParamScope("param", strict, true)).get());
  scopes.Push(refptr<GScope>(new GScope("handler", GStr(), strict, false)).get());
  scopes.Push(refptr<GScope>(new GScope("var", GStr(), strict, false)).get());
  // What the initializer writes is thrown away.
  request.SwapOutput(refptr<GDataBuffer>(new GDataBuffer(0, 4096)).get());
  try {
    GUrlResource(request, path, true).Run();
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
  }
  // Ends the redirection, so that the request's later output no longer goes to the thrown-away
  // buffer.
  request.SwapOutput(nullptr);
}

// Binds the session and its identity to the calling request, runs the page named by
// "session_initializer", and then puts the old binding back unless keep_binding is set. Create
// keeps it, so the request goes on in its new session; Lookup does not, as it may only be asking
// about someone else's session.
void GSession::RunInitializer(bool keep_binding) {
  if (_initialised.load()) return;
  GTraceScope trace(ThreadTracer(), "GSession::RunInitializer");
  GHttpRequest* request = CurrentRequest();
  refptr<GSession> previous_session;
  refptr<IdentityNode> previous_identity;
  if (request) {
    // Bound before the parameter is read and the page runs, so that both see this session; the old
    // one is kept for the way back.
    previous_session = request->SetSession(this, false);
    const refptr<IdentityNode> identity = GetIdentity();
    if (identity) previous_identity = request->GetIdentity(identity.get());
  }
  const refptr<ZenItem> initializer = Param("session_initializer");
  if (request && initializer && !initializer->GetCStr().IsEmpty()) {
    trace.Printf("Running session_initializer '%s'", initializer->GetCStr().c_str());
    RunInitializerPage(*request, initializer->GetCStr());
  }
  // Set even when no page ran, for lack of a request or of the parameter, so the session is not
  // initialised later either.
  _initialised.store(true);
  if (request && !keep_binding) {
    request->RestoreSession(previous_session.get());
    request->GetIdentity(previous_identity.get());
  }
}

bool GSession::MarkDestroyed(int64_t when) {
  int64_t expected = 0;
  // Only the change from 0 succeeds, so the first mark stays and just one caller gets true. The
  // value passed must not be 0, as that means not destroyed.
  return _destroyed.compare_exchange_strong(expected, when);
}

// Waits a limited time for the manager's mutex and throws when it does not get it, so code after a
// Hold can rely on having it. The line number names the place that waited.
GSessionManager::Hold::Hold(GSessionManager& manager, int line) : lock_(manager._mutex, kMutexTimeoutMs) {
  if (!lock_.IsHeld()) ThrowEngineLockTimeout(kSessionSource, line);
}

GSessionManager::GSessionManager() {
  _servername = GetHostName(true);
  if (const refptr<ZenItem> name = Param("servername"); name && !name->GetCStr().IsEmpty()) {
    _servername = name->GetCStr();
  }
  // Doubled once here, as SQL writes a quote inside a quoted text: a'b becomes a''b. Code that
  // puts the name into a statement must not double it again.
  DoubleChar(_servername, '\'');
}

GSessionManager::~GSessionManager() = default;

void GSessionManager::SetRandomSource(RandomSource source) {
  // Create draws its random bits under the same mutex. An empty source brings back the system's
  // generator. Only ids are affected, as tokens come from DrawHexSecret.
  const Hold hold(*this, __LINE__);
  _random = std::move(source);
}

uint64_t GSessionManager::NextRandom() {
  if (_random) return _random();
  // Made on first use without a lock of its own: the caller must hold the manager's mutex, as
  // Create does.
  if (!_crypt) _crypt = new CryptContext();
  uint64_t bits = 0;
  _crypt->GenRandom(sizeof bits, &bits);
  return bits;
}

void GSessionManager::MakeKeys(GStr* id, GStr* token) {
  // The salt's time and the calling request's host only make ids of
  // different moments and clients differ; the 64 bits of the system's
  // generator are what make them impossible to guess.
  const int64_t now = platform::NowSeconds();
  const uint64_t bits = NextRandom();
  // The 64-bit numbers are printed in halves of 32 bits. The zero padding keeps the halves apart:
  // the bits 0x123456789 appear as 0000000123456789.
  GStr salt = GStr::Printf("Session salt %lX:%d in %08X%08X,", static_cast<unsigned long>(now & 0xFFFFFFFF),
                           static_cast<int>(now >> 32), static_cast<unsigned>(bits >> 32),
                           static_cast<unsigned>(bits & 0xFFFFFFFF));
  if (GHttpRequest* request = CurrentRequest()) salt += request->GetRemoteHost();
  GMD5 md5(salt.c_str(), static_cast<long>(salt.GetLength()));
  const GStr digest = md5.HexDigest();
  *id = digest.Mid(0, GSession::kKeyLength);
  *token = DrawHexSecret(GSession::kTokenLength / 2);
}

refptr<GSession> GSessionManager::Create(IdentityNode* identity, int32_t timeout) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::Create", "user='%s' timeout=%d",
                    identity ? identity->GetLogin().c_str() : "<none>", timeout);
  refptr<GSession> session;
  {
    const Hold hold(*this, __LINE__);
    GStr id;
    GStr token;
    // Repeated until the id is unused. Sessions marked destroyed but not yet removed still occupy
    // theirs.
    do {
      MakeKeys(&id, &token);
    } while (_sessions.Find(id.view()));
    session = new GSession(id, token, identity, timeout);
    _sessions.Set(id, session);
    const GCacheHost* host = GCacheHost::Get();
    // The row is written before the mutex is released, so no other request can find the session
    // and then lose it because the insert failed.
    if (host && host->GetSessionTable() > 0) {
      try {
        Insert(*session, trace);
      } catch (GFatalExc*) {
        // A session without its row would never be stored: it goes again.
        _sessions.Remove(id.view());
        throw;
      }
    }
  }
  // The initializer's page runs outside the manager's mutex: it may look
  // sessions up itself, and other requests' lookups need not wait for it.
  session->RunInitializer(true);
  return session;
}

// Uses only the id part of the text and checks no token; FindWithToken is the call that does.
refptr<GSession> GSessionManager::Find(const GStr& text, int mode) { return Lookup(text, mode, nullptr); }

refptr<GSession> GSessionManager::FindWithToken(const GStr& text) {
  // The text is the id followed directly by the token, without a separator.
  const GStr token = text.Mid(GSession::kKeyLength);
  return Lookup(text, kTouchUnlessExpired, &token);
}

// Finds the session, checks the token, brings its identity up to date and only then counts the
// use. An expired session is still returned, so a caller that cares has to ask IsExpired.
refptr<GSession> GSessionManager::Lookup(const GStr& text, int mode, const GStr* token) {
  const GStr id = text.Left(GSession::kKeyLength);
  GTraceScope trace(ThreadTracer(), "GSessionManager::Find", "sid='%s'", id.c_str());
  refptr<GSession> session;
  {
    const Hold hold(*this, __LINE__);
    const refptr<GSession>* entry = _sessions.Find(id.view());
    if (!entry || (*entry)->IsDestroyed()) return nullptr;
    session = *entry;
    // Comes before anything is changed: a wrong token neither prolongs the session nor counts as a
    // request. Case does not matter, as the token consists of hex digits.
    if (token && !charclass::SecretEqualsNoCase(token->view(), session->_token.view())) {
      trace.Printf("Token mismatch");
      return nullptr;
    }
    {
      // The session's lock is taken inside the manager's mutex. Code that holds a session's lock
      // must not call the manager, or two threads could wait for each other.
      const std::lock_guard<std::recursive_mutex> session_hold(session->_lock);
      if (session->_identity) {
        const refptr<GCIdentity> ident = IdentityObject();
        if (!ident) ThrowAssertFailure("ident!=NULL", kSessionSource, __LINE__);
        ident->Refresh();
        const refptr<IdentityNode> current = ident->FindByLogin(session->_identity->GetLogin().c_str(), "user");
        // When the user's definition was reloaded, the session moves on to the new node; if the
        // login is not found it keeps the node it has. The type test below then looks at whichever
        // node that is.
        if (current && current != session->_identity) session->_identity = current;
        if (!charclass::EqualsNoCase(session->_identity->GetType().view(), "user")) {
          session->MarkDestroyed(EngineNow());
          return nullptr;
        }
      }
    }
    // kTouch prolongs even an expired session, kTouchUnlessExpired leaves such a session as it is,
    // and other modes only look.
    if (mode == kTouch || (mode == kTouchUnlessExpired && !session->IsExpired())) {
      session->_lastused.store(EngineNow());
      session->NextRequestNumber();
    }
  }
  // Done after the mutex is released, as in Create, because the initializer's page may itself look
  // up sessions.
  if (!session->IsInitialised()) session->RunInitializer(false);
  return session;
}

bool GSessionManager::Destroy(const GStr& id) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::Destroy", "id='%s'", id.c_str());
  // kLookUp keeps this from counting as a use. A session already destroyed is not found and gives
  // false.
  const refptr<GSession> session = Find(id, kLookUp);
  if (!session) return false;
  // Only marks the session: lookups miss it from now on, and it leaves the map in a later GC.
  session->MarkDestroyed(EngineNow());
  return true;
}

int GSessionManager::Expire(int agelimit) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::Expire", "agelimit=%d minutes", agelimit);
  const Hold hold(*this, __LINE__);
  const int64_t now = EngineNow();
  const int64_t cutoff = now - static_cast<int64_t>(agelimit) * 60;
  int marked = 0;
  _sessions.ForEach([&](const GStr&, const refptr<GSession>& session) {
    // A negative timeout exempts a session from this age limit.
    if (session->IsDestroyed() || session->_timeout < 0 || session->GetLastUsed() > cutoff) return;
    // A session with its own timeout must have passed both limits. With an age limit of 30 minutes
    // and a timeout of 60, 45 idle minutes leave it alone and 61 mark it; with timeout 0 the age
    // limit alone decides.
    if (session->_timeout > 0 && !session->IsExpired()) return;
    if (session->MarkDestroyed(1)) ++marked;
  });
  return marked;
}

// Returns references copied under the mutex, so callers can go through them without holding it. A
// session may be destroyed by then, but its object stays valid.
std::vector<refptr<GSession>> GSessionManager::LiveSessions() {
  const Hold hold(*this, __LINE__);
  std::vector<refptr<GSession>> live;
  live.reserve(_sessions.Count());
  _sessions.ForEach([&](const GStr&, const refptr<GSession>& session) {
    if (!session->IsDestroyed()) live.push_back(session);
  });
  return live;
}

refptr<ZenItem> GSessionManager::ListAll() {
  GTraceScope trace(ThreadTracer(), "GSessionManager::ListAll");
  refptr<ZenItem> list = ZenItem::List();
  for (const refptr<GSession>& session : LiveSessions()) list->GetList()->Add(*ZenItem::String(session->GetId()), GStr());
  return list;
}

refptr<ZenItem> GSessionManager::ListByUser(const GStr& login) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::ListByUser", "user='%s'", login.c_str());
  refptr<ZenItem> list = ZenItem::List();
  for (const refptr<GSession>& session : LiveSessions()) {
    // Each identity is read under its session's lock, which is let go at once.
    const refptr<IdentityNode> identity = session->GetIdentity();
    // An empty login selects the sessions without an identity.
    const bool matches = identity ? charclass::EqualsNoCase(identity->GetLogin().view(), login.view())
                                  : login.IsEmpty();
    if (matches) list->GetList()->Add(*ZenItem::String(session->GetId()), GStr());
  }
  return list;
}

int GSessionManager::GetAgeLimit() {
  // Zero, negative and unset values all give the default.
  if (const refptr<ZenItem> param = Param("session_agelimit"); param && param->AsNumber() > 0) {
    return param->AsNumber();
  }
  return kDefaultAgeLimitMinutes;
}

// One walk under the mutex counts the active sessions and notes whether anything needs saving or
// removing; the mutex is released before that work starts. A thorough run also ages sessions out
// and marks recently used ones as changed.
void GSessionManager::GC(bool thorough, bool forced, const RunClock& run) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::GC");
  const int agelimit = thorough ? GetAgeLimit() : kDefaultAgeLimitMinutes;
  bool save = false;
  bool remove = false;
  {
    const Hold hold(*this, __LINE__);
    const int64_t now = EngineNow();
    int active = 0;
    _sessions.ForEach([&](const GStr&, const refptr<GSession>& session) {
      const int64_t lastused = session->GetLastUsed();
      if (lastused >= now - kActiveSeconds) ++active;
      if (thorough) {
        // Here the age limit alone decides; the session's own timeout is not asked, unlike in
        // Expire.
        if (lastused < now - static_cast<int64_t>(agelimit) * 60) session->MarkDestroyed(1);
        // A use alone does not set the changed flag, so sessions used since the last thorough run
        // get it here. The comparison includes the very second of that run, so a use in it is not
        // missed.
        if (lastused >= _lastgc) session->SetChanged(true);
      }
      if (session->NeedsSaving()) save = true;
      if (session->IsDestroyed()) remove = true;
    });
    _active.store(active);
    if (active > _peak.load()) _peak.store(active);
    // Moves on in thorough runs only, as the others do not mark the used sessions; setting it
    // there would lose those uses.
    if (thorough) _lastgc = now;
  }
  if (!save && !remove) return;
  const GCacheHost* host = GCacheHost::Get();
  if (host && host->GetSessionTable() > 0) {
    StoreChanges(save, remove, forced, run, trace);
    return;
  }
  if (!remove) return;
  // Without a session table the destroyed sessions leave at once.
  const Hold hold(*this, __LINE__);
  // The ids are copied first and removed after the walk, since removing inside ForEach would
  // change the map being walked.
  std::vector<GStr> destroyed;
  _sessions.ForEach([&](const GStr& id, const refptr<GSession>& session) {
    if (session->IsDestroyed()) destroyed.push_back(id);
  });
  for (const GStr& id : destroyed) _sessions.Remove(id.view());
}

size_t GSessionManager::GetCount() {
  const Hold hold(*this, __LINE__);
  // Includes sessions marked destroyed that GC has not removed yet.
  return _sessions.Count();
}
