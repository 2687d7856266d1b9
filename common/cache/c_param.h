// GCParam: the application parameters, named script values read from the
// "Param" subkey of the engine key and then, when the application has them,
// from its parameter tables. The engine has one such object, "param"; every
// request reads its settings through it (GHttpRequest::GetParam).
// ParamNode: one parameter, never changed after it is built.
#pragma once

#include <memory>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/cache/cacheobj.h"

class GTraceScope;

class ParamNode : public RefBase_TS {
 public:
  ParamNode(const GStr& name, ZenItem* value) : name_(name), value_(value) {}

  // The key the node is held under.
  const GStr& GetName() const { return name_; }
  const refptr<ZenItem>& GetValue() const { return value_; }

 private:
  const GStr name_;
  const refptr<ZenItem> value_;
};

class GCParam : public GCacheObj {
 public:
  // With read_database the parameter tables are read after the registry:
  // per identity when the engine has the parameter tables (HasParamTables),
  // else the table "param".
  GCParam(const char* name, bool read_database);

  const char* ClassName() const override { return "GCParam"; }

  // Reads every parameter anew into a new map, which replaces the current
  // one only when the whole read succeeded: a failure (C004 for a registry
  // value of another type, or the database's error) keeps the values in use
  // and raises. The calling thread's request is marked as internal work
  // meanwhile. A lookup by the same thread during the read finds nothing.
  void ReadValues();
  // The key a parameter of name is stored under: the name folded as the
  // registry folds its names (platform::FoldedRegName), so that names equal
  // without regard to case share it.
  static GStr KeyOf(const GStr& name);
  // The parameter of name (used as given: the stored keys are KeyOf's),
  // or null. Per identity, the value of the calling thread's identity (0
  // without one) and then the default. Reloads first when the object is
  // dirty or expired. Null when called by the thread that is reloading.
  refptr<ParamNode> Get(const GStr& name);
  // Stamps the build, then reads the values.
  void Flush() override;
  // The base part, then at depth 0 the parameters, HTML-escaped.
  void Display(GRequestLink* request, int depth) override;

 private:
  using ParamMap = StringHashMap<refptr<ParamNode>>;

  // Adds the values of the engine key's "Param" subkey to map: texts,
  // expandable texts (expanded) and numbers; another type raises C004.
  static void ReadRegistry(ParamMap& map, GTraceScope& trace);
  // Adds the rows of the parameter tables to map (a later row of a key
  // replaces an earlier one): per identity under "id@name" when the
  // engine has the parameter tables, else from the table "param".
  static void ReadDatabase(ParamMap& map, GTraceScope& trace);

  const bool read_database_;
  // Under BuildLock(): the map (replaced whole) and the re-entrance count.
  std::unique_ptr<ParamMap> params_;
  int reading_ = 0;
};
