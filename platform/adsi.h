// Directory objects over LDAP (libldap): ADsGetObject binds to an entry
// named by "LDAP://host[:port]/dn" or to a schema class named by
// "LDAP://host[:port]/schema/<class>" and hands out its IADs, IADsUser or
// IADsClass interface. Other providers are not offered. Connections are
// kept per host, port and bind DN and reused; referrals are never chased,
// every network step and operation has a time-out, and an object's data is
// capped in size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/com_variant.h"

namespace platform {

// The file name LoadTypeLib answers with the directory objects' type
// library (IADs, IADsUser, IADsClass), compiled into the program.
inline constexpr char kAdsTypeLibFile[] = "activeds.tlb";

extern const Guid IID_IADs;
extern const Guid IID_IADsUser;
extern const Guid IID_IADsClass;

// The ADS_PROPERTY_ codes of PutEx.
inline constexpr int32_t ADS_PROPERTY_CLEAR = 1;
inline constexpr int32_t ADS_PROPERTY_UPDATE = 2;
inline constexpr int32_t ADS_PROPERTY_APPEND = 3;
inline constexpr int32_t ADS_PROPERTY_DELETE = 4;

// A directory object: its names, its attributes through a property cache
// (Get/GetEx read it, Put/PutEx change only it, GetInfo/GetInfoEx fill it
// from the server, SetInfo sends the changes as one modify).
class IADs : public DispatchWithoutTypeInfo {
 public:
  // The relative name ("cn=alice").
  virtual HRESULT get_Name(BSTR* name) = 0;
  // The schema class (the entry's structural object class).
  virtual HRESULT get_Class(BSTR* name) = 0;
  // The entry's UUID as 32 hexadecimal digits.
  virtual HRESULT get_GUID(BSTR* guid) = 0;
  virtual HRESULT get_ADsPath(BSTR* path) = 0;
  // The path of the entry above ("LDAP://host:port" above a top entry).
  virtual HRESULT get_Parent(BSTR* path) = 0;
  // The path of the schema class ("LDAP://host:port/schema/<class>").
  virtual HRESULT get_Schema(BSTR* path) = 0;
  // Reads every attribute again; pending changes are dropped.
  virtual HRESULT GetInfo() = 0;
  // Sends the pending changes to the server as one modify.
  virtual HRESULT SetInfo() = 0;
  // One value as VT_BSTR, several as an array of VARIANT;
  // E_ADS_PROPERTY_NOT_FOUND when the attribute has no value.
  virtual HRESULT Get(BSTR name, VARIANT* value) = 0;
  // Replaces the attribute's values in the cache (ADS_PROPERTY_UPDATE).
  virtual HRESULT Put(BSTR name, VARIANT value) = 0;
  // The values as an array of VARIANT, one value too.
  virtual HRESULT GetEx(BSTR name, VARIANT* value) = 0;
  // Changes the cache by one of the ADS_PROPERTY_ codes.
  virtual HRESULT PutEx(int32_t control, BSTR name, VARIANT value) = 0;
  // Reads the attributes named by an array of texts (or one text) again.
  virtual HRESULT GetInfoEx(VARIANT names, int32_t reserved) = 0;

 protected:
  ~IADs() = default;
};

// A user entry: the inetOrgPerson attributes as properties.
class IADsUser : public IADs {
 public:
  virtual HRESULT get_FullName(BSTR* value) = 0;  // cn
  virtual HRESULT put_FullName(BSTR value) = 0;
  virtual HRESULT get_FirstName(BSTR* value) = 0;  // givenName
  virtual HRESULT put_FirstName(BSTR value) = 0;
  virtual HRESULT get_LastName(BSTR* value) = 0;  // sn
  virtual HRESULT put_LastName(BSTR value) = 0;
  virtual HRESULT get_EmailAddress(BSTR* value) = 0;  // mail
  virtual HRESULT put_EmailAddress(BSTR value) = 0;
  virtual HRESULT get_TelephoneNumber(VARIANT* value) = 0;  // telephoneNumber
  virtual HRESULT put_TelephoneNumber(VARIANT value) = 0;
  virtual HRESULT get_Description(BSTR* value) = 0;  // description
  virtual HRESULT put_Description(BSTR value) = 0;

 protected:
  ~IADsUser() = default;
};

// A schema class.
class IADsClass : public IADs {
 public:
  // The IID, in registry form, of the interface the class's objects offer
  // first: IADsUser's for person, organizationalPerson and inetOrgPerson,
  // else IADs'.
  virtual HRESULT get_PrimaryInterface(BSTR* iid) = 0;

 protected:
  ~IADsClass() = default;
};

// The directory settings the engine hands down: the bind DN and password
// (plain; empty DN binds anonymously), the seconds a connect, a bind or an
// operation may take, and the seconds a kept connection may stay idle
// before it is closed.
struct AdsOptions {
  std::string bind_dn;
  std::string bind_password;
  uint32_t timeout_seconds = 30;
  uint32_t idle_seconds = 60;
};
void SetAdsOptions(const AdsOptions& options);

// A parsed "LDAP:" path: the host, the port (389 when none is given) and
// either the DN of an entry or, for a schema path, the class name.
struct AdsPath {
  std::string host;
  uint16_t port = 389;
  std::string dn;
  std::string schema_class;
  bool is_schema = false;
};

// Parses a path: kOk; E_ADS_BAD_PATHNAME for an "LDAP:" path without a
// DN, with a DN that LDAP refuses, a bad host or port, or control bytes;
// E_NOTIMPL for any other provider or moniker.
HRESULT ParseAdsPath(std::u16string_view path, AdsPath* parsed);

// Binds to the object a path names and answers it with interface iid.
// Failures leave the thread's error object with the directory's text.
HRESULT ADsGetObject(const char16_t* path, const Guid& iid, void** object);

// Closes the kept connections idle past their limit (all of them, and the
// thread that watches them, with all set: the teardown); a connection an
// object still uses closes when the object goes. Idle connections also
// close by themselves.
void CloseIdleAdsConnections(bool all);

}  // namespace platform
