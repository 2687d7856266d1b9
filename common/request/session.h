// Sessions: GSession ties the requests of one browser to one user (its
// identity, its "session" variable scope, the records of its latest
// requests and its saved URLs); GSessionManager keeps the engine's sessions
// by id, makes them with a guess-proof id and token, finds them for each
// request, expires, destroys, lists and sweeps them.
//
// Every time is the engine time (seconds since 1970). Locks are taken in one
// order: the manager's mutex, then a session's lock, then the session
// scope's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/page/tsscope.h"

class CryptContext;
class GHttpRequest;
class GTraceScope;
class IdentityNode;

class GSession : public RefBase_TS {
 public:
  // Ids are at most this long.
  static constexpr size_t kKeyLength = 15;
  // Tokens are at most this long: 128 bits from the system's generator in
  // hexadecimal. A stored token of an older, shorter form is kept as it is.
  static constexpr size_t kTokenLength = 32;
  // The request records a session keeps.
  static constexpr int kRequestRecords = 20;

  // A session of id and token (cut to kKeyLength and kTokenLength; empty
  // for the anonymous session of a request without one) for the identity
  // (null: none) with its own idle timeout in minutes (0: none). Its host
  // is the remote host of the calling thread's request; it was created and
  // last used now.
  GSession(const GStr& id, const GStr& token, IdentityNode* identity, int32_t timeout);
  ~GSession() override;
  GSession(const GSession&) = delete;
  GSession& operator=(const GSession&) = delete;

  const GStr& GetId() const { return _id; }
  const GStr& GetToken() const { return _token; }
  // The token the session's forms of administrative actions carry in a
  // hidden field: 128 bits of the system's cryptographic generator as
  // lower-case hexadecimal, drawn on first use and independent of the id
  // and the cookie's token (it is never stored: a reloaded session draws a
  // new one). Raises W020 when the generator fails.
  GStr GetFormToken();
  const GStr& GetHost() const { return _host; }
  int64_t GetCreated() const { return _created.load(); }
  int64_t GetLastUsed() const { return _lastused.load(); }
  int32_t GetTimeout() const { return _timeout; }
  // Not 0 once destroyed: the engine time of the destruction, or 1 for an
  // expiry.
  int64_t GetDestroyed() const { return _destroyed.load(); }
  bool IsDestroyed() const { return _destroyed.load() != 0; }
  bool IsInitialised() const { return _initialised.load(); }
  bool IsChanged() const { return _changed.load(); }
  // Makes the session count as created now and marks it changed, so that
  // it is written again.
  void Renew();
  void SetChanged(bool changed) { _changed.store(changed); }

  // The identity (counted), read under the session's lock.
  refptr<IdentityNode> GetIdentity();
  // Whether the own timeout is above 0 and more than that many minutes
  // passed since the last use.
  bool IsExpired() const;
  // The session scope itself when its flags are these, else a scope that
  // stands for it with these flags.
  refptr<GTSScope> GetScope(bool strict, bool read_only);
  // Adds one to the request counter and returns the new value.
  uint32_t NextRequestNumber();
  uint32_t GetRequestCount();
  // Stores record as item "r<number>" of the scope variable "requests" (a
  // list, made when missing or of another type), keeping the latest
  // kRequestRecords, and marks the session changed.
  void AddRequestRecord(ZenItem* record, uint32_t number);
  // The number of the URL: an URL saved already keeps its number; else the
  // session is marked changed and the URL takes the given number when an
  // entry of that number exists (which it replaces), or a new serial.
  uint32_t SaveUrl(const GStr& url, uint32_t number);
  // The URL saved under the number, or "".
  GStr FetchUrl(uint32_t number);
  // Runs once per session: binds the calling thread's request to the
  // session (with its identity), runs the page of the parameter
  // "session_initializer" when it is set (its output thrown away, its
  // errors swallowed) and marks the session initialised; unless
  // keep_binding, the request's previous session and identity come back.
  void RunInitializer(bool keep_binding);

