// GRequestHost: what the request object needs of the engine above it (its
// clock, the request counter, the minute statistics, the housekeeping
// thread, the request logs, the DNS cache and host lists, its readiness,
// its action object, profile, rates, component definitions, expression log,
// main sysinfo page, restart and stop), asked through a role the engine
// object plays. The engine registers itself when it starts and withdraws
// when it ends; without a registered engine a request counts nothing and
// writes no log line.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class Exprlog;
class GAction;
class GComponentSource;
class GHttpRequest;
class GProfile;
class GRequestLink;
class GSessionManager;
class GTSScope;
class Rates;
struct RRDStatsRecord;

class GRequestHost {
 public:
  // The registered engine, or null.
  static GRequestHost* Get();
  // The registered engine's statistics profile, or null.
  static GProfile* EngineProfile();
  static void Register(GRequestHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GRequestHost* host);

  // The elapsed-time clock (milliseconds) that request times and the POST
  // speed guard count with.
  virtual int64_t ClockMs() const = 0;
  // Whether that clock may have moved since *tick, which it updates: a
  // check far cheaper than reading the clock, for a caller that asks very
  // often and reads the clock once per tick.
  virtual bool ClockMoved(int64_t* tick) const = 0;
  // Counts a new request and returns its id (the first is 1).
  virtual uint32_t CountRequest() = 0;

  // The minute-statistics record of the current minute, held until
  // ReleaseStats; the end of its minute (seconds since 1970); adds kernel
  // and user milliseconds to a held record.
  virtual RRDStatsRecord* HoldCurrentStats() = 0;
  virtual void ReleaseStats(RRDStatsRecord* record) = 0;
  virtual int64_t GetStatsEnd(const RRDStatsRecord* record) const = 0;
  virtual void AddStatsTimes(RRDStatsRecord* record, double kernel, double user) = 0;

  // Tells the housekeeping thread (made when missing) that a request
  // entered; tells it that the request log may hold bytes to write out,
  // which wakes it only when it has them and was not woken for them yet.
  virtual void EnterRequest() = 0;
  virtual void WakeBackground() = 0;

  // Writes text into the request log at offset (-1: appends) and returns
  // the offset it was written at; -1 when nothing was written.
  virtual int64_t WriteRequestLog(const GStr& text, int64_t offset) = 0;
  // The host name the engine's DNS cache knows for an address, empty when
  // none.
  virtual GStr FindHostName(const GStr& address) = 0;
  // Matches host against the host list written as text: positive for an
  // allowing entry, negative for a denying one, 0 when no entry matches.
  virtual int MatchHostList(const GStr& list, const GStr& host) = 0;
  // The engine's session manager, made on first use.
  virtual GSessionManager* GetSessionManager() = 0;
  // The next process-wide serial number (the first is 1).
  virtual uint32_t NextSerial() = 0;
  // Makes the next serial number at least next.
  virtual void RaiseSerial(uint32_t next) = 0;

  // Whether requests are served: initialised and not halted.
  virtual bool IsReady() const = 0;
  // The one action object, made on first use.
  virtual GAction* GetAction() = 0;
  // The main sysinfo page (short: only why requests are not served); the
  // body only.
  virtual void Display(GRequestLink* request, bool short_form) = 0;
  // 1 when the host may see the sysinfo pages (also without a host list),
  // else 0 or negative as the list's match says.
  virtual int MatchSysinfoHosts(const GStr& host) = 0;
  // The profile that request runs are charged to, the abuse and other
  // rates, the component definitions (null: none) and the expression log
  // (null: none).
  virtual GProfile* GetEngineProfile() = 0;
  virtual Rates& GetRates() = 0;
  virtual GComponentSource* GetComponentSource() = 0;
  virtual Exprlog* GetExprlog() const = 0;
  // The scope "application" every request shares; null before the start.
  virtual refptr<GTSScope> GetAppScope() const = 0;
  // The restart page's switches: a restart of the engine once no request
  // runs; the orderly stop of the program that hosts the engine (asked of
  // the host, never done here); every cached object marked changed.
  virtual void RequestRestart() = 0;
  virtual void RequestStop() = 0;
  virtual void SetAllDirty() = 0;

  // The engine's own sysinfo pages: threads, database contexts, COM
  // entities, the DNS cache, and the statistics graphs below "/rrd/" (the
  // sub-path given).
  virtual void DisplayThreads(GHttpRequest& request) = 0;
  virtual void DisplayDatabases(GHttpRequest& request) = 0;
  virtual void DisplayCOMCache(GHttpRequest& request) = 0;
  virtual void DisplayDNSCache(GHttpRequest& request) = 0;
  virtual void DisplayRRD(GHttpRequest& request, const GStr& sub_path) = 0;

  // The end of a request: its minute statistics (cache hit and parsed are
  // 0 or 1), its row of the database request log (compressed: the answer
  // was gzip-encoded; nothing without that log), the count of its final
  // error level (0 to 4), and its leaving, told to the housekeeping thread.
  virtual void AddRequestStats(int cache_hit, int parsed, double wall, double kernel, double user) = 0;
  virtual void AddRequestLogRow(GHttpRequest& request, bool compressed) = 0;
  virtual void CountErrorLevel(int level) = 0;
  virtual void LeaveRequest() = 0;

 protected:
  ~GRequestHost() = default;
};
