// GComMethod and GComParam: one dispatch member of a COM class (its invoke
// kind, member id and parameter types) and one of its parameters. A member
// record guards itself with a hash of its fields, a hash of its name and
// parameters, and a backup copy, checked before each use.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/db/dbsanity.h"
#include "platform/com.h"
#include "platform/com_variant.h"
#include "platform/typeinfo.h"

class GComClass;

// The parameter flags of a member's type description.
using platform::PARAMFLAG_FIN;
using platform::PARAMFLAG_FOPT;
using platform::PARAMFLAG_FOUT;
using platform::PARAMFLAG_FRETVAL;

// The VARTYPE of a parameter whose type is an enumeration (converted as
// VT_INT).
inline constexpr platform::VARTYPE kVarTypeEnum = 32;

// One parameter or result description. A plain record whose bytes the
// member's hashes cover, so it carries no padding of its own.
struct GComParam {
  GStr name;
  // The class of an interface-typed parameter, or null.
  refptr<GComClass> component_class;
  // The base type, VT_ARRAY added for a safe array, 9 for an interface, 32
  // for an enumeration.
  platform::VARTYPE vartype = platform::VT_EMPTY;
  uint16_t flags = 0;
  // Pointer levels, plus one for a safe array.
  uint8_t indirection = 0;
  uint8_t reserved[3] = {};
};

// One dispatch member; several may share a name (a property's get and put).
class GComMethod : public RefBase_TS {
 public:
  // A member of no kind (0), member id 0, no parameters, no optional ones
  // and no return-value position.
  explicit GComMethod(const GStr& name);
  ~GComMethod() override;

  GComMethod(const GComMethod&) = delete;
  GComMethod& operator=(const GComMethod&) = delete;

  // Fills the record: the invoke kind (1 method, 2 property get, 4 put,
  // 8 put by reference, 7 any of the first three), the member id, the
  // trailing optional parameters (-1 for a variable argument list), the
  // return-value position (-1 none), the parameters in order and the
  // declared result; then updates the checksums.
  void Define(int kind, platform::DISPID dispid, int optional_count, int retval_position,
              std::vector<GComParam> params, GComParam result = {});

  const GStr& GetName() const { return fields_.name; }
  int GetKind() const { return fields_.kind; }
  platform::DISPID GetDispId() const { return fields_.dispid; }
  int GetParamCount() const { return fields_.param_count; }
  int GetOptionalCount() const { return fields_.optional_count; }
  // Parameter record index, or null beyond the records.
  const GComParam* GetParam(int index) const {
    return index >= 0 && index < fields_.param_count ? &fields_.params[index] : nullptr;
  }
  int GetRetvalPosition() const { return fields_.retval_position; }
  // The declared result type (the function's own or the property's).
  const GComParam& GetResult() const { return fields_.result; }
  // The number of arguments a script passes: the parameters less the
  // return value.
  int GetArgCount() const { return fields_.param_count - (fields_.retval_position >= 0 ? 1 : 0); }

  // The hash of the name and the parameter array, which the class's member
  // hash combines over its members.
  uint16_t NameHash() const;

  // Recomputes both hashes and the backup after a change.
  void UpdateChecksum();
  // Verifies the hashes and the backup; a mismatch marks the engine as
  // failed and throws W012 with the dumps.
  void CheckSanity() const;

 private:
  friend class GComClassTestPeer;

  // The fields the hashes and the backup cover, laid out without padding.
  struct Fields {
    GStr name;
    GComParam* params = nullptr;
    GComParam result;
    int32_t kind = 0;
    platform::DISPID dispid = 0;
    int16_t param_count = 0;
    int16_t optional_count = 0;
    int16_t retval_position = -1;
    int16_t reserved = 0;
  };

  Fields fields_;
  GSanityCopy sanity_{sizeof(Fields)};
};