  // Whether the session must be written to the session table again: its
  // own changed flag or its scope's.
  bool NeedsSaving() const { return _changed.load() || _scope->IsChanged(); }
  // Writes the session's record (everything but its id, its destroyed time
  // and its flags: identity id, host, times, timeout, request counter,
  // token, saved URLs and scope variables, numbers in decimal, texts ended
  // by NUL, single-character markers between them) and clears both changed
  // flags.
  void Save(std::ostream& out);
  // Reads a record written by Save into the session; highest_url is raised
  // to the largest saved-URL number read. False for a record that does not
  // parse (a wrong marker, a negative URL count, a failed scope read); the
  // changed flag is clear afterwards.
  bool Load(std::istream& in, uint32_t* highest_url);

 private:
  // Runs the initializer page at path for request with the session's
  // scopes, its output thrown away and its errors swallowed.
  void RunInitializerPage(GHttpRequest& request, const GStr& path);
  friend class GSessionManager;

  // Sets the destroyed time unless set; whether it was set now.
  bool MarkDestroyed(int64_t when);

  std::recursive_mutex _lock;
  GStr _id;
  GStr _token;
  GStr _form_token;
  refptr<IdentityNode> _identity;
  GStr _host;
  std::atomic<int64_t> _created{0};
  std::atomic<int64_t> _lastused{0};
  std::atomic<int64_t> _destroyed{0};
  int32_t _timeout = 0;
  refptr<GTSScope> _scope;
  uint32_t _requests = 0;
  StringHashMap<uint32_t> _urls;
  std::atomic<bool> _initialised{false};
  std::atomic<bool> _changed{false};
};

class GSessionManager {
 public:
  // How Find treats the session it finds.
  enum FindMode { kLookUp = 0, kTouchUnlessExpired = 1, kTouch = 2 };
  // The manager's waits; the active window and the default age limit of
  // the thorough sweeps and of the stored sessions.
  static constexpr uint32_t kMutexTimeoutMs = 30000;
  static constexpr int64_t kActiveSeconds = 300;
  static constexpr int kDefaultAgeLimitMinutes = 10080;
  // A changed session is written once it was idle this long (unless
  // forced); a sweep's writing stops once the housekeeping run has lasted
  // kSaveRunLimitMs.
  static constexpr int64_t kSaveIdleSeconds = 30;
  static constexpr int64_t kSaveRunLimitMs = 30000;

  // 64 random bits for the salt of a new id; tests inject their own.
  using RandomSource = std::function<uint64_t()>;
  // The milliseconds the housekeeping run calling GC has lasted so far.
  using RunClock = std::function<int64_t()>;

  GSessionManager();
  ~GSessionManager();
  GSessionManager(const GSessionManager&) = delete;
  GSessionManager& operator=(const GSessionManager&) = delete;

