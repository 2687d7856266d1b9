// The order in which every family of built-ins is registered (the general
// ones, then those of the libraries), and the title and one-line
// description of each scoped family.
#include "common/host/librarytables.h"

#include "common/com/func_com.h"
#include "common/com/func_msxml.h"
#include "common/funcs/functables.h"
#include "common/lib/libtables.h"

namespace {

// The scoped library families, registered after the unscoped ones, in order.
const FuncFamily kScopedLibraryFamilies[] = {
    {"sms", kSmsFunctions, "SMS", "One short message handed to the local SMS program."},
    {"com", kComFunctions, "Automation objects",
     "Automation objects made, attached and described, directory objects bound, type libraries loaded and "
     "GUIDs made."},
    {"smtp", kSmtpFunctions, "Mail", "One mail, with its attachments, sent to an SMTP server in one call."},
    {"msxml", kMsxmlFunctions, "XML documents and XSLT",
     "DOM documents made, loaded and parsed, and XSLT transformations written into the response."},
    {"crypt", kCryptFunctions, "Cryptography",
     "Random bytes, MD5, SHA-1 and SHA-256 digests, Blowfish envelopes and RSA keys, encryption and "
     "signatures."},
    {"gd", kGdFunctions, "Images (gd)", "An image drawn from run-length rows as PNG, JPEG or GIF bytes."},
    {"img", kImgFunctions, "Images (img)",
     "An image drawn from run-length rows, and the EXIF tags and thumbnail of JPEG bytes."},
};

// The library families, unscoped then scoped, in registration order.
std::vector<FuncFamily> LibraryFamilies() {
  std::vector<FuncFamily> families;
  for (const FuncFamily& family : UnscopedLibraryFamilies()) families.push_back(family);
  for (const FuncFamily& family : kScopedLibraryFamilies) families.push_back(family);
  return families;
}

}  // namespace

std::vector<FuncFamily> EngineFunctionFamilies() {
  std::vector<FuncFamily> families;
  for (int table : {0, 1}) {
    for (const FuncFamily& family : GeneralTableFamilies(table)) families.push_back(family);
  }
  for (const FuncFamily& family : LibraryFamilies()) families.push_back(family);
  return families;
}

void RegisterEngineFunctions(ZenFuncs& registry) {
  for (const FuncFamily& family : EngineFunctionFamilies()) registry.RegisterScope(family.scope, family.rows);
}

void RegisterLibraryFunctions(ZenFuncs& registry) {
  for (const FuncFamily& family : LibraryFamilies()) registry.RegisterScope(family.scope, family.rows);
}
