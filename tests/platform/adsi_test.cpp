// Directory objects against the private OpenLDAP server of
// tests/fixtures/slapd (its port in FENNOR_LDAP_PORT): reading entries and
// schema classes, changing entries (checked with ldapsearch, an independent
// client), refused binds and writes, the path parser, peers that misbehave
// and the size cap.
#include "platform/adsi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/command_output.h"
#include "tests/error_info_text.h"
#include "tests/fixture_process.h"
#include "tests/ldap_server.h"
#include "tests/temp_dir.h"

namespace {

using platform::ComPtr;
using platform::HRESULT;
using platform::IADs;
using platform::IADsClass;
using platform::IADsUser;

using testing_support::LastErrorText;
using testing_support::LdapPort;
using testing_support::LdapServerValues;
// The same root DN serves both sides of the tests: BindAsAdmin gives it to the objects under test,
// while ChangeAsAdmin and RemoveAsAdmin pass it to the command-line tools.
constexpr const char* kAdminDn = testing_support::kLdapAdminDn;
constexpr const char* kAdminPassword = testing_support::kLdapAdminPassword;

// Widens byte by byte with no UTF-8 decoding, so it is right only for ASCII text such as the
// paths, DNs and interface ids used here.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string EntryPath(const std::string& dn) { return Wide("LDAP://127.0.0.1:" + LdapPort() + "/" + dn); }

// Takes ownership of the string: it is freed here, so the caller's pointer must not be read or
// passed again until another getter has overwritten it.
std::string Text(platform::BSTR text) {
  std::string utf8 = platform::Utf8FromBstr(text);
  platform::SysFreeString(text);
  return utf8;
}

// The texts of a VT_BSTR value or of an array of VARIANT texts; clears it.
std::vector<std::string> Texts(platform::VARIANT* value) {
  // A value of any other type adds nothing, so it comes back as an empty list just like an empty
  // array.
  std::vector<std::string> texts;
  if (value->vt == platform::VT_BSTR) {
    texts.push_back(platform::Utf8FromBstr(value->bstrVal));
  } else if (value->vt == (platform::VT_ARRAY | platform::VT_VARIANT)) {
    void* data = nullptr;
    // This access is paired with the unaccess after the loop, which has to come before
    // VariantClear releases the array that data points into.
    platform::SafeArrayAccessData(value->parray, &data);
    // Only the first bound is read, so the array is taken to have one dimension, as ArrayOf builds
    // it.
    for (uint32_t index = 0; index < value->parray->rgsabound[0].cElements; ++index) {
      texts.push_back(platform::Utf8FromBstr(static_cast<platform::VARIANT*>(data)[index].bstrVal));
    }
    platform::SafeArrayUnaccessData(value->parray);
  }
  platform::VariantClear(value);
  return texts;
}

// Runs ldapmodify as the root DN with the LDIF text.
void ChangeAsAdmin(const std::string& ldif) {
  // ldapmodify reads the change from a file in this folder, so the folder must live until the
  // command has ended.
  testing_support::TempDir folder;
  const std::string file = folder.path() + "/change.ldif";
  testing_support::WriteFile(file, ldif);
  // A fatal failure in this void helper returns from the helper alone; the calling test goes on.
  // The message is cut to 200 characters because the size-cap test passes LDIF texts of up to
  // about 64 MB.
  ASSERT_TRUE(testing_support::ProgramSucceeds({"ldapmodify", "-x", "-H", "ldap://127.0.0.1:" + LdapPort(), "-D", kAdminDn,
                                                "-w", kAdminPassword, "-f", file}))
      << ldif.substr(0, 200);
}

// Removes an entry (a referral object too) left by an earlier run, if any.
void RemoveAsAdmin(const std::string& dn) {
  // The result is ignored on purpose, since deleting an entry that is not there fails and that is
  // the usual case. With -M the server treats a referral object as a plain entry, so the object
  // itself is deleted instead of the request being referred elsewhere.
  testing_support::ProgramSucceeds(
      {"ldapdelete", "-M", "-x", "-H", "ldap://127.0.0.1:" + LdapPort(), "-D", kAdminDn, "-w", kAdminPassword, dn});
}

// Each test starts anonymous with the default time-out and no kept
// connection.
class AdsiTest : public ::testing::Test {
 protected:
  // Options and kept connections belong to the process, not to an object, so both are reset before
  // each test. A skip here also keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    if (LdapPort().empty()) GTEST_SKIP() << "no directory server (FENNOR_LDAP_PORT)";
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }
  // Undoes what a test set, such as the root DN's bind or a short time-out, and closes its idle
  // connections, so that tests outside this fixture also start from the defaults.
  void TearDown() override {
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }

