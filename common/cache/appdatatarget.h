// GAppDataTarget: what the application data reader (GCache::Read) fills in
// the engine object besides the cache: the file's header text, version and
// information value, and the objects the engine keeps in its own fields.
// The engine object plays this role; later kinds add their own setters.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GCErrors;
class GCTranslation;
class ZenItem;

class GAppDataTarget {
 public:
  // The header text: the file's three header lines, each followed by "\n".
  virtual void SetWadInfo(const GStr& text) = 0;
  // The file-format version.
  virtual void SetWadVersion(int version) = 0;
  // The "wadinfo" value: a list of named items, or undef for version 20.
  virtual void SetWadValues(const refptr<ZenItem>& values) = 0;
  // The application's error texts from the file; the engine notes that it
  // has some.
  virtual void SetErrorObject(const refptr<GCErrors>& errors) = 0;
  // The application's translations from the file; the engine notes that it
  // has translations, which gives composed keys their language part.
  virtual void SetTranslationObject(const refptr<GCTranslation>& translations) = 0;

 protected:
  ~GAppDataTarget() = default;
};