  // A new session of the identity (null: none) with its own timeout in
  // minutes; the calling request stays bound to it. With a session table
  // its row is inserted at once (a database error leaves no session).
  refptr<GSession> Create(IdentityNode* identity, int32_t timeout);
  // The live session whose id is the first kKeyLength characters of text,
  // or null. The identity it holds is brought up to date; one of a type
  // other than "user" destroys the session. mode kTouch, or
  // kTouchUnlessExpired while not expired, marks it used now and counts a
  // request.
  refptr<GSession> Find(const GStr& text, int mode);
  // The live session whose id is the first kKeyLength characters of text
  // when the rest of text is its token (without regard to case, compared in
  // a time that does not tell how much of it matched), or null. Only then
  // is it treated as Find with kTouchUnlessExpired treats it: a wrong token
  // neither keeps a session alive nor counts a request nor runs its
  // initializer.
  refptr<GSession> FindWithToken(const GStr& text);
  // Marks the session destroyed now; false when there is no live one.
  bool Destroy(const GStr& id);
  // Marks destroyed (expired) every session idle for at least agelimit
  // minutes and past its own timeout when it has one; a negative timeout
  // never expires. Returns the number marked.
  int Expire(int agelimit);
  // The ids of the live sessions; of those whose identity's login equals
  // login without regard to case (an empty login: those without one). The
  // mutex is held only while the sessions are copied, and no session's lock
  // while the list is built.
  refptr<ZenItem> ListAll();
  refptr<ZenItem> ListByUser(const GStr& login);
  // Counts the active sessions (used within kActiveSeconds); a thorough
  // sweep also expires those idle beyond the age limit (GetAgeLimit) and
  // marks changed those used since the last thorough sweep. Without a
  // session table destroyed sessions leave at once. With one, the rows of
  // destroyed sessions are deleted (the sessions leave), and changed
  // sessions idle for kSaveIdleSeconds are written back; a session whose
  // row is gone is destroyed. Unless forced, that database pass waits
  // while half the default context's connections are out, and writing
  // stops once run (when given) passes kSaveRunLimitMs. Forced, every
  // changed session is written. Database errors propagate (GSQLExc);
  // what was not written stays marked for the next sweep.
  void GC(bool thorough, bool forced = false, const RunClock& run = nullptr);
  // Loads the sessions of the session table (at level 2 those of this
  // server and those without a server name) after deleting the rows older
  // than the age limit; a record that does not parse is skipped. The
  // engine's serial numbers continue above the highest saved-URL number.
  // Reloaded sessions run their initializer on their first lookup.
  // Database errors propagate (GSQLExc).
  void Reload();
  // The age limit in minutes: the parameter "session_agelimit" when above
  // 0, else kDefaultAgeLimitMinutes.
  static int GetAgeLimit();

  // The sysinfo pages of the sessions: with the input variable "id"
  // naming a live session, that session's page; else the list of every
  // session (destroyed ones too), sorted by up to four letters of "sort"
  // (i id, u user, h host, r requests, c created, l idle, t time left;
  // upper case reverses; "l" by default). Ids, logins and hosts are
  // HTML-escaped.
  void Display(GHttpRequest& request);
  void DisplaySession(GHttpRequest& request, GSession& session);

  size_t GetCount();
  int GetActive() const { return _active.load(); }
  int GetPeak() const { return _peak.load(); }
  const GStr& GetServerName() const { return _servername; }
  void SetRandomSource(RandomSource source);

 private:
  // The manager's mutex, held for the scope; W002 naming "session" and
  // line when not had in time.
  class Hold {
   public:
    Hold(GSessionManager& manager, int line);

   private:
    GTimedMutex::GLock lock_;
  };

  // A fresh id and token. The id: the MD5 of the salt text (time, 64
  // random bits, the calling request's remote host) in lower-case hex,
  // digits 1-15. The token: 128 bits of its own from the system's generator
  // in lower-case hex, so that an id tells nothing about its token.
  void MakeKeys(GStr* id, GStr* token);
  // Find's work; with a token, a session whose token differs is not found
  // and is left as it was.
  refptr<GSession> Lookup(const GStr& text, int mode, const GStr* token);
  uint64_t NextRandom();
  // Inserts the new session's row (the mutex held).
  void Insert(GSession& session, GTraceScope& trace);
  // The database pass of GC: deletes the rows of the destroyed sessions
  // (remove) and writes the changed ones (save).
  void StoreChanges(bool save, bool remove, bool forced, const RunClock& run, GTraceScope& trace);
  void DeleteDestroyed(GTraceScope& trace);
  void SaveChanged(int64_t cutoff, bool forced, const RunClock& run, GTraceScope& trace);
  // The sessions to write, in table order: changed, initialised and last
  // used at or before cutoff.
  std::vector<refptr<GSession>> DueForSaving(int64_t cutoff);
  // The sessions not marked destroyed, copied while the mutex is held so
  // that a list is built without it.
  std::vector<refptr<GSession>> LiveSessions();

  GTimedMutex _mutex;
  int64_t _lastgc = 0;
  StringHashMap<refptr<GSession>> _sessions;
  std::atomic<int> _active{0};
  std::atomic<int> _peak{0};
  GStr _servername;
  RandomSource _random;
  refptr<CryptContext> _crypt;
};
