// The reader of the XML form of type libraries: parses the text with
// libxml2 (no network, no entities, no document type), checks its size,
// nesting and references, and builds every type's descriptions.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/lettercase.h"
#include "platform/libxml_ptr.h"
#include "platform/typelibrary.h"

namespace platform {
namespace {

// The largest library text read and the deepest element nesting.
constexpr size_t kMaxLibraryBytes = size_t{16} << 20;
// Also limits SAFEARRAY texts inside one another in ParseType, so that neither recursion runs
// deeper than this.
constexpr int kMaxNesting = 64;

// The base type names of the type texts.
struct BaseTypeRow {
  const char* name;
  VARTYPE vt;
};
// Names are compared exactly, letter case included, and ahead of the library's own types, so a
// library type named like one of these cannot be referred to.
const BaseTypeRow kBaseTypes[] = {
    {"short", VT_I2},
    {"long", VT_I4},
    {"int", VT_INT},
    {"hyper", VT_I8},
    {"char", VT_I1},
    {"byte", VT_UI1},
    {"unsigned short", VT_UI2},
    {"unsigned long", VT_UI4},
    {"unsigned int", VT_UINT},
    {"unsigned hyper", VT_UI8},
    {"float", VT_R4},
    {"double", VT_R8},
    {"currency", VT_CY},
    {"DATE", VT_DATE},
    {"BSTR", VT_BSTR},
    {"VARIANT_BOOL", VT_BOOL},
    {"SCODE", VT_ERROR},
    {"HRESULT", VT_HRESULT},
    {"VARIANT", VT_VARIANT},
    {"DECIMAL", VT_DECIMAL},
    {"IDispatch", VT_DISPATCH},
    {"IUnknown", VT_UNKNOWN},
    {"void", VT_VOID},
};

// The parameter flag words.
struct FlagRow {
  const char* word;
  uint16_t flag;
};
const FlagRow kParamFlags[] = {
    {"in", PARAMFLAG_FIN},       {"out", PARAMFLAG_FOUT}, {"lcid", PARAMFLAG_FLCID},
    {"retval", PARAMFLAG_FRETVAL}, {"optional", PARAMFLAG_FOPT},
};

// The invoke kinds of a method's kind= attribute.
struct KindRow {
  const char* word;
  INVOKEKIND kind;
};
const KindRow kInvokeKinds[] = {
    {"func", INVOKE_FUNC},
    {"get", INVOKE_PROPERTYGET},
    {"put", INVOKE_PROPERTYPUT},
    {"putref", INVOKE_PROPERTYPUTREF},
};

// Reading stops at the first fault with its code.
struct LibRefused {
  HRESULT code;
};

// Throwing spares the nested readers from passing codes up. ReadTypeLibXml catches LibRefused and
// turns it back into an HRESULT, so LibBuilder must run inside its try block.
[[noreturn]] void RefuseLib(unsigned code) { throw LibRefused{Hr(code)}; }

// libxml2 keeps a prefix apart from the node's name, so an element matches whatever namespace it
// is in.
bool IsLibElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// An attribute's text; missing gives fallback, or refuses when required.
std::string LibAttribute(const xmlNode* node, const char* name, const char* fallback = nullptr) {
  // xmlGetProp returns an allocated copy, which the owner frees on return and on a throw alike. An
  // attribute that is present but empty gives an empty string, not the fallback.
  xml::XmlTextOwner text(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
  if (!text) {
    if (!fallback) RefuseLib(TYPE_E_INVDATAREAD);
    return fallback;
  }
  return reinterpret_cast<const char*>(text.get());
}

// Only the exact text "true" sets a flag; "1" or "True" count as false and are not refused.
bool LibFlagAttribute(const xmlNode* node, const char* name) { return LibAttribute(node, name, "false") == "true"; }

Guid LibGuidAttribute(const xmlNode* node, const char* name, bool required) {
  const std::string text = LibAttribute(node, name, required ? nullptr : "");
  Guid guid;
  // An optional guid that is absent or empty gives a default Guid; one that has text must still
  // parse.
  if (text.empty() && !required) return guid;
  const std::u16string wide(text.begin(), text.end());
  if (IidFromString(wide, &guid) != kOk) RefuseLib(TYPE_E_INVDATAREAD);
  return guid;
}

// A whole decimal or 0x hexadecimal 32-bit number.
int32_t LibNumberAttribute(const xmlNode* node, const char* name) {
  const std::string text = LibAttribute(node, name);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so an older value would look
  // like a failure.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  // The range joins signed and unsigned 32-bit numbers, so -4 and 0xFFFFFFFC are both accepted and
  // both give -4.
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > UINT32_MAX) {
    RefuseLib(TYPE_E_INVDATAREAD);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Refuses elements nested deeper than kMaxNesting.
void CheckLibNesting(const xmlNode* node, int depth) {
  // The root counts as depth 1 and text nodes count like elements, so a node at depth 65 is
  // refused. Throwing before going further down bounds this recursion as well.
  if (depth > kMaxNesting) RefuseLib(TYPE_E_INVDATAREAD);
  for (const xmlNode* child = node->children; child; child = child->next) CheckLibNesting(child, depth + 1);
}

// Builds one library from its document.
class LibBuilder {
 public:
  explicit LibBuilder(TypeLibrary* library) : library_(library) {}

  // Works in three passes: names, contents, cycles. ReadType resolves references through index_
  // and nodes_, and CheckCycles needs the links of all types in place, so the order cannot change.
  // On a refusal the library stays half filled, for the caller to release.
  void Build(const xmlNode* root) {
    if (!IsLibElement(root, "typelib")) RefuseLib(TYPE_E_INVDATAREAD);
    library_->name() = LibAttribute(root, "name");
    library_->doc() = LibAttribute(root, "doc", "");
    TLIBATTR& attributes = library_->attributes();
    attributes.guid = LibGuidAttribute(root, "guid", true);
    attributes.syskind = SYS_WIN64;
    ReadVersion(LibAttribute(root, "version", "1.0"), &attributes.wMajorVerNum, &attributes.wMinorVerNum);
    // The names first, so that types may refer to later ones.
    for (const xmlNode* node = root->children; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      const std::string name = LibAttribute(node, "name");
      // type_count() before AddType is the index the new type will get, which keeps index_, nodes_
      // and the library's types in step. Names are compared folded, so two that fold to the same
      // text conflict.
      if (!index_.emplace(lettercase::FoldedUtf8Name(name), library_->type_count()).second) {
        RefuseLib(TYPE_E_NAMECONFLICT);
      }
      TypeData& type = library_->AddType();
      type.name = name;
      nodes_.push_back(node);
    }
    for (size_t i = 0; i < nodes_.size(); ++i) ReadType(nodes_[i], library_->type(i));
    for (size_t i = 0; i < nodes_.size(); ++i) CheckCycles(i);
  }

 private:
  static void ReadVersion(const std::string& text, uint16_t* major, uint16_t* minor) {
    char* end = nullptr;
    // The dot and the minor number are required: "2.10" gives major 2 and minor 10, while "2" is
    // refused. Values above 65535 do not fit the 16-bit fields.
    const unsigned long high = std::strtoul(text.c_str(), &end, 10);
    if (*end != '.') RefuseLib(TYPE_E_INVDATAREAD);
    const char* rest = end + 1;
    const unsigned long low = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '\0' || high > 0xFFFF || low > 0xFFFF) RefuseLib(TYPE_E_INVDATAREAD);
    *major = static_cast<uint16_t>(high);
    *minor = static_cast<uint16_t>(low);
  }

  // The index of a type named in the library, or refuses.
  HREFTYPE Reference(const std::string& name) const {
    const auto found = index_.find(lettercase::FoldedUtf8Name(name));
    if (found == index_.end()) RefuseLib(TYPE_E_UNDEFINEDTYPE);
    return static_cast<HREFTYPE>(found->second);
  }

  void ReadType(const xmlNode* node, TypeData& type) {
    TYPEATTR& attr = type.attr;
    attr.memidConstructor = MEMBERID_NIL;
    attr.memidDestructor = MEMBERID_NIL;
    attr.cbAlignment = 8;
    attr.wMajorVerNum = library_->attributes().wMajorVerNum;
    attr.wMinorVerNum = library_->attributes().wMinorVerNum;
    type.doc = LibAttribute(node, "doc", "");
    if (LibFlagAttribute(node, "restricted")) attr.wTypeFlags |= TYPEFLAG_FRESTRICTED;
    if (LibFlagAttribute(node, "hidden")) attr.wTypeFlags |= TYPEFLAG_FHIDDEN;
    if (IsLibElement(node, "enum")) {
      attr.typekind = TKIND_ENUM;
      attr.guid = LibGuidAttribute(node, "guid", false);
      ReadConstants(node, type);
    } else if (IsLibElement(node, "alias")) {
      attr.typekind = TKIND_ALIAS;
      attr.guid = LibGuidAttribute(node, "guid", false);
      attr.tdescAlias = ParseType(LibAttribute(node, "type"), 0);
    } else if (IsLibElement(node, "interface") || IsLibElement(node, "dispinterface")) {
      const bool dispatch = IsLibElement(node, "dispinterface");
      attr.typekind = dispatch ? TKIND_DISPATCH : TKIND_INTERFACE;
      attr.guid = LibGuidAttribute(node, "iid", true);
      if (dispatch) attr.wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
      if (LibFlagAttribute(node, "dual")) attr.wTypeFlags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
      const std::string base = LibAttribute(node, "base", "IDispatch");
      // IDispatch and IUnknown are not types of the library, so as a base they leave impl_refs
      // empty. A missing base attribute counts as IDispatch.
      if (base != "IDispatch" && base != "IUnknown") {
        const HREFTYPE reference = Reference(base);
        // The XML element is asked, not attr.typekind, because a base that stands later in the
        // text has not been read yet.
        const xmlNode* base_node = nodes_[reference];
        if (!IsLibElement(base_node, "interface") && !IsLibElement(base_node, "dispinterface")) {
          RefuseLib(TYPE_E_UNDEFINEDTYPE);
        }
        type.impl_refs.push_back(reference);
        type.impl_flags.push_back(0);
      }
      ReadMembers(node, type, dispatch);
    } else if (IsLibElement(node, "coclass")) {
      attr.typekind = TKIND_COCLASS;
      attr.guid = LibGuidAttribute(node, "clsid", true);
      attr.wTypeFlags |= TYPEFLAG_FCANCREATE;
      type.prog_id = LibAttribute(node, "progid", "");
      ReadImplemented(node, type);
    } else {
      RefuseLib(TYPE_E_INVDATAREAD);
    }
    // The counts below are 16-bit fields, and a larger number would be cut off silently.
    if (type.funcs.size() > 0xFFFF || type.vars.size() > 0xFFFF) RefuseLib(TYPE_E_SIZETOOBIG);
    attr.cFuncs = static_cast<uint16_t>(type.funcs.size());
    attr.cVars = static_cast<uint16_t>(type.vars.size());
    attr.cImplTypes = static_cast<uint16_t>(type.impl_refs.size());
    attr.cbSizeVft = static_cast<uint16_t>(attr.typekind == TKIND_INTERFACE ? (7 + attr.cFuncs) * 8 : 7 * 8);
  }

  void ReadConstants(const xmlNode* node, TypeData& type) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (!IsLibElement(child, "const")) RefuseLib(TYPE_E_INVDATAREAD);
      VARDESC& var = type.vars.emplace_back();
      // var is already in the list, so size() - 1 is its own index: the first constant gets
      // 0x40000000, the second 0x40000001.
      var.memid = static_cast<MEMBERID>(0x40000000 + type.vars.size() - 1);
      var.varkind = VAR_CONST;
      // lpvarValue is a bare pointer kept after this function returns, so the value comes from the
      // library and not from a local.
      VARIANT* value = library_->NewValue();
      VariantInit(value);
      value->vt = VT_I4;
      value->lVal = LibNumberAttribute(child, "value");
      var.lpvarValue = value;
      var.elemdescVar.tdesc.vt = VT_I4;
      if (LibFlagAttribute(child, "restricted")) var.wVarFlags |= VARFLAG_FRESTRICTED;
      type.var_names.push_back(LibAttribute(child, "name"));
    }
  }

