// The scopes whose variables are computed rather than stored: request::
// (facts of the running request, a few of them writable), global:: (facts
// of the engine, read-only) and param:: (the application parameters,
// read-only). Each name table is a list of rows, name to getter.
#pragma once

#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/page/scope.h"

class GCParam;
class GPageRequest;

// request::. Names are compared lower-cased; an unknown name is S027
// naming "request::name" unless the lookup is lenient. Without a request
// every lookup finds nothing and every set answers false.
//
// The request is not counted: the request owns the scope stack the scope
// lives on and outlives it.
class GReqScope : public GScope {
 public:
  GReqScope(GPageRequest* request, bool read_only);

  refptr<ZenItem> GetVar(const GStr& name, int strictness = 0) const override;
  ZenItem* PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const override;
  // Writable: "errorlevel" (its number truncated; undef is 0), "language",
  // "charset_header" and "charset" (their text). A read-only scope refuses
  // a set without force (S046); another name answers false.
  bool SetVar(const GStr& name, ZenItem* value, bool force = false) override;

  // The names GetVar reads and those SetVar writes, in table order.
  static std::vector<const char*> ReadableNames();
  static std::vector<const char*> WritableNames();

 private:
  GPageRequest* request_;
};

// global::. Names are compared lower-cased; an unknown name is S027 naming
// "global::name" unless lenient. Sets store nothing and answer false.
class GGlobalScope : public GScope {
 public:
  GGlobalScope();

  refptr<ZenItem> GetVar(const GStr& name, int strictness = 0) const override;
  ZenItem* PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const override;
  bool SetVar(const GStr& name, ZenItem* value, bool force = false) override;
};

// param::. The first lookup takes the engine's parameters and records that
// the page being generated depends on "param". A missing parameter is S041
// when strict, else nothing. Sets store nothing and answer false.
class GParamScope : public GScope {
 public:
  GParamScope(const GStr& name, bool strict, bool read_only);
  ~GParamScope() override;

  refptr<ZenItem> GetVar(const GStr& name, int strictness = 0) const override;
  ZenItem* PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const override;
  bool SetVar(const GStr& name, ZenItem* value, bool force = false) override;

 private:
  mutable refptr<GCParam> params_;
  mutable bool dependency_recorded_ = false;
};
