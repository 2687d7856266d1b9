// What the object cache needs of the engine above it, asked through roles
// the engine's own classes play:
// - GCacheHost: the engine object (the process-wide cache, the source and
//   shared directories, which application tables exist, the counter
//   frequency, table definitions, identities and the MSXML classes). The
//   engine object
//   registers itself when it starts and withdraws when it ends.
// - GCacheThreadLink: the calling thread's engine context (the object it is
//   generating, the page running on it).
// The engine time comes through the foundation's GEngineLink.
#pragma once

#include <cstdint>

#include "common/base/datetime.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/msxml.h"

class GCache;
class GCacheObj;
class GCParam;
class GCTranslation;
class GDBContext;
class IdentityNode;
class ZenObj;

class GCacheHost {
 public:
  // The registered engine, or null.
  static GCacheHost* Get();
  static void Register(GCacheHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GCacheHost* host);

  // The process-wide cache, made on first use.
  virtual GCache* GetCache() = 0;
  // The source and shared directories; empty when not set.
  virtual const GStr& GetSourceDir() const = 0;
  virtual const GStr& GetSharedDir() const = 0;
  // The local time of the engine's last full flush (its start until the
  // first one).
  virtual GDateTime GetCacheFlushed() const = 0;
  // The application data file setting; empty when none is configured.
  virtual const GStr& GetDataFile() const = 0;
  // The engine key's path below HKEY_LOCAL_MACHINE.
  virtual const GStr& GetRegKey() const = 0;
  // Whether the engine has an identity table and translations.
  virtual bool HasIdentities() const = 0;
  virtual bool HasTranslations() const = 0;
  // Whether the parameters are chosen per identity (the engine found the
  // tables "param_name", "param_value" and "param_selection").
  virtual bool HasParamTables() const = 0;
  // The application parameters; null before the engine made them.
  virtual refptr<GCParam> GetParams() const = 0;
  // Whether the engine has access rights and group memberships in use.
  virtual bool HasRights() const = 0;
  virtual bool HasGroupMembers() const = 0;
  // Whether sessions are stored: 0 without the table "session", 1 with it,
  // 2 when it also has the column "servername".
  virtual int GetSessionTable() const = 0;
  // The default database context, or null when none is named.
  virtual refptr<GDBContext> GetDefaultDBContext() = 0;
  // The engine's translation object, refreshed when dirty; null when the
  // application has no translations.
  virtual refptr<GCTranslation> GetTranslations() = 0;
  // Counts per second of the performance counter; 0 when there is none.
  virtual int64_t GetQpcFrequency() const = 0;
  // Reads the definition of the database table name again.
  virtual void ReinitTable(const GStr& name) = 0;
  // The identity of an id, or the first one whose rights set has the
  // label; null when there is none.
  virtual refptr<IdentityNode> FindIdentity(int32_t id) = 0;
  virtual refptr<IdentityNode> FindEquivalentIdentity(const GStr& label) = 0;
  // A new in-process object of the newest MSXML's class short_name
  // ("FreeThreadedDOMDocument", "XSLTemplate") as the automation object
  // scripts hold, and in *object its interface iid with one reference (null
  // when it has none). S009, S010 or S011 when the class cannot be made.
  virtual refptr<ZenObj> CreateMSXMLObject(const GStr& short_name, const platform::Guid& iid, void** object) = 0;
  // The MSXML major version the probe found (0 before it ran).
  virtual int GetMSXMLVersion() const = 0;
  // Raises S028 from the document's parse error, naming file (S014 for the
  // method when the document has none); does not return.
  [[noreturn]] virtual void ThrowMSXMLParseError(platform::IXMLDOMDocument* document, platform::HRESULT result,
                                                 const char* method, const char* file) = 0;

 protected:
  ~GCacheHost() = default;
};

class GTracer;

// The engine time in seconds (GEngineLink), 0 without an engine.
int64_t EngineNow();

// The calling thread's tracer, or null.
GTracer* ThreadTracer();

class GCacheThreadLink {
 public:
  // The calling thread's engine context, or null.
  static GCacheThreadLink* Current();

  // The object whose output the thread is generating, or null.
  virtual GCacheObj* GetGenerator() const = 0;
  // Makes object the generator (null: none) and returns the previous one,
  // which the caller restores afterwards.
  virtual refptr<GCacheObj> SetGenerator(GCacheObj* object) = 0;
  // The cache name of the page running on the thread; null when none runs.
  virtual const GStr* GetRunningPageName() const = 0;
  // The identity logged in on the thread's request, or null.
  virtual refptr<IdentityNode> GetRequestIdentity() = 0;

 protected:
  ~GCacheThreadLink() = default;
};