  void ReadImplemented(const xmlNode* node, TypeData& type) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (!IsLibElement(child, "implements")) RefuseLib(TYPE_E_INVDATAREAD);
      const HREFTYPE reference = Reference(LibAttribute(child, "interface"));
      // As with a base, the element is asked because the interface may stand after the coclass and
      // still be unread.
      const xmlNode* target = nodes_[reference];
      if (!IsLibElement(target, "interface") && !IsLibElement(target, "dispinterface")) RefuseLib(TYPE_E_UNDEFINEDTYPE);
      int32_t flags = 0;
      if (LibFlagAttribute(child, "default")) flags |= IMPLTYPEFLAG_FDEFAULT;
      if (LibFlagAttribute(child, "source")) flags |= IMPLTYPEFLAG_FSOURCE;
      if (LibFlagAttribute(child, "restricted")) flags |= IMPLTYPEFLAG_FRESTRICTED;
      // impl_refs and impl_flags run parallel; one index serves both, so they are filled together.
      type.impl_refs.push_back(reference);
      type.impl_flags.push_back(flags);
    }
  }

  void ReadMembers(const xmlNode* node, TypeData& type, bool dispatch) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (IsLibElement(child, "method")) {
        ReadMethod(child, type, dispatch);
      } else if (IsLibElement(child, "property")) {
        VARDESC& var = type.vars.emplace_back();
        var.memid = LibNumberAttribute(child, "dispid");
        // VAR_DISPATCH makes the variable callable: BindMembers puts such variables into its id
        // table and leaves constants out. It finds their get and put by the name in var_names,
        // which must stay parallel to vars.
        var.varkind = VAR_DISPATCH;
        var.elemdescVar.tdesc = ParseType(LibAttribute(child, "type"), 0);
        if (LibFlagAttribute(child, "readonly")) var.wVarFlags |= VARFLAG_FREADONLY;
        if (LibFlagAttribute(child, "restricted")) var.wVarFlags |= VARFLAG_FRESTRICTED;
        type.var_names.push_back(LibAttribute(child, "name"));
      } else {
        RefuseLib(TYPE_E_INVDATAREAD);
      }
    }
  }

  void ReadMethod(const xmlNode* node, TypeData& type, bool dispatch) {
    FUNCDESC& func = type.funcs.emplace_back();
    // Holds the method's name first, then the parameter names in declared order; BindMembers looks
    // the call up by the first entry.
    std::vector<std::string>& names = type.func_names.emplace_back();
    names.push_back(LibAttribute(node, "name"));
    func.memid = LibNumberAttribute(node, "dispid");
    func.funckind = dispatch ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    func.callconv = CC_STDCALL;
    func.invkind = INVOKE_FUNC;
    const std::string kind = LibAttribute(node, "kind", "func");
    bool known = false;
    for (const KindRow& row : kInvokeKinds) {
      if (kind == row.word) {
        func.invkind = row.kind;
        known = true;
      }
    }
    if (!known) RefuseLib(TYPE_E_INVDATAREAD);
    if (LibFlagAttribute(node, "restricted")) func.wFuncFlags |= FUNCFLAG_FRESTRICTED;
    if (LibFlagAttribute(node, "hidden")) func.wFuncFlags |= FUNCFLAG_FHIDDEN;
    // The default differs by kind of interface: HRESULT is the status of a call, and CallMember
    // offers no result slot for it or for void unless a parameter is marked retval.
    func.elemdescFunc.tdesc = ParseType(LibAttribute(node, "returns", dispatch ? "void" : "HRESULT"), 0);
    // Collected first, because NewParams needs the count and the blank text or comments between
    // elements must not be counted.
    std::vector<const xmlNode*> params;
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (!IsLibElement(child, "param")) RefuseLib(TYPE_E_INVDATAREAD);
      params.push_back(child);
    }
    // cParams is a signed 16-bit field, and 0x7FFF is the largest value it holds.
    if (params.size() > 0x7FFF) RefuseLib(TYPE_E_SIZETOOBIG);
    func.cParams = static_cast<int16_t>(params.size());
    func.lprgelemdescParam = library_->NewParams(params.size());
    int16_t optional = 0;
    for (size_t i = 0; i < params.size(); ++i) {
      ELEMDESC& param = func.lprgelemdescParam[i];
      names.push_back(LibAttribute(params[i], "name"));
      param.tdesc = ParseType(LibAttribute(params[i], "type"), 0);
      param.paramdesc.wParamFlags = ParamFlags(LibAttribute(params[i], "flags", "in"));
      // Presence is asked separately, since an empty default attribute is a real default, the
      // empty text, and differs from having none.
      if (xmlHasProp(params[i], reinterpret_cast<const xmlChar*>("default"))) {
        PARAMDESCEX* value = library_->NewDefault();
        value->cBytes = sizeof(PARAMDESCEX);
        // The default is kept as text whatever the parameter's type; CallMember converts it when a
        // call leaves the argument out, so a text that does not fit the type shows only then.
        value->varDefaultValue.vt = VT_BSTR;
        value->varDefaultValue.bstrVal = BstrFromUtf8(LibAttribute(params[i], "default"));
        param.paramdesc.pparamdescex = value;
        param.paramdesc.wParamFlags |= PARAMFLAG_FHASDEFAULT | PARAMFLAG_FOPT;
      }
      if (param.paramdesc.wParamFlags & PARAMFLAG_FOPT) ++optional;
    }
    // Here -1 takes the place of the count, and CallMember reads it as the mark of a variable
    // argument list.
    func.cParamsOpt = LibFlagAttribute(node, "vararg") ? -1 : optional;
  }

  static uint16_t ParamFlags(const std::string& text) {
    uint16_t flags = 0;
    size_t start = 0;
    // The bound includes text.size() so that the empty word after a trailing comma is seen and
    // refused, like an empty text. "in,out" gives words at 0 and 3 and ends with start at 7; "in,
    // out" is refused, as blanks are not trimmed.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(start, end - start);
      bool known = false;
      for (const FlagRow& row : kParamFlags) {
        if (word == row.word) {
          flags |= row.flag;
          known = true;
        }
      }
      if (!known) RefuseLib(TYPE_E_INVDATAREAD);
      start = end + 1;
    }
    return flags;
  }

  // A type text: a base or library type name, SAFEARRAY(type), then one
  // "*" per pointer level ("IDispatch*" and "IUnknown*" are the interface
  // pointers themselves).
  TYPEDESC ParseType(std::string text, int depth) {
    if (depth > kMaxNesting) RefuseLib(TYPE_E_INVDATAREAD);
    size_t pointers = 0;
    // Stars and blanks come off the end together, so "long *" and "long**" both work, while the
    // blank inside "unsigned long" stays.
    while (!text.empty() && (text.back() == '*' || text.back() == ' ')) {
      if (text.back() == '*') ++pointers;
      text.pop_back();
    }
    TYPEDESC type{};
    if (text.rfind("SAFEARRAY(", 0) == 0 && text.back() == ')') {
      type.vt = VT_SAFEARRAY;
      // The prefix has 10 characters and the closing bracket makes 11: "SAFEARRAY(BSTR)" has 15,
      // which leaves the 4 of "BSTR". The inner text may carry stars and arrays of its own.
      type.lptdesc = Store(ParseType(text.substr(10, text.size() - 11), depth + 1));
    } else {
      type.vt = VT_USERDEFINED;
      for (const BaseTypeRow& row : kBaseTypes) {
        if (text == row.name) type.vt = row.vt;
      }
      if (type.vt == VT_USERDEFINED) type.hreftype = Reference(text);
      // These two types are pointers already, so one star belongs to the name: "IDispatch**"
      // becomes a single VT_PTR to VT_DISPATCH.
      if ((type.vt == VT_DISPATCH || type.vt == VT_UNKNOWN) && pointers > 0) --pointers;
    }
    // Wraps from the inside out: each turn stores the type so far and points a new VT_PTR at it,
    // so "long**" ends as VT_PTR to VT_PTR to VT_I4.
    for (; pointers > 0; --pointers) {
      TYPEDESC pointer{};
      pointer.vt = VT_PTR;
      pointer.lptdesc = Store(type);
      type = pointer;
    }
    return type;
  }

  // lptdesc is a bare pointer, so inner descriptions need storage from the library; a local of
  // ParseType would be gone on return.
  TYPEDESC* Store(const TYPEDESC& type) {
    TYPEDESC* stored = library_->NewTypeDesc();
    *stored = type;
    return stored;
  }

  // The type a description leads to through pointers and arrays, when it
  // names a library type: its index, else -1.
  static int64_t Named(const TYPEDESC& type) {
    const TYPEDESC* at = &type;
    while (at->vt == VT_PTR || at->vt == VT_SAFEARRAY) at = at->lptdesc;
    return at->vt == VT_USERDEFINED ? static_cast<int64_t>(at->hreftype) : -1;
  }

  // Follows the alias and base chains from type start: meeting start again
  // is a cycle. Each chain has one next link, so a walk longer than the
  // library ends in a cycle that may not pass through start; it is
  // refused from its own members.
  void CheckCycles(size_t start) {
    size_t at = start;
    for (size_t steps = 0; steps <= library_->type_count(); ++steps) {
      TypeData& type = library_->type(at);
      int64_t next = -1;
      if (type.attr.typekind == TKIND_ALIAS) {
        next = Named(type.attr.tdescAlias);
        // An alias of anything but another alias ends the chain. If A is an alias of B* and B one
        // of A, the walk from A goes to B and then meets A again, which is refused.
        if (next >= 0 && library_->type(next).attr.typekind != TKIND_ALIAS) next = -1;
      } else if (type.attr.typekind == TKIND_INTERFACE || type.attr.typekind == TKIND_DISPATCH) {
        // ReadType stores at most one base for an interface, so the first reference is the whole
        // link.
        if (!type.impl_refs.empty()) next = type.impl_refs[0];
      }
      if (next < 0) return;
      if (static_cast<size_t>(next) == start) RefuseLib(TYPE_E_CIRCULARTYPE);
      at = static_cast<size_t>(next);
    }
  }

  TypeLibrary* library_;
  // Maps a folded type name to its index, which is the same in the library and in nodes_.
  std::map<std::string, size_t> index_;
  std::vector<const xmlNode*> nodes_;
};

}  // namespace