  // Affects objects opened afterwards, so tests call it before Open. The 30 is the time-out in
  // seconds, the same as the default; TearDown returns to the anonymous bind.
  static void BindAsAdmin() { platform::SetAdsOptions(platform::AdsOptions{kAdminDn, kAdminPassword, 30}); }

  // A failed open is recorded without ending the test and gives a null pointer, so callers check
  // the result before they use it.
  static ComPtr<IADs> Open(const std::string& dn) {
    ComPtr<IADs> object;
    const HRESULT result = platform::ADsGetObject(EntryPath(dn).c_str(), platform::IID_IADs, object.OutVoid());
    EXPECT_EQ(result, platform::kOk) << dn << ": " << LastErrorText();
    return object;
  }

  // Reads through the object's property cache, so it also shows a Put that has not been sent;
  // LdapServerValues is the way to see what the server holds.
  static std::vector<std::string> Get(IADs* object, const std::string& name) {
    platform::Bstr attribute(name);
    platform::VARIANT value;
    platform::VariantInit(&value);
    EXPECT_EQ(object->Get(attribute.get(), &value), platform::kOk) << name;
    return Texts(&value);
  }

  // An array of VARIANT texts; the caller clears it.
  static platform::VARIANT ArrayOf(const std::vector<std::string>& texts) {
    platform::VARIANT values;
    platform::VariantInit(&values);
    values.vt = platform::VT_ARRAY | platform::VT_VARIANT;
    // An empty list gives an array of no elements, which the ADS_PROPERTY_CLEAR row of the PutEx
    // test passes.
    values.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, static_cast<uint32_t>(texts.size()));
    void* data = nullptr;
    platform::SafeArrayAccessData(values.parray, &data);
    for (size_t index = 0; index < texts.size(); ++index) {
      auto* element = static_cast<platform::VARIANT*>(data) + index;
      element->vt = platform::VT_BSTR;
      // Each string now belongs to the array, and the caller's VariantClear frees it together with
      // the elements.
      element->bstrVal = platform::BstrFromUtf8(texts[index]);
    }
    platform::SafeArrayUnaccessData(values.parray);
    return values;
  }

  // The value only borrows the string of text: text must outlive it, and the value must not be
  // passed to VariantClear, or the string would be freed a second time by its Bstr.
  static platform::VARIANT TextValue(const platform::Bstr& text) {
    platform::VARIANT value;
    platform::VariantInit(&value);
    value.vt = platform::VT_BSTR;
    value.bstrVal = text.get();
    return value;
  }
};

