// The conversions between script values and automation values (VARIANT,
// SAFEARRAY, BSTR) both ways, and the texts of VARTYPEs in error messages.
// Free functions without state; callers that talk to MSXML objects hold
// the COM call lock around them.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/com_variant.h"

class ZenItemData;
struct GComParam;

// The engine's day number of 30 December 1899, day 0 of OLE dates.
inline constexpr int32_t kOleDateEpochDay = 2415019;

// Results of ValueToVariantAs.
inline constexpr int kVariantConverted = 0;
inline constexpr int kVariantRefused = 1;
inline constexpr int kVariantPrecisionLost = 2;

// The script value of a VARIANT, direct or by reference; null for a type it
// does not handle (VT_ERROR, VT_I1, VT_I8, VT_UI8, VT_UINT, arrays of other
// types). With msxml set, an object made from the VARIANT itself gives its
// class the MSXML flag. S010 for an IUnknown without IDispatch.
refptr<ZenItemData> VariantToValue(const platform::VARIANT& value, bool msxml);

// A list per dimension, the leftmost index outermost; lower bounds are
// ignored. W001 when the array's element size is not the element type's;
// S014 (E_OUTOFMEMORY) when its bounds overflow or pass the element limit,
// before anything is made. A null array gives an empty list.
refptr<ZenItemData> SafeArrayToValue(const platform::SAFEARRAY* array, platform::VARTYPE element);

// Fills out by the value's own type (undefined, bool, number, string,
// datetime, COM object); false, leaving VT_ERROR 0x80040011, for any other.
bool ValueToVariant(const ZenItemData* value, platform::VARIANT* out);

// Fills out (VT_EMPTY on entry) with the value as type wanted: 0 converted,
// 1 refused (out stays VT_EMPTY), 2 a number lost precision or range (out
// is filled all the same).
int ValueToVariantAs(const ZenItemData* value, platform::VARIANT* out, platform::VARTYPE wanted);

// A new array of a list (one dimension) or of a list of equally long lists
// (two), owned by the caller. W015 for an element type it cannot build,
// S031 for mixed or ragged lists, W016 for lists three deep, S032 for an
// item of the wrong type, all before anything is made; S014 when the array
// cannot be made.
platform::SAFEARRAY* ListToSafeArray(const ZenItemData* list, platform::VARTYPE element);

// Throws S<number> for a failed COM call as a GFuncExc: the parameter
// name_param (the class name, or the failed function) set to name,
// "resultcode" the result in hexadecimal and "description" its text.
[[noreturn]] void ThrowComResultError(int number, const char* name_param, const GStr& name,
                                      platform::HRESULT result);
// As ThrowComResultError, for a call that leaves its own text on the
// thread's error object: that text follows the result's in "description".
// The caller clears the error object before the call, so that an older
// one is not taken for this failure's.
[[noreturn]] void ThrowComResultErrorWithInfo(int number, const char* name_param, const GStr& name,
                                              platform::HRESULT result);

// "short", "long&", "variant[]", ...; "???" for a type past the table.
GStr VarTypeName(platform::VARTYPE type);
// The type of a parameter record as VarTypeName writes it, its interface
// name for an interface type, "*" for a pointer; "<?>" without a record.
GStr ParamTypeName(const GComParam* param);
