// Type libraries and type information: ITypeLib and ITypeInfo with the
// Windows structures and constants, read from a small XML format of ours;
// the program's own library compiled into the executable; the generic
// Invoke that calls the C++ members an object registered for an interface;
// the class identifiers of texts and the running-object table.
//
// The XML format. One <typelib> element holds the types in order; every
// type has a name unique in the library, and types may refer to each other
// in any order:
//
//   <typelib name="Shapes" guid="{...}" version="1.2" doc="Some shapes">
//     <enum name="Color">                      restricted="true" hides it
//       <const name="Red" value="1"/>           value: a 32-bit integer
//     </enum>
//     <alias name="Size" type="long"/>
//     <interface name="IShape" iid="{...}" base="IDispatch" dual="true">
//       <method name="Area" dispid="1">         kind: func (default), get,
//         <param name="r" type="double*" flags="out,retval"/>   put, putref
//       </method>
//       <method name="Move" dispid="2">         vararg="true" restricted="true"
//         <param name="x" type="Size" flags="in"/>
//         <param name="y" type="VARIANT" flags="in,optional"/>
//       </method>
//     </interface>
//     <dispinterface name="DShape" iid="{...}">   base: another interface of
//       <property name="Color" dispid="0" type="Color" readonly="true"/>
//       <method name="Name" dispid="3" returns="BSTR"/>      the library
//     </dispinterface>
//     <coclass name="Shape" clsid="{...}" progid="Shapes.Shape.1">
//       <implements interface="DShape" default="true"/>   source, restricted
//     </coclass>
//   </typelib>
//
// A type text is a base name (short, long, int, hyper, char, byte,
// "unsigned short", "unsigned long", "unsigned int", "unsigned hyper",
// float, double, currency, DATE, BSTR, VARIANT_BOOL, SCODE, HRESULT,
// VARIANT, DECIMAL, IDispatch, IUnknown, void) or the name of a type of the
// library, followed by one "*" per pointer level; SAFEARRAY(type) is an
// array. An interface's methods return HRESULT unless returns= says
// otherwise, a dispinterface's return void; interfaces, restricted ones
// (restricted="true") included, may be based on another of the library
// (base=; IDispatch and IUnknown are the roots and add nothing). Parameter
// flags: in, out, lcid, retval, optional; default= gives an optional
// parameter's value. A property gives a dispatch variable; without
// readonly it can be written. Any type may carry doc= and hidden="true",
// an enum or alias its guid=; a DISPID is decimal or 0x hexadecimal.
//
// Files a page names are not trusted: more than 16 MB, elements nested
// deeper than 64, a document type declaration, a reference to a type the
// library lacks and an alias or base chain that leads back to itself are
// refused with TYPE_E_* codes; nothing is read from outside the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/com_variant.h"