// Compares one entry seen through the object with fixed texts and, for the GUID and the telephone
// numbers, with what ldapsearch reports for the same DN.
TEST_F(AdsiTest, ReadsAUserEntryByNameClassAndAttributes) {
  const std::string dn = "cn=alice,ou=people,dc=example,dc=test";
  ComPtr<IADs> alice = Open(dn);
  ASSERT_TRUE(alice);
  platform::BSTR text = nullptr;
  ASSERT_EQ(alice->get_Name(&text), platform::kOk);
  EXPECT_EQ(Text(text), "cn=alice");
  ASSERT_EQ(alice->get_Class(&text), platform::kOk);
  EXPECT_EQ(Text(text), "inetOrgPerson");
  const std::string server = "LDAP://127.0.0.1:" + LdapPort();
  ASSERT_EQ(alice->get_ADsPath(&text), platform::kOk);
  EXPECT_EQ(Text(text), server + "/" + dn);
  ASSERT_EQ(alice->get_Parent(&text), platform::kOk);
  EXPECT_EQ(Text(text), server + "/ou=people,dc=example,dc=test");
  ASSERT_EQ(alice->get_Schema(&text), platform::kOk);
  EXPECT_EQ(Text(text), server + "/schema/inetOrgPerson");

  // The server writes entryUUID with hyphens and get_GUID gives the same digits without them, so
  // they are erased before comparing. If the server returns no value, at(0) throws and the test
  // fails instead of reading past the end.
  std::string uuid = LdapServerValues(dn, "entryUUID").at(0);
  std::erase(uuid, '-');
  ASSERT_EQ(alice->get_GUID(&text), platform::kOk);
  EXPECT_EQ(Text(text), uuid);

  // Attribute names are case-blind; one value comes as a text, several as
  // an array.
  EXPECT_EQ(Get(alice.get(), "MAIL"), std::vector<std::string>{"alice@example.test"});
  // The whole list is compared, so the values must also come in the order ldapsearch gives them.
  // The size check below makes sure that several values are really there.
  EXPECT_EQ(Get(alice.get(), "telephonenumber"), LdapServerValues(dn, "telephoneNumber"));
  EXPECT_EQ(Get(alice.get(), "telephonenumber").size(), 3u);
  platform::VARIANT value;
  platform::VariantInit(&value);
  platform::Bstr mail("mail");
  // Unlike Get, GetEx gives an array even for a single value, which is why mail is read both ways.
  ASSERT_EQ(alice->GetEx(mail.get(), &value), platform::kOk);
  EXPECT_EQ(value.vt, platform::VT_ARRAY | platform::VT_VARIANT);
  EXPECT_EQ(Texts(&value), std::vector<std::string>{"alice@example.test"});
  platform::Bstr pager("pager");
  EXPECT_EQ(alice->Get(pager.get(), &value), platform::Hr(platform::E_ADS_PROPERTY_NOT_FOUND));
}

TEST_F(AdsiTest, UserEntriesOfferTheUserPropertiesAndOthersDoNot) {
  ComPtr<IADsUser> alice;
  ASSERT_EQ(platform::ADsGetObject(EntryPath("cn=alice,ou=people,dc=example,dc=test").c_str(),
                                   platform::IID_IADsUser, alice.OutVoid()),
            platform::kOk);
  struct Row {
    // A pointer to member lets one loop call every text getter, as they share the same signature.
    HRESULT (IADsUser::*get)(platform::BSTR*);
    const char* expected;
  };
  const Row rows[] = {
      {&IADsUser::get_FullName, "alice"},
      {&IADsUser::get_FirstName, "Alice"},
      {&IADsUser::get_LastName, "Archer"},
      {&IADsUser::get_EmailAddress, "alice@example.test"},
      {&IADsUser::get_Description, "First user"},
  };
  for (const Row& row : rows) {
    platform::BSTR text = nullptr;
    ASSERT_EQ((alice.get()->*row.get)(&text), platform::kOk) << row.expected;
    EXPECT_EQ(Text(text), row.expected);
  }
  platform::VARIANT phones;
  platform::VariantInit(&phones);
  ASSERT_EQ(alice->get_TelephoneNumber(&phones), platform::kOk);
  EXPECT_EQ(Texts(&phones).size(), 3u);

  // An organizational unit opens as a plain IADs object but must refuse the user interface, so
  // callers can tell users from other entries by QueryInterface.
  ComPtr<IADs> devices = Open("ou=devices,dc=example,dc=test");
  ASSERT_TRUE(devices);
  ComPtr<IADsUser> not_user;
  EXPECT_EQ(devices->QueryInterface(platform::IID_IADsUser, not_user.OutVoid()), platform::Hr(platform::E_NOINTERFACE));
  ComPtr<IADs> missing;
  EXPECT_TRUE(platform::Failed(platform::ADsGetObject(EntryPath("cn=nobody,ou=people,dc=example,dc=test").c_str(),
                                                      platform::IID_IADs, missing.OutVoid())));
  EXPECT_FALSE(missing);
}

