// GComClassFinder: how the automation bridge reaches the engine's COM cache
// to find the class entry of an object's type information, the entry of a
// type library and to file an entity under more names; the engine object
// plays it and registers itself when it starts.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/com.h"
#include "platform/typeinfo.h"

class GComClass;
class GComEntity;
class GComTypeLib;

class GComClassFinder {
 public:
  // The cached class of the GUID text, made on first use from the type
  // information and its attributes.
  virtual refptr<GComClass> FindCOMClass(const GStr& name, platform::ITypeInfo* info,
                                         const platform::TYPEATTR* attributes) = 0;
  // FindCOMClass of the GUID text of the type information's attributes,
  // without making that text again for a GUID whose class was filed before.
  virtual refptr<GComClass> FindCOMClassOfType(platform::ITypeInfo* info, const platform::TYPEATTR* attributes) = 0;

  // The cached entry of a type library, read the first time (with an alias,
  // its interfaces are also filed as "<alias>::<interface name>").
  virtual refptr<GComTypeLib> FindCOMLibrary(platform::ITypeLib* library, const char* alias) = 0;
  // Files an entity under one more key (kept when the key is taken).
  virtual void AddCOMEntity(const GStr& key, const refptr<GComEntity>& entity) = 0;

  // The registered finder, or null without an engine.
  static GComClassFinder* Get();
  static void Register(GComClassFinder* finder);
  // Ends the registration of finder (a different finder stays registered).
  static void Withdraw(GComClassFinder* finder);

 protected:
  ~GComClassFinder() = default;
};
