// GComClass: the cached description of a COM class, found by its ProgID:
// its CLSID, its dispatch members by name, its flags, and the factory of its
// automation objects. Long-lived and shared by all threads, it guards every
// change and lookup with a re-entrant mutex of its own and checks a hash
// and a backup of its header before each use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/com/comentity.h"
#include "common/com/commethod.h"
#include "common/db/dbsanity.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/typeinfo.h"

class GComObjInstance;
class GComTypeLib;
class GTraceScope;
class ZenItem;

class GComClass : public GComEntity {
 public:
  // The MSXML flag is set when the name starts with "Msxml" or "IXML".
  explicit GComClass(const GStr& name);
  ~GComClass() override;

  // Finds the class identifier of the ProgID the class is named by, or takes
  // the name as one when it is a CLSID in braces; S009 ("name",
  // "resultcode", "description") when no class answers to it.
  void ResolveClsid();

  const platform::Guid& GetClsid() const { return header_.clsid; }
  const GStr& GetProgID() const { return header_.prog_id; }

  // A new instance in the class context, asked for IDispatch: S011 when it
  // cannot be created, S010 when it offers no IDispatch (both with "name",
  // "resultcode" and "description"). The first instance loads the members.
  refptr<GComObjInstance> CreateInstance(uint32_t class_context);
  // The running object of the class (the running-object table), attached
  // as CreateInstance attaches a new one; null when none runs.
  refptr<GComObjInstance> FindInstance();

  // Marks the members as loaded, once. Without exactly one type information
  // the table stays empty and every member is found by name through the
  // object (PrepDispatch).
  void InitMethods(platform::IDispatch* object);
  // Adds the members of one interface, described by its type information
  // and attributes, and of the interfaces it inherits (a restricted one
  // contributes nothing, nor do its bases). The first load names the entry
  // by the interface's IID in braces and takes the interface's registered
  // name (HKCR "Interface\{IID}"), which with a library name also files the
  // class as "<library>::<interface>"; the containing type library becomes
  // the class's library.
  void InitMethodsFromTypeInfo(platform::ITypeInfo* info, const platform::TYPEATTR* attributes,
                               const char* library_name);
  // Fills a parameter record from a type description in the context of
  // info: the pointer levels (one more for a safe array), the base type
  // (VT_ARRAY added for a safe array, 9 for an interface, 32 for an
  // enumeration, aliases followed) and the class of an interface type.
  void ResolveParamType(platform::ITypeInfo* context, const platform::TYPEDESC& type, GComParam* param);

  // The value of a constant of the class's type library, or null.
  refptr<ZenItem> FindConstant(const GStr& name) const;
  GComTypeLib* GetTypeLib() const;

  // Enters a member under its lower-cased name (after those of that name);
  // a member with the id 0 becomes the default member.
  void AddMethod(const refptr<GComMethod>& method);

  // The member of that name whose kind shares a bit with kind_mask (0: any)
  // and that takes argc arguments (-1: any number): the first in table
  // order. With no member of that name at all, the object is asked by name
  // (PrepDispatch); with members of the name but none that fits, null.
  refptr<GComMethod> FindMethod(platform::IDispatch* object, const GStr& name, int kind_mask, int argc);
  // The member the object names through GetIDsOfNames (kind 7, any number
  // of arguments), not entered in the table; null for an unknown name, S017
  // for any other failure.
  refptr<GComMethod> PrepDispatch(platform::IDispatch* object, const GStr& name);

  // The member names as lists of texts: the methods (the members that are
  // not plain property gets or puts), and the properties (every get and put
  // member). Detailed, each method is a declaration with its result and
  // parameter types, and each property its type.
  void ListMethods(ZenItem& result, bool detailed) const;
  void ListProperties(ZenItem& result, bool detailed) const;

  // The name of the class's dispatch interface (the "objid" of COM errors).
  GStr GetInterfaceName() const;
  void SetInterfaceName(const GStr& name);

  // Calls into objects of an MSXML class hold the COM call lock.
  bool IsMSXML() const { return msxml_.load(std::memory_order_acquire); }
  // Gives the class the MSXML flag, with its checksum, in one hold of the
  // class mutex, so that no check ever sees the one without the other.
  void SetMSXML();

  // "%3d%c%s (%s) (idle for %s)\n": the references others hold, "*" for an
  // MSXML class, the name, the name of its dispatch interface and
  // the time since the last instance was made. Verifies the whole member
  // table first.
  GStr Summary(int64_t now) const override;
  // Drops the member table, the default member and the type library
  // (engine teardown), which breaks the cycles between classes, members and
  // libraries.
  void Clear() override;

  // Recomputes the header hash, the member hash and the backup.
  void UpdateChecksum();
  // Verifies the header against its hash and backup and the member hash;
  // a mismatch marks the engine as failed and throws W012 with the dumps.
  void CheckSanity() const;
  // The member hash by a walk over the whole table: the hash of the ProgID,
  // the CLSID and the interface name, combined with each member's
  // name-and-parameters hash.
  uint16_t HeaderHash() const;

 private:
  friend class GComClassTestPeer;

  // Every member in table order, each after its integrity check, taken
  // under the class mutex.
  std::vector<refptr<GComMethod>> CheckedMembers() const;
  // Asks the object for IDispatch (S010 without it), wraps it and loads the
  // members on first use.
  refptr<GComObjInstance> Attach(GTraceScope& scope, platform::IUnknown* object);
  // Adds one member of a function description; the names are those of the
  // function's member id.
  void AddFunction(platform::ITypeInfo* info, const platform::FUNCDESC& function);
  // Adds the get (and, unless read-only, the put) member of a dispatch
  // property.
  void AddProperty(platform::ITypeInfo* info, const platform::VARDESC& variable);

  // The fields the hashes and the backup cover, laid out without padding.
  // The last use and the reference count change without the mutex and stay
  // outside.
  struct Header {
    GStr prog_id;
    GStr interface_name;
    platform::Guid clsid;
    GComMethod* default_member = nullptr;
    uint32_t member_count = 0;
    uint8_t methods_loaded = 0;
    uint8_t msxml = 0;
    uint16_t reserved = 0;
  };

  // The member table's hash: h = h * 31 + byte, the bytes taken as signed.
  struct MemberNameHash {
    size_t operator()(const std::string& name) const;
  };

  // The part of the member hash that does not come from the members: the
  // contents of the ProgID, the CLSID and the interface name.
  uint16_t IdentityHash() const;
  // The members' part of the member hash, by a walk over the table.
  uint16_t MembersHash() const;

  mutable GTimedMutex mutex_;
  Header header_;
  std::unordered_map<std::string, std::vector<refptr<GComMethod>>, MemberNameHash> members_;
  // The member names in the order they were first entered: the order of
  // the walks and the listings.
  std::vector<std::string> member_order_;
  refptr<GComMethod> default_member_;
  // The library the class's interface belongs to (the source of its
  // constants), or null.
  refptr<GComTypeLib> type_library_;
  // Whether type_library_ is set, read without the mutex by the constant
  // lookup of every property read.
  std::atomic<bool> has_type_library_{false};
  // The members' part of the member hash, kept up to date as members are
  // added, so that the check of each use costs no walk over the table; the
  // walk is for loads, changes and the sysinfo page.
  uint16_t members_hash_ = 0;
  GSanityCopy sanity_{sizeof(Header)};
  // The MSXML flag of the header, published once the checksum covers it,
  // so that each call reads it without the mutex.
  std::atomic<bool> msxml_{false};
  // Engine time of the last instance made (the class's making at first).
  std::atomic<int64_t> last_use_;
};