TEST_F(AdsiTest, SchemaClassesNameTheirPrimaryInterface) {
  // Both ids are turned into text once and the rows point at these strings, so the strings must
  // outlive the table. The organizationalperson row also shows that the case of a class name does
  // not matter.
  const std::u16string user_iid = platform::StringFromClsid(platform::IID_IADsUser);
  const std::u16string plain_iid = platform::StringFromClsid(platform::IID_IADs);
  const struct {
    const char* name;
    const std::u16string* iid;
  } rows[] = {
      {"inetOrgPerson", &user_iid},
      {"person", &user_iid},
      {"organizationalperson", &user_iid},
      {"organizationalUnit", &plain_iid},
      {"dcObject", &plain_iid},
  };
  for (const auto& row : rows) {
    ComPtr<IADsClass> schema_class;
    ASSERT_EQ(platform::ADsGetObject(EntryPath(std::string("schema/") + row.name).c_str(), platform::IID_IADsClass,
                                     schema_class.OutVoid()),
              platform::kOk)
        << row.name << ": " << LastErrorText();
    platform::BSTR iid = nullptr;
    ASSERT_EQ(schema_class->get_PrimaryInterface(&iid), platform::kOk);
    EXPECT_EQ(Wide(Text(iid)), *row.iid) << row.name;
  }
  // The schema path an entry names leads to its class.
  ComPtr<IADs> alice = Open("cn=alice,ou=people,dc=example,dc=test");
  // get_Schema returns a complete path with server and port, so it goes to ADsGetObject as it is,
  // without EntryPath.
  platform::BSTR schema = nullptr;
  ASSERT_EQ(alice->get_Schema(&schema), platform::kOk);
  ComPtr<IADsClass> schema_class;
  EXPECT_EQ(platform::ADsGetObject(Wide(Text(schema)).c_str(), platform::IID_IADsClass, schema_class.OutVoid()),
            platform::kOk);
  ComPtr<IADsClass> unknown;
  EXPECT_TRUE(platform::Failed(platform::ADsGetObject(EntryPath("schema/noSuchClass").c_str(),
                                                      platform::IID_IADsClass, unknown.OutVoid())));
}

TEST_F(AdsiTest, PutReachesTheServerOnlyWithSetInfo) {
  BindAsAdmin();
  const std::string dn = "cn=bob,ou=people,dc=example,dc=test";
  // An earlier run leaves "Changed by Put" behind, so the description is set back first; replace
  // works whether or not the attribute has a value.
  ChangeAsAdmin("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: Second user\n");
  ComPtr<IADs> bob = Open(dn);
  ASSERT_TRUE(bob);
  platform::Bstr description("description");
  platform::Bstr changed("Changed by Put");
  // Put changes only the object's cache: the next two checks see the new text through the object
  // and the old one on the server.
  ASSERT_EQ(bob->Put(description.get(), TextValue(changed)), platform::kOk);
  EXPECT_EQ(Get(bob.get(), "description"), std::vector<std::string>{"Changed by Put"});
  EXPECT_EQ(LdapServerValues(dn, "description"), std::vector<std::string>{"Second user"});
  // GetInfo drops the change the cache held.
  ASSERT_EQ(bob->GetInfo(), platform::kOk);
  EXPECT_EQ(Get(bob.get(), "description"), std::vector<std::string>{"Second user"});

  ASSERT_EQ(bob->Put(description.get(), TextValue(changed)), platform::kOk);
  // GetInfo has thrown the first change away, so the Put is repeated before SetInfo sends it.
  ASSERT_EQ(bob->SetInfo(), platform::kOk) << LastErrorText();
  EXPECT_EQ(LdapServerValues(dn, "description"), std::vector<std::string>{"Changed by Put"});
  // A fresh object has nothing of bob's cache, so its value must have come from the server.
  ComPtr<IADs> again = Open(dn);
  EXPECT_EQ(Get(again.get(), "description"), std::vector<std::string>{"Changed by Put"});
}