namespace platform {

extern const Guid IID_ITypeInfo;
extern const Guid IID_ITypeLib;

// The kinds of a function.
enum FUNCKIND : int32_t {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4,
};

// How a function is called: the DISPATCH_ numbers.
enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

enum CALLCONV : int32_t {
  CC_CDECL = 1,
  CC_STDCALL = 4,
};

// The kinds of a variable.
enum VARKIND : int32_t {
  VAR_PERINSTANCE = 0,
  VAR_STATIC = 1,
  VAR_CONST = 2,
  VAR_DISPATCH = 3,
};

enum SYSKIND : int32_t {
  SYS_WIN16 = 0,
  SYS_WIN32 = 1,
  SYS_MAC = 2,
  SYS_WIN64 = 3,
};

// How LoadTypeLibEx registers what it loads.
enum REGKIND : int32_t {
  REGKIND_DEFAULT = 0,
  REGKIND_REGISTER = 1,
  REGKIND_NONE = 2,
};

inline constexpr uint16_t PARAMFLAG_NONE = 0;
inline constexpr uint16_t PARAMFLAG_FIN = 0x1;
inline constexpr uint16_t PARAMFLAG_FOUT = 0x2;
inline constexpr uint16_t PARAMFLAG_FLCID = 0x4;
inline constexpr uint16_t PARAMFLAG_FRETVAL = 0x8;
inline constexpr uint16_t PARAMFLAG_FOPT = 0x10;
inline constexpr uint16_t PARAMFLAG_FHASDEFAULT = 0x20;
inline constexpr uint16_t PARAMFLAG_FHASCUSTDATA = 0x40;

inline constexpr int32_t IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr int32_t IMPLTYPEFLAG_FSOURCE = 0x2;
inline constexpr int32_t IMPLTYPEFLAG_FRESTRICTED = 0x4;
inline constexpr int32_t IMPLTYPEFLAG_FDEFAULTVTABLE = 0x8;

inline constexpr uint16_t TYPEFLAG_FAPPOBJECT = 0x1;
inline constexpr uint16_t TYPEFLAG_FCANCREATE = 0x2;
inline constexpr uint16_t TYPEFLAG_FLICENSED = 0x4;
inline constexpr uint16_t TYPEFLAG_FPREDECLID = 0x8;
inline constexpr uint16_t TYPEFLAG_FHIDDEN = 0x10;
inline constexpr uint16_t TYPEFLAG_FCONTROL = 0x20;
inline constexpr uint16_t TYPEFLAG_FDUAL = 0x40;
inline constexpr uint16_t TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr uint16_t TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr uint16_t TYPEFLAG_FRESTRICTED = 0x200;
inline constexpr uint16_t TYPEFLAG_FAGGREGATABLE = 0x400;
inline constexpr uint16_t TYPEFLAG_FREPLACEABLE = 0x800;
inline constexpr uint16_t TYPEFLAG_FDISPATCHABLE = 0x1000;
inline constexpr uint16_t TYPEFLAG_FREVERSEBIND = 0x2000;
inline constexpr uint16_t TYPEFLAG_FPROXY = 0x4000;

inline constexpr uint16_t FUNCFLAG_FRESTRICTED = 0x1;
inline constexpr uint16_t FUNCFLAG_FSOURCE = 0x2;
inline constexpr uint16_t FUNCFLAG_FBINDABLE = 0x4;
inline constexpr uint16_t FUNCFLAG_FREQUESTEDIT = 0x8;
inline constexpr uint16_t FUNCFLAG_FDISPLAYBIND = 0x10;
inline constexpr uint16_t FUNCFLAG_FDEFAULTBIND = 0x20;
inline constexpr uint16_t FUNCFLAG_FHIDDEN = 0x40;
inline constexpr uint16_t FUNCFLAG_FUSESGETLASTERROR = 0x80;
inline constexpr uint16_t FUNCFLAG_FDEFAULTCOLLELEM = 0x100;
inline constexpr uint16_t FUNCFLAG_FUIDEFAULT = 0x200;
inline constexpr uint16_t FUNCFLAG_FNONBROWSABLE = 0x400;
inline constexpr uint16_t FUNCFLAG_FREPLACEABLE = 0x800;
inline constexpr uint16_t FUNCFLAG_FIMMEDIATEBIND = 0x1000;

inline constexpr uint16_t VARFLAG_FREADONLY = 0x1;
inline constexpr uint16_t VARFLAG_FSOURCE = 0x2;
inline constexpr uint16_t VARFLAG_FBINDABLE = 0x4;
inline constexpr uint16_t VARFLAG_FREQUESTEDIT = 0x8;
inline constexpr uint16_t VARFLAG_FDISPLAYBIND = 0x10;
inline constexpr uint16_t VARFLAG_FDEFAULTBIND = 0x20;
inline constexpr uint16_t VARFLAG_FHIDDEN = 0x40;
inline constexpr uint16_t VARFLAG_FRESTRICTED = 0x80;
inline constexpr uint16_t VARFLAG_FDEFAULTCOLLELEM = 0x100;
inline constexpr uint16_t VARFLAG_FUIDEFAULT = 0x200;
inline constexpr uint16_t VARFLAG_FNONBROWSABLE = 0x400;
inline constexpr uint16_t VARFLAG_FREPLACEABLE = 0x800;
inline constexpr uint16_t VARFLAG_FIMMEDIATEBIND = 0x1000;

inline constexpr uint16_t LIBFLAG_FRESTRICTED = 0x1;
inline constexpr uint16_t LIBFLAG_FCONTROL = 0x2;
inline constexpr uint16_t LIBFLAG_FHIDDEN = 0x4;
inline constexpr uint16_t LIBFLAG_FHASDISKIMAGE = 0x8;

// The default value of an optional parameter.
struct PARAMDESCEX {
  uint32_t cBytes;
  VARIANT varDefaultValue;
};

// A parameter's PARAMFLAG_ flags; pparamdescex is set with
// PARAMFLAG_FHASDEFAULT.
struct PARAMDESC {
  PARAMDESCEX* pparamdescex;
  uint16_t wParamFlags;
};

// The type of a parameter, a result or a variable, with its flags.
struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};

