// ZenObj: the abstract object an object value holds. The value layer prints,
// hashes and compares object values through it; the page language reads and
// writes properties and calls methods through it. COM automation objects are
// its one kind.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class ZenItem;
class ZenItemData;

class ZenObj : public RefBase_TS {
 public:
  // The short family name of the object ("COM" for COM objects).
  virtual GStr KindName() const = 0;
  // The object's class name.
  virtual GStr GetClassName() const { return "<unknown object>"; }
  // The payload of a property's value, or null when there is no such property.
  virtual refptr<ZenItemData> GetPropertyValue(const GStr& name);
  // Sets a property; false when the object refuses.
  virtual bool SetPropertyValue(const GStr& name, const ZenItem& value);
  // Calls a method with a list of arguments; null when there is no such
  // method. The list stays writable so that out-parameters can be stored
  // into the variables its items name.
  virtual refptr<ZenItemData> MethodCall(const GStr& name, ZenItem& arguments);
  // Whether other (an object of the same dynamic class) is equal to this one.
  virtual bool IsEqual(const ZenObj& other) const = 0;
};