// The rows form a chain in which each starts from the values the row before left on the server.
// Update sets 0200 and 0201, append adds 0202, delete takes 0201 away and leaves 0200 and 0202,
// and clear removes the attribute. They cannot be reordered, but the first replaces everything, so
// the state left by an earlier run does not matter.
TEST_F(AdsiTest, PutExAppliesEachControlCodeInOneModify) {
  BindAsAdmin();
  const std::string dn = "cn=carol,ou=people,dc=example,dc=test";
  struct Row {
    int32_t control;
    std::vector<std::string> values;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {platform::ADS_PROPERTY_UPDATE, {"+1 555 0200", "+1 555 0201"}, {"+1 555 0200", "+1 555 0201"}},
      {platform::ADS_PROPERTY_APPEND, {"+1 555 0202"}, {"+1 555 0200", "+1 555 0201", "+1 555 0202"}},
      {platform::ADS_PROPERTY_DELETE, {"+1 555 0201"}, {"+1 555 0200", "+1 555 0202"}},
      {platform::ADS_PROPERTY_CLEAR, {}, {}},
  };
  for (const Row& row : rows) {
    // Opened anew for every row, so that the cache starts from what the previous row wrote.
    ComPtr<IADs> carol = Open(dn);
    ASSERT_TRUE(carol);
    platform::VARIANT values = ArrayOf(row.values);
    platform::Bstr phone("telephoneNumber");
    ASSERT_EQ(carol->PutEx(row.control, phone.get(), values), platform::kOk) << row.control;
    // The array is released before SetInfo runs, so PutEx must have taken its own copy of the
    // values.
    platform::VariantClear(&values);
    ASSERT_EQ(carol->SetInfo(), platform::kOk) << row.control << ": " << LastErrorText();
    EXPECT_EQ(LdapServerValues(dn, "telephoneNumber"), row.expected) << row.control;
  }
  ComPtr<IADs> carol = Open(dn);
  platform::Bstr phone("telephoneNumber");
  platform::VARIANT empty;
  platform::VariantInit(&empty);
  // A control code outside the four above is refused by PutEx itself, before anything could be
  // sent with SetInfo.
  EXPECT_EQ(carol->PutEx(7, phone.get(), empty), platform::Hr(platform::E_ADS_BAD_PARAMETER));
}

TEST_F(AdsiTest, AnonymousSetInfoIsRefusedWithTheServersText) {
  const std::string dn = "cn=bob,ou=people,dc=example,dc=test";
  ComPtr<IADs> bob = Open(dn);
  ASSERT_TRUE(bob);
  // The surname is read from the server instead of being written into the test, since all that
  // matters is that the refused write leaves it as it was.
  const std::vector<std::string> before = LdapServerValues(dn, "sn");
  platform::Bstr surname("sn");
  platform::Bstr changed("Anonymous");
  // Put succeeds even for an anonymous caller because it touches only the cache; the server gets
  // its chance to refuse at SetInfo.
  ASSERT_EQ(bob->Put(surname.get(), TextValue(changed)), platform::kOk);
  EXPECT_TRUE(platform::Failed(bob->SetInfo()));
  EXPECT_NE(LastErrorText().find("modifications require authentication"), std::string::npos) << LastErrorText();
  EXPECT_EQ(LdapServerValues(dn, "sn"), before);
}

TEST_F(AdsiTest, AWrongPasswordFailsWithInvalidCredentials) {
  const std::string password = "not-the-password";
  platform::SetAdsOptions(platform::AdsOptions{kAdminDn, password, 30});
  ComPtr<IADs> object;
  EXPECT_EQ(platform::ADsGetObject(EntryPath("cn=alice,ou=people,dc=example,dc=test").c_str(), platform::IID_IADs,
                                   object.OutVoid()),
            static_cast<HRESULT>(0x8007052E));
  EXPECT_FALSE(object);
  const std::string text = LastErrorText();
  EXPECT_NE(text.find("Invalid credentials"), std::string::npos) << text;
  // The error text may reach logs or pages, so it must carry the server's message but not the
  // password that was tried.
  EXPECT_EQ(text.find(password), std::string::npos);
}

// The connections of this process to the server that ss lists.
size_t OwnConnections() {
  // The comma ends the number, so that process 12 does not also count the lines of process 123.
  const std::string own = "pid=" + std::to_string(::getpid()) + ",";
  const std::string output =
      testing_support::CommandOutput("ss -Htnp state established dst 127.0.0.1:" + LdapPort() + " 2>/dev/null");
  size_t count = 0;
  // Counts each place where the pid text occurs; searching on from at + 1 moves past the last
  // match, and empty output gives 0.
  for (size_t at = output.find(own); at != std::string::npos; at = output.find(own, at + 1)) ++count;
  return count;
}