// Checks the raw text, parses it, then builds. On success the caller receives the reference made
// by Create and has to release it; on a refusal *library is null.
HRESULT ReadTypeLibXml(std::string_view xml, TypeLibrary** library) {
  *library = nullptr;
  // Coming first, this also keeps the later cast of the size to int exact.
  if (xml.size() > kMaxLibraryBytes) return Hr(TYPE_E_SIZETOOBIG);
  const size_t first = xml.find_first_not_of(" \t\r\n");
  // Text that does not start with markup is not taken for a library at all and gets a code of its
  // own, apart from the one for faulty data.
  if (first == std::string_view::npos || xml[first] != '<') return Hr(TYPE_E_CANTLOADLIBRARY);
  // Without a document type there are no entity declarations, so nothing
  // can expand; libxml2's own limits for large texts then only stand in
  // the way of libraries up to kMaxLibraryBytes.
  if (xml.find("<!DOCTYPE") != std::string_view::npos) return Hr(TYPE_E_INVDATAREAD);
  xml::ParserOwner parser(xmlNewParserCtxt());
  if (!parser) return Hr(E_OUTOFMEMORY);
  const int options =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_HUGE;
  xml::XmlDocOwner doc(
      xmlCtxtReadMemory(parser.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options));
  // The search above compares raw bytes, which a text in another encoding need not match; the
  // parsed document shows a document type however it was written.
  if (!doc || doc->intSubset || doc->extSubset) return Hr(TYPE_E_INVDATAREAD);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return Hr(TYPE_E_INVDATAREAD);
  TypeLibrary* built = TypeLibrary::Create();
  try {
    // Runs before the builder. XML_PARSE_HUGE relaxes libxml2's own depth limit, so this check is
    // the one that sets the bound.
    CheckLibNesting(root, 1);
    LibBuilder(built).Build(root);
  } catch (const LibRefused& refused) {
    // Gives up the reference from Create, and with it what the builder had added before the
    // refusal.
    built->Release();
    return refused.code;
  }
  *library = built;
  return kOk;
}

}  // namespace platform