// A function: its member id, kind, how it is invoked, its cParams
// parameters (lprgelemdescParam, in declared order) of which cParamsOpt
// are optional (-1: a variable list in a last SAFEARRAY of VARIANTs), its
// result (elemdescFunc) and FUNCFLAG_ flags.
struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  int16_t cParams;
  int16_t cParamsOpt;
  int16_t oVft;
  int16_t cScodes;
  ELEMDESC elemdescFunc;
  uint16_t wFuncFlags;
};

// A variable: a constant of an enumeration (VAR_CONST, its value in
// lpvarValue) or a property of a dispinterface (VAR_DISPATCH).
struct VARDESC {
  MEMBERID memid;
  char16_t* lpstrSchema;
  union {
    uint32_t oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  uint16_t wVarFlags;
  VARKIND varkind;
};

// The attributes of a library.
struct TLIBATTR {
  Guid guid;
  LCID lcid;
  SYSKIND syskind;
  uint16_t wMajorVerNum;
  uint16_t wMinorVerNum;
  uint16_t wLibFlags;
};

// A type library: its type descriptions by index or by GUID and its
// attributes.
class ITypeLib : public IUnknown {
 public:
  virtual uint32_t GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attributes) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attributes) = 0;
  // For index -1 the library's own name and text, else type index's.
  virtual HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* help_context,
                                   BSTR* help_file) = 0;

 protected:
  ~ITypeLib() = default;
};

// Loads a type library file in the XML format: TYPE_E_CANTLOADLIBRARY for
// a file that cannot be read or is no XML (a binary library among them),
// other TYPE_E_ codes for a library the format refuses. The path of the
// running executable gives the program's own library.
HRESULT LoadTypeLib(const char16_t* file, ITypeLib** library);
// As LoadTypeLib; nothing is registered whatever the kind.
HRESULT LoadTypeLibEx(const char16_t* file, REGKIND kind, ITypeLib** library);
// Loads the library registered under HKEY_CLASSES_ROOT
// "TypeLib\{guid}\<major>.<minor>\0\win64" (the file's path as default
// value): TYPE_E_LIBNOTREGISTERED when that key or its value is missing.
HRESULT LoadRegTypeLib(const Guid& guid, uint16_t major, uint16_t minor, LCID locale, ITypeLib** library);
// Reads a library from XML text in memory, as LoadTypeLib reads a file.
HRESULT LoadTypeLibFromXml(std::string_view xml, ITypeLib** library);
// The name of one of the program's own interfaces (those of the compiled-in
// libraries: the program's own and the directory objects'): what
// HKEY_CLASSES_ROOT\Interface\{IID} answers for it. False for another IID.
bool OwnInterfaceName(const Guid& iid, std::string* name);
// The type information of one of the program's own interfaces, with one
// reference: TYPE_E_ELEMENTNOTFOUND for another IID.
HRESULT OwnTypeInfo(const Guid& iid, ITypeInfo** info);