TEST_F(AdsiTest, KeepsOneConnectionPerServerAndBindName) {
  const auto connections = OwnConnections;
  // Each object is released at the end of its round, so its connection is free for the next open.
  // Four opens under one bind name therefore leave a single connection.
  for (const char* name : {"alice", "bob", "carol", "alice"}) {
    ComPtr<IADs> object = Open(std::string("cn=") + name + ",ou=people,dc=example,dc=test");
    ASSERT_TRUE(object);
  }
  EXPECT_EQ(connections(), 1u);
  // Another bind name must not reuse the anonymous connection, so a second one opens while the
  // first stays idle.
  BindAsAdmin();
  ComPtr<IADs> as_admin = Open("cn=alice,ou=people,dc=example,dc=test");
  EXPECT_EQ(connections(), 2u);
  // The object has to go first, because closing idle connections leaves alone one that is still in
  // use. With false, connections released just now are kept; with true, idle ones close whatever
  // their age.
  as_admin.Reset();
  platform::CloseIdleAdsConnections(false);
  EXPECT_EQ(connections(), 2u);
  platform::CloseIdleAdsConnections(true);
  EXPECT_EQ(connections(), 0u);
}

TEST_F(AdsiTest, IdleConnectionsCloseByThemselves) {
  // The fourth option is the number of seconds a connection may stay idle, set to 1 here to keep
  // the test short.
  platform::SetAdsOptions(platform::AdsOptions{"", "", 30, 1});
  // The object is a temporary that goes at the end of this statement, so its connection is already
  // idle when it is counted below.
  ASSERT_TRUE(Open("cn=alice,ou=people,dc=example,dc=test"));
  EXPECT_EQ(OwnConnections(), 1u);
  const auto start = std::chrono::steady_clock::now();
  // Polls for up to ten seconds instead of sleeping for a fixed time, which lets a slow machine
  // pass and a fast one finish early.
  while (OwnConnections() != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    ::usleep(100000);
  }
  EXPECT_EQ(OwnConnections(), 0u);
  // A connection in use stays until its object goes.
  ComPtr<IADs> held = Open("cn=bob,ou=people,dc=example,dc=test");
  ::usleep(2500000);
  // The sleep of 2.5 seconds is well past the one-second idle limit, so only the held object can
  // have kept the connection open. GetInfo then shows that it still works.
  EXPECT_EQ(OwnConnections(), 1u);
  ASSERT_EQ(held->GetInfo(), platform::kOk);
  held.Reset();
  // There is no polling this time: the connection must be gone as soon as Reset has released the
  // object.
  EXPECT_EQ(OwnConnections(), 0u);
}

TEST_F(AdsiTest, ReferralsAreNotFollowed) {
  testing_support::TempDir folder;
  const std::string events = folder.path() + "/events";
  // This fixture stands in for the server the referral names and notes each connection in the
  // events file, so a followed referral would leave a trace there.
  testing_support::FixtureProcess elsewhere("ldapfaults.py", {"count", "--events", events});
  const std::string dn = "ou=elsewhere,dc=example,dc=test";
  // Adding an entry that exists fails, so one left by an interrupted run is removed first.
  RemoveAsAdmin(dn);
  ChangeAsAdmin("dn: " + dn + "\nchangetype: add\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n" +
                "ref: ldap://127.0.0.1:" + std::to_string(elsewhere.port()) + "/" + dn + "\n");
  ComPtr<IADs> object;
  EXPECT_TRUE(platform::Failed(platform::ADsGetObject(EntryPath(dn).c_str(), platform::IID_IADs, object.OutVoid())));
  EXPECT_FALSE(object);
  RemoveAsAdmin(dn);
  // Failing to open the entry is not enough, as a followed referral could fail too. The empty file
  // shows that nothing connected to the other server.
  EXPECT_EQ(testing_support::ReadFile(events), "");
}

