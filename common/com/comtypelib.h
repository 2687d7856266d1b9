// GComTypeLib: a type library in the engine's COM cache. Loading it enters
// the named constants of its enumerations (the later enumeration wins for a
// name defined twice) and fills the class entries of its interfaces; the
// constants then answer as properties of every object whose class belongs
// to the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/base/zenhash.h"
#include "common/com/comentity.h"
#include "platform/typeinfo.h"

class ZenItem;

class GComTypeLib : public GComEntity {
 public:
  // An entry named by the library's GUID text (braces, upper case), with no
  // constants yet.
  GComTypeLib(const GStr& name, const platform::Guid& guid);
  ~GComTypeLib() override;

  // Reads the library once: the constants of its enumerations, then a class
  // entry for every interface (first all entries, then their members, so
  // that interfaces naming each other find their entries), each also filed
  // as "<alias>::<interface name>" when an alias is given. S017 when a type
  // of the library cannot be read; what was read stays.
  void Init(platform::ITypeLib* library, const char* alias);
  // Waits until Init has read the library (or given up on it): the first
  // caller reads it, the others find its entry at once and wait here before
  // they ask for its classes. W002 when the wait outlasts the lock time-out.
  void AwaitLoaded() const;
  // Enters the constants of one enumeration and of the types it inherits;
  // nothing for a restricted one. Names are kept in upper case.
  void LoadEnum(platform::ITypeInfo* info, const platform::TYPEATTR* attributes);

  // The value of the constant of that name (any case), or null.
  refptr<ZenItem> FindConstant(const GStr& name) const;
  // Makes result a list of the constants' upper-case names, or with values
  // of "NAME = value" texts.
  void ListConstants(ZenItem& result, bool with_values) const;
  int ConstantCount() const;

  // "%3d %s (type library with %d enums)\n".
  GStr Summary(int64_t now) const override;
  // Empties the constant table (engine teardown).
  void Clear() override;

 private:
  mutable GTimedMutex mutex_;
  // Whether Init has ended, and its signal.
  mutable std::mutex loaded_lock_;
  mutable std::condition_variable loaded_changed_;
  bool loaded_ = false;
  // Upper-case name -> constant; made with the first constant.
  std::unique_ptr<StringHashMap<refptr<GVarNode>>> constants_;
};