// The CLSID of a text: the registry form in braces, else a ProgID
// (CLSIDFromProgID); CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(const char16_t* text, Guid* clsid);
// The ProgID of a class, as task memory the caller frees with
// CoTaskMemFree: the built-in classes', then HKEY_CLASSES_ROOT
// "CLSID\{clsid}\ProgID"; REGDB_E_CLASSNOTREG when none is known.
HRESULT ProgIDFromCLSID(const Guid& clsid, char16_t** prog_id);

// The running-object table of the process: an object registered as the
// active object of a class until its registration is revoked. A strong
// registration holds a reference, a weak one does not.
inline constexpr uint32_t ACTIVEOBJECT_STRONG = 0;
inline constexpr uint32_t ACTIVEOBJECT_WEAK = 1;
HRESULT RegisterActiveObject(IUnknown* object, const Guid& clsid, uint32_t flags, uint32_t* registration);
// E_INVALIDARG for a registration that is not (or no longer) there.
HRESULT RevokeActiveObject(uint32_t registration, void* reserved);
// The class's active object with a new reference, or MK_E_UNAVAILABLE.
HRESULT GetActiveObject(const Guid& clsid, void* reserved, IUnknown** object);

// Unloads class libraries no object uses: nothing, since every class lives
// in the program.
void CoFreeUnusedLibraries();

// The generic Invoke. An object's C++ members are registered per interface
// IID, each under its name (compared without regard to case) and invoke
// kind; ITypeInfo::Invoke of that interface (and of the interfaces based on
// it) then calls them with the object pointer it was given:
//  - args holds the parameters in declared order, the [out,retval] one left
//    out, each converted to its declared type (a VARIANT parameter as it
//    came; a by-reference one as VT_BYREF of its type, pointing at the
//    caller's value or at a copy that is written back); a missing optional
//    parameter has its default value, else VT_ERROR with
//    DISP_E_PARAMNOTFOUND; a member with a variable list gets the
//    remaining arguments as one array of VARIANTs in its last slot;
//  - result receives the [out,retval] value, or the function's own result
//    for a dispinterface method; it is null for a put;
//  - a failure result becomes DISP_E_EXCEPTION with its code (and the
//    thread's error object's texts) in the exception record.
// A property put on a member with only a by-reference put calls that one,
// and a property get on a method calls the method.
using BoundMember = HRESULT (*)(void* instance, VARIANT* args, VARIANT* result);

// One C++ member: name, INVOKEKIND and the function.
struct MemberBinding {
  const char* name;
  INVOKEKIND kind;
  BoundMember call;
};

// Registers (or replaces) the members of the interface iid.
void RegisterInterfaceMembers(const Guid& iid, std::initializer_list<MemberBinding> members);

// Converts source to type to in *out (cleared first; it then owns its text
// or reference) with the coercion the generic Invoke applies to arguments:
// numbers, texts, dates and truth values into one another (a number as
// text in at most 15 significant digits, more only when they are needed to
// give the number back), objects between IDispatch and IUnknown.
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW when it cannot; flags are unused.
HRESULT VariantChangeType(VARIANT* out, const VARIANT* source, uint16_t flags, VARTYPE to);

// IDispatch over type information: the calls an object's own IDispatch
// forwards to its ITypeInfo.
HRESULT DispGetIDsOfNames(ITypeInfo* info, char16_t** names, uint32_t count, DISPID* ids);
HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID member, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep_info, uint32_t* arg_error);

// The IDispatch of an object described by one interface of the program's
// own library (DispatchIid): its type information, its names, and the
// generic Invoke with this base as the instance pointer the registered
// members receive.
class DispatchOwnTypeInfo : public IDispatch {
 public:
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const Guid& iid, char16_t** names, uint32_t count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID member, const Guid& iid, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;
  // The interface of the own library that describes the object.
  virtual const Guid& DispatchIid() const = 0;

 protected:
  ~DispatchOwnTypeInfo() = default;
};

}  // namespace platform