TEST_F(AdsiTest, RefusesAnObjectPastTheSizeCap) {
  // Entries of many large values, or of very many small ones: the data
  // within 16 MB is read, past it (just past, and far past) refused without
  // an object.
  const struct {
    // Sizes by row, against a cap of 16 MiB or 16,777,216 bytes: 15 values of 1 MiB make 15 MiB
    // and pass; 33 of 512 KiB make 16.5 MiB, just past it; 64 of 1 MiB are four times the cap;
    // 100000 of 170 bytes make 17,000,000 bytes, past it through number rather than size.
    int values;
    size_t bytes;
    bool accepted;
  } rows[] = {
      {15, size_t{1} << 20, true},
      {33, size_t{1} << 19, false},
      {64, size_t{1} << 20, false},
      {100000, 170, false},
  };
  for (const auto& row : rows) {
    const std::string dn = "cn=huge" + std::to_string(row.values) + ",ou=people,dc=example,dc=test";
    RemoveAsAdmin(dn);
    std::string ldif = "dn: " + dn + "\nchangetype: add\nobjectClass: inetOrgPerson\ncn: huge\nsn: Huge\n";
    for (int index = 0; index < row.values; ++index) {
      // The index in front makes every value different, because an LDAP attribute cannot hold the
      // same value twice.
      ldif += "description: " + std::to_string(index) + std::string(row.bytes, 'x') + "\n";
    }
    ChangeAsAdmin(ldif);
    ComPtr<IADs> huge;
    const HRESULT result = platform::ADsGetObject(EntryPath(dn).c_str(), platform::IID_IADs, huge.OutVoid());
    if (row.accepted) {
      EXPECT_EQ(result, platform::kOk) << row.values << ": " << LastErrorText();
      EXPECT_TRUE(huge);
    } else {
      EXPECT_EQ(result, static_cast<HRESULT>(0x80072023)) << row.values;
      EXPECT_FALSE(huge);
      EXPECT_NE(LastErrorText().find("16 MB"), std::string::npos) << LastErrorText();
    }
    // Released before the next open, so that the check below can take over this connection if it
    // was kept.
    huge.Reset();
    RemoveAsAdmin(dn);
    // The connection (or a new one) still serves an entry within the cap.
    EXPECT_TRUE(Open("cn=alice,ou=people,dc=example,dc=test"));
  }
}

// Parsing needs no server, so this runs without the fixture. Without a port the result is 389, an
// IPv6 host keeps its brackets, 65535 is the highest port accepted, and an escaped comma stays in
// the DN as written.
TEST(AdsiPathTest, ParsesHostPortAndDn) {
  const struct {
    const char16_t* path;
    const char* host;
    uint16_t port;
    const char* dn;
    const char* schema_class;
  } rows[] = {
      {u"LDAP://127.0.0.1:3890/cn=alice,ou=people,dc=example,dc=test", "127.0.0.1", 3890,
       "cn=alice,ou=people,dc=example,dc=test", ""},
      {u"LDAP://directory.example.test/dc=example,dc=test", "directory.example.test", 389, "dc=example,dc=test", ""},
      {u"LDAP://[::1]:636/o=x", "[::1]", 636, "o=x", ""},
      {u"LDAP://host/schema/inetOrgPerson", "host", 389, "", "inetOrgPerson"},
      {u"LDAP://host:65535/cn=a\\,b,dc=test", "host", 65535, "cn=a\\,b,dc=test", ""},
  };
  for (const auto& row : rows) {
    platform::AdsPath parsed;
    ASSERT_EQ(platform::ParseAdsPath(row.path, &parsed), platform::kOk) << row.dn;
    EXPECT_EQ(parsed.host, row.host);
    EXPECT_EQ(parsed.port, row.port);
    EXPECT_EQ(parsed.dn, row.dn);
    EXPECT_EQ(parsed.schema_class, row.schema_class);
    // Only the row that names a class expects is_schema; its dn stays empty, so a path leads
    // either to an entry or to a schema class.
    EXPECT_EQ(parsed.is_schema, *row.schema_class != 0);
  }
}

