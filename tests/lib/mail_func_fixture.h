// The mail and SMS built-ins' tests: the general and library tables over an
// evaluation session, and an engine role that gives the mail time-out and
// the SMS mailslot path a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/funcs/funcshost.h"
#include "common/host/librarytables.h"
#include "tests/funcs/func_fixture.h"

namespace testing_support {

// The engine role with the socket start-up and the two settings the test
// sets.
class MailSettingsHost : public GFuncsHost {
 public:
  MailSettingsHost() { Register(this); }
  ~MailSettingsHost() { Withdraw(this); }
  MailSettingsHost(const MailSettingsHost&) = delete;
  MailSettingsHost& operator=(const MailSettingsHost&) = delete;

  bool InitWinsock() override { return sockets; }
  uint32_t GetSMTPTimeout() const override { return smtp_timeout; }
  GStr GetSMSMailslot() const override { return sms_mailslot.c_str(); }

  bool sockets = true;
  uint32_t smtp_timeout = kDefaultSMTPTimeout;
  std::string sms_mailslot = kDefaultSMSMailslot;
};

class MailFuncTest : public FuncTest {
 protected:
  MailFuncTest() { RegisterLibraryFunctions(*host_.ZenFuncPtr()); }

  // A list of named items, as a page writes an option list.
  static refptr<ZenItem> Named(const std::vector<std::pair<std::string, refptr<ZenItem>>>& items) {
    refptr<ZenItem> list = ZenItem::List();
    for (const auto& [name, value] : items) list->ListAdd(*value, GStr(name.c_str()), true);
    return list;
  }
  static refptr<ZenItem> Binary(const std::string& bytes) {
    return new ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
  }
  static refptr<ZenItem> Num(double value) { return ZenItem::Number(value, 0); }

  // A parameter of an error, "<unset>" when it has none.
  static std::string Param(const refptr<GErrMsg>& message, const char* name) {
    const refptr<ZenItem> value = message ? message->GetParam(name) : nullptr;
    return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
  }

  // The codes of the errors the session's request has listed.
  std::vector<refptr<ZenItem>> ListedErrors() {
    std::vector<refptr<ZenItem>> errors;
    const refptr<ZenItem>& record = session_.Request().GetErrorRecord();
    const refptr<ZenItem> list = record ? record->GetNamedItem("errors") : nullptr;
    for (int i = 0; list && i < list->GetCountOrNone(); ++i) errors.push_back(list->GetListItem(i));
    return errors;
  }

  MailSettingsHost settings_;
};

}  // namespace testing_support
