// GFuncsHost: the engine services the built-ins need that the request, page,
// cache and thread roles below them do not give, asked through a role the
// engine object plays. The engine registers itself when it starts and
// withdraws when it ends; without a registered engine the built-ins that
// need it fail as the engine's absence requires. The engine's sleep, rates
// and clock come through GEngineLink and GRequestHost, its identities and
// rights through GCacheHost.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GHttpRequest;
class GSession;
class ZenItem;

// The defaults of the mail and SMS settings.
inline constexpr uint32_t kDefaultSMTPTimeout = 300;
inline constexpr char kDefaultSMSMailslot[] = "/run/kestal/outgoing";

class GFuncsHost {
 public:
  // The registered engine, or null.
  static GFuncsHost* Get();
  static void Register(GFuncsHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GFuncsHost* host);

  // Names and addresses (func_net.cpp).
  // The trusted host name and the address text that the engine's DNS
  // cache holds for text (trimmed), each left empty when not known. The
  // entry is found or made; with background an unresolved one is left to
  // the housekeeping thread, without it is resolved now (the caller waits
  // for the network). This host knows no names.
  virtual void FindHost(const GStr& text, bool background, GStr& host_name, GStr& address);

  // Request, server and trace control (func_control.cpp). This host runs
  // no requests, has no restart pending and no trace options.
  // The running request with that engine request id, held; null when no
  // thread of the engine runs one.
  virtual refptr<GHttpRequest> FindRequestById(uint32_t request_id);
  // Whether a restart of the engine was asked for.
  virtual bool IsRestartPending() const;
  // Marks the calling thread as running a long-running request, which a
  // restart counts apart from the normal ones.
  virtual void MarkThreadLongRunning();
  // The engine-wide trace options (the override when set, else the
  // setting), and the override (negative: none).
  virtual uint32_t GetTraceOptions() const;
  virtual void SetTraceOptionsOverride(long options);

  // Sessions (session_requests; this host runs no requests): the
  // descriptions of the requests running in the engine, one hash each; with
  // a session only those bound to it.
  virtual refptr<ZenItem> FindRequests(GSession* session);

  // Passwords: the engine's measured bcrypt speed in iterations per second
  // (0 before it was measured), and a raise of it by a hash that achieved
  // the given speed: a higher one moves the measured speed a quarter of the
  // way towards it; the speed is never lowered, also when threads raise it
  // at once. This host measured nothing.
  virtual double GetBcryptSpeed() const;
  virtual void RaiseBcryptSpeed(double achieved);

  // Databases (this host analyses nothing: null).
  // The calling thread's analysis of an SQL text: the list of the named
  // lists "reads", "writes" and "alters" of the tables it names.
  virtual refptr<ZenItem> AnalyzeSQLStatement(const GStr& sql) ;

  // Compression (func_zlib.cpp): the most bytes gunzip inflates and the
  // most an entry that unzip reads may hold, the settings "gunzip max
  // bytes" and "unzip max bytes". This host allows kDefaultInflateMaxBytes.
  static constexpr uint32_t kDefaultInflateMaxBytes = 256u << 20;
  virtual uint32_t GetGunzipMaxBytes() const;
  virtual uint32_t GetUnzipMaxBytes() const;

  // The file area (func_rfs.cpp; its root is GPageHost's GetRFSDir). The
  // byte quota (0 read-only, 0xFFFFFFFF no limit) and the bytes the area is
  // thought to hold (0: not yet counted). This host's quota is 0.
  virtual uint32_t GetRFSQuota() const;
  virtual uint32_t GetRFSUsage() const;
  virtual void SetRFSUsage(uint32_t bytes);
  // Lowers the usage by bytes, not below 0, also while other requests
  // change it.
  virtual void LowerRFSUsage(uint32_t bytes);

  // Mail and SMS (gsocket.cpp, func_smtp.cpp, func_sms.cpp). This host
  // needs no socket start-up and has the settings' defaults.
  // Whether sockets can be used in the process.
  virtual bool InitWinsock();
  // Seconds each wait for a mail server's reply, or for room to send to
  // it, may last ("SMTP Timeout").
  virtual uint32_t GetSMTPTimeout() const;
  // The path of the SMS program's mailslot ("SMS Mailslot").
  virtual GStr GetSMSMailslot() const;

 protected:
  ~GFuncsHost() = default;
};