// Bad paths and other providers fail before any connection: a listening
// server on the port the paths name sees none.
TEST(AdsiPathTest, RefusesBadPathsAndOtherProvidersWithoutConnecting) {
  testing_support::TempDir folder;
  const std::string events = folder.path() + "/events";
  testing_support::FixtureProcess server("ldapfaults.py", {"count", "--events", events});
  const std::string port = std::to_string(server.port());
  const unsigned bad = platform::E_ADS_BAD_PATHNAME;
  const struct {
    std::u16string path;
    // E_ADS_BAD_PATHNAME is for paths of the LDAP provider that do not parse, E_NOTIMPL for every
    // other provider name, including the empty path and ldap in lower case.
    unsigned result;
  } rows[] = {
      {Wide("LDAP://127.0.0.1:" + port), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/"), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/notadn"), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/cn=a,,dc=test"), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/schema/"), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/schema/no such"), bad},
      {u"LDAP://127.0.0.1:65536/cn=a,dc=test", bad},
      {u"LDAP://127.0.0.1:99999999/cn=a,dc=test", bad},
      {u"LDAP://127.0.0.1:0/cn=a,dc=test", bad},
      {u"LDAP://127.0.0.1:/cn=a,dc=test", bad},
      {Wide("LDAP://127.0.0.1:" + port + "/cn=a\n,dc=test"), bad},
      {Wide("LDAP://127.0.0.1:" + port + "/cn=a\x01,dc=test"), bad},
      {Wide("LDAP://127.0.0.1\t:" + port + "/cn=a,dc=test"), bad},
      {Wide("LDAP://bad host:" + port + "/cn=a,dc=test"), bad},
      {Wide("LDAP://user@127.0.0.1:" + port + "/cn=a,dc=test"), bad},
      {u"LDAP:", bad},
      {u"LDAP:/host/cn=a", bad},
      {u"WinNT://WORKGROUP/host/user", platform::E_NOTIMPL},
      {u"IIS://localhost/W3SVC", platform::E_NOTIMPL},
      {u"NDS://tree/o=x", platform::E_NOTIMPL},
      {u"NWCOMPAT://server/user", platform::E_NOTIMPL},
      {Wide("GC://127.0.0.1:" + port + "/dc=example,dc=test"), platform::E_NOTIMPL},
      {Wide("ldap://127.0.0.1:" + port + "/dc=example,dc=test"), platform::E_NOTIMPL},
      {u"Unknown:whatever", platform::E_NOTIMPL},
      {u"", platform::E_NOTIMPL},
  };
  for (const auto& row : rows) {
    ComPtr<IADs> object;
    EXPECT_EQ(platform::ADsGetObject(row.path.c_str(), platform::IID_IADs, object.OutVoid()),
              static_cast<HRESULT>(row.result))
        << std::string(row.path.begin(), row.path.end());
    EXPECT_FALSE(object);
  }
  // A good path reaches the server, so the count is not blind.
  EXPECT_EQ(testing_support::ReadFile(events), "");
  // The open below is expected to fail, so the time-out is cut to one second to keep the test from
  // waiting out the default.
  platform::SetAdsOptions(platform::AdsOptions{"", "", 1});
  ComPtr<IADs> object;
  EXPECT_TRUE(platform::Failed(platform::ADsGetObject(Wide("LDAP://127.0.0.1:" + port + "/dc=example,dc=test").c_str(),
                                                      platform::IID_IADs, object.OutVoid())));
  // A plain TEST has no TearDown to restore the process-wide options, so the test does it itself.
  platform::SetAdsOptions(platform::AdsOptions{});
  platform::CloseIdleAdsConnections(true);
  // Exactly one line: the good path connected once, and none of the refused ones had added a line
  // before it.
  EXPECT_EQ(testing_support::ReadFile(events), "connect\n");
}

// Servers that never answer, answer garbage or close after the bind end
// within the time-out with an error and no object.
TEST(AdsiFaultTest, MisbehavingServersEndWithinTheTimeOut) {
  for (const char* mode : {"silent", "garbage", "bindclose"}) {
    testing_support::FixtureProcess server("ldapfaults.py", {mode});
    platform::SetAdsOptions(platform::AdsOptions{"", "", 1});
    ComPtr<IADs> object;
    // The clock starts once the server process has been created, so its start-up does not count
    // toward the limit.
    const auto start = std::chrono::steady_clock::now();
    const HRESULT result =
        platform::ADsGetObject(Wide("LDAP://127.0.0.1:" + std::to_string(server.port()) + "/dc=example,dc=test").c_str(),
                               platform::IID_IADs, object.OutVoid());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(platform::Failed(result)) << mode;
    EXPECT_FALSE(object) << mode;
    // Well below the default time-out (30 s): the setting's second ended it.
    EXPECT_LT(took, std::chrono::seconds(15)) << mode;
    EXPECT_FALSE(LastErrorText().empty()) << mode;
    // Done in every round, so that no connection to this round's server is kept after the server
    // goes. The checks above do not end the test when they fail, so this still runs.
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }
}

}  // namespace
