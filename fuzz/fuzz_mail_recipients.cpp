// Fuzzes the reading of a mail's recipient texts: the input is split into
// the to, cc and bcc texts at its first two bytes 0x01 (line breaks and NUL
// bytes, which the built-in refuses before reading, are dropped). Reading
// must end, with the headers or the header error S020; the headers may
// hold line breaks only as folds ("\r\n" and a blank), no NUL byte, and
// every envelope address holds "@" and no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/lib/func_smtp.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

// Whether a header text breaks lines only as folds.
bool WellFoldedHeader(const GStr& header) {
  const char* s = header.c_str();
  const size_t length = header.GetLength();
  if (std::strlen(s) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (s[i] == '\n') return false;
    if (s[i] != '\r') continue;
    if (i + 2 >= length || s[i + 1] != '\n' || (s[i + 2] != ' ' && s[i + 2] != '\t')) return false;
    i += 1;
  }
  return true;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  std::string texts[3];
  int part = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\x01' && part < 2) {
      ++part;
    } else if (c != '\r' && c != '\n' && c != '\0') {
      texts[part] += c;
    }
  }
  try {
    const SmtpRecipients recipients = ReadSmtpRecipients(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                                                         "ISO-8859-1");
    if (!WellFoldedHeader(recipients.to_header) || !WellFoldedHeader(recipients.cc_header)) std::abort();
    for (const GStr& address : recipients.envelope) {
      if (address.Find('@') < 0 || std::strpbrk(address.c_str(), "\r\n")) std::abort();
    }
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    if (!failure->GetMessage() || failure->GetMessage()->GetCode() != "S020") std::abort();
  }
  return 0;
}
