// The private OpenLDAP server of tests/fixtures/slapd, as tests see it: its
// port (FENNOR_LDAP_PORT), its root DN and password, and an attribute's
// values read by ldapsearch, a client independent of the program's own.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/command_output.h"

namespace testing_support {

inline constexpr char kLdapAdminDn[] = "cn=admin,dc=example,dc=test";
inline constexpr char kLdapAdminPassword[] = "admin-secret";

// The fixture server's port, or "" when no server runs.
inline std::string LdapPort() {
  const char* port = std::getenv("FENNOR_LDAP_PORT");
  return port ? port : "";
}

// One attribute's values as ldapsearch reads them (as UTF-8), sorted as the
// server keeps them.
inline std::vector<std::string> LdapServerValues(const std::string& dn, const std::string& attribute) {
  const std::string output =
      CommandOutput("ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + LdapPort() + " -b '" + dn +
                    "' -s base '" + attribute + "' 2>/dev/null");
  std::vector<std::string> values;
  const std::string prefix = attribute + ": ";
  const std::string encoded_prefix = attribute + ":: ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    // A value that is not plain ASCII comes base64-encoded after "::".
    if (line.rfind(encoded_prefix, 0) == 0) {
      values.push_back(CommandOutput("printf %s '" + line.substr(encoded_prefix.size()) + "' | base64 -d"));
    }
    start = end + 1;
  }
  return values;
}

}  // namespace testing_support
