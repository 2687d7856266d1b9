// GRequestHost: what the request object needs of the engine above it (its
// clock, the request counter, the minute statistics, the housekeeping
// thread, the request log, the DNS cache and host lists), asked through a
// role the engine object plays. The engine registers itself when it starts
// and withdraws when it ends; without a registered engine a request counts
// nothing and writes no log line.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"

class GSessionManager;
struct RRDStatsRecord;

class GRequestHost {
 public:
  // The registered engine, or null.
  static GRequestHost* Get();
  static void Register(GRequestHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GRequestHost* host);

  // The elapsed-time clock (milliseconds) that request times and the POST
  // speed guard count with.
  virtual int64_t ClockMs() const = 0;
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
  // entered, and wakes it.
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

 protected:
  ~GRequestHost() = default;
};
