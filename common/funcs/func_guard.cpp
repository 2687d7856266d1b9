// The built-ins that guard or protect a text: the expansion of a scope's
// variables into a template without evaluating anything, the assertion,
// the reversible credential scrambling, and the RSA signing of a block of
// header lines.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/cryptcontext.h"
#include "common/base/crypthash.h"
#include "common/base/cryptkey.h"
#include "common/base/scramble.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/scope.h"
#include "platform/crypt.h"

namespace {

// The key simple_encrypt and simple_decrypt use when none is given.
constexpr char kDefaultScrambleKey[] = "plain_{wr|rd}ap fallback phrase";

// The text form of value, escaped in the mode when it is not 0 (on a copy
// that shares the value's data).
GStr ExpandedText(ZenItem& value, int mode) {
  if (mode == ZEN_ESCAPE_NONE) return value.GetCStr();
  ZenItem copy(value.GetData());
  copy.Escape(mode);
  return copy.GetCStr();
}

// The bytes of text without white space at either end.
std::string_view TrimmedView(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// The script position with the call stack, empty when no page runs.
GStr ScriptPosition() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetCallStack(true) : GStr();
}

// safe_expand(template), safe_expand(template, scope),
// safe_expand(template, scope, quoting): every "$[name]" of the template
// replaced by the text of that variable of the scope (default "."),
// escaped by the quoting (default "none"); "\$[" gives "$[". Nothing else
// is interpreted and substituted values are not expanded again.
bool SafeExpand(ZenItem& result, ZenItem& args) {
  const int count = args.GetCountOrNone();
  const GStr scope_name = count > 1 ? FuncArgText(args, 1) : GStr(".");
  const GStr quoting = count > 2 ? FuncArgText(args, 2) : GStr("none");
  GScopeStack* stack = GScopeStack::Current();
  const refptr<GScope> scope = stack ? stack->FindScope(scope_name) : nullptr;
  if (!scope) FuncError('D', 2).Param("func", "safe_expand").Param("scope", scope_name).Raise();
  const int mode = ParseEscapeMode(quoting);
  if (mode < 0) FuncError('S', 40).Param("func", "safe_expand").Param("quoting", quoting).Raise();

  const GStr text = FuncArgText(args, 0);
  const std::string_view view = text.view();
  ResultBytes out;
  size_t start = 0;
  for (size_t at = view.find("$[", start); at != std::string_view::npos; at = view.find("$[", start)) {
    if (at > start && view[at - 1] == '\\') {
      out.Append(view.substr(start, at - 1 - start)).Append("$[");
      start = at + 2;
      continue;
    }
    out.Append(view.substr(start, at - start));
    const int close = MatchBracket(text.c_str() + at + 1);
    // Errors carry the script position and call stack as their location.
    if (close <= 0) FuncError('S', 3).Param("func", "safe_expand").Param("pair", "[").Param("location", ScriptPosition()).Raise();
    const GStr written(TrimmedView(view.substr(at + 2, static_cast<size_t>(close) - 1)));
    const refptr<ZenItem> value = scope->GetVar(written, -1);
    if (!value) {
      FuncError('S', 41)
          .Param("func", "safe_expand")
          .Param("scope", scope_name)
          .Param("var", written)
          .Param("location", ScriptPosition())
          .Raise();
    }
    out.Append(ExpandedText(*value, mode).view());
    start = at + 1 + static_cast<size_t>(close) + 1;
  }
  out.Append(view.substr(start));
  out.SetString(result);
  return true;
}

// assert(bool), assert(bool, string): nothing when the condition holds,
// else Z002 with the text (default "Assert failed") as its message.
bool Assert(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (FuncArgBool(args, 0)) return true;
  FuncError('Z', 2).Param("msg", args.GetCountOrNone() > 1 ? FuncArgText(args, 1) : GStr("Assert failed")).Raise();
}

// The scrambling key of argument 1, or the default key without one.
GStr ScrambleKey(const ZenItem& args) {
  return args.GetCountOrNone() > 1 ? FuncArgText(args, 1) : GStr(kDefaultScrambleKey);
}

// simple_encrypt(text), simple_encrypt(text, key): the text in the
// scrambled form "&[...]" (a reversible scrambling, not encryption).
bool SimpleEncrypt(ZenItem& result, ZenItem& args) {
  const GStr scrambled = Scramble(FuncArgText(args, 0).c_str(), ScrambleKey(args).c_str());
  ClearResult(result);
  result.SetString(scrambled.c_str(), static_cast<long>(scrambled.GetLength()));
  return true;
}

// simple_decrypt(text), simple_decrypt(text, key): the unscrambled text;
// a text not in the scrambled form comes back unchanged.
bool SimpleDecrypt(ZenItem& result, ZenItem& args) {
  const GStr plain = Unscramble(FuncArgText(args, 0), ScrambleKey(args).c_str());
  ClearResult(result);
  result.SetString(plain.c_str(), static_cast<long>(plain.GetLength()));
  return true;
}

// Whether c belongs to a header line's name.
bool IsHeaderNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether name is that of an earlier signature line: "S" and two digits.
bool IsSignatureLineName(std::string_view name) {
  return name.size() == 3 && name[0] == 'S' && name[1] >= '0' && name[1] <= '9' && name[2] >= '0' && name[2] <= '9';
}

// The most key texts a thread keeps imported for _rsa_sign.
constexpr size_t kSigningContextsKept = 8;

// A context whose signature key is that of the key text with the pass
// phrase. A thread keeps the contexts of the last few key texts that
// imported: importing a key and preparing it for its first signature cost
// more than signing, and a page signs with one key again and again.
refptr<CryptContext> SigningContext(const GStr& key_text, const GStr& pass_phrase) {
  thread_local std::map<std::pair<std::string, std::string>, refptr<CryptContext>> imported;
  std::pair<std::string, std::string> key(key_text.view(), pass_phrase.view());
  const auto found = imported.find(key);
  if (found != imported.end()) return found->second;
  const refptr<CryptContext> context = new CryptContext;
  if (!context->ImportKeyText(key_text.c_str(), pass_phrase.c_str(), true)) return context;
  if (imported.size() >= kSigningContextsKept) imported.clear();
  imported.emplace(std::move(key), context);
  return context;
}

// _rsa_sign(headers, key text, pass phrase): the header lines (up to the
// first empty line, or one holding only a carriage return) with their
// trailing white space removed, each ended by CRLF, earlier signature
// lines "Snn" left out; then the SHA-1 signature by the key of the name and
// value bytes of those lines as "S01: ", "S02: ", ... lines of its Base64
// text. The signature lines keep the carriage returns of the Base64 line
// breaks: receivers of this form expect them.
bool RsaSignHeaders(ZenItem& result, ZenItem& args) {
  const refptr<CryptContext> context = SigningContext(FuncArgText(args, 1), FuncArgText(args, 2));
  const refptr<CryptHash> hash = new CryptHash(context.get(), platform::CALG_SHA1);
  const GStr headers = FuncArgText(args, 0);
  const std::string_view text = headers.view();
  ResultBytes out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "\r") break;
    line = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
    size_t name_length = 0;
    while (name_length < line.size() && IsHeaderNameChar(line[name_length])) ++name_length;
    const std::string_view name = line.substr(0, name_length);
    if (IsSignatureLineName(name)) continue;
    out.Append(line).Append("\r\n");
    size_t value = name_length + 1;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    hash->HashData(name.data(), name.size());
    if (value < line.size()) hash->HashData(line.data() + value, line.size() - value);
  }
  const GStr signature = hash->Sign();
  const std::string_view base64 = signature.view();
  int counter = 1;
  for (size_t start = 0;; ++counter) {
    const size_t end = base64.find('\n', start);
    const std::string_view piece = base64.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.Append(GStr::Printf("S%02d: ", counter).view()).Append(piece).Append("\r\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.SetString(result);
  return true;
}

}  // namespace

const FuncTableRow kGuardFunctions[] = {
    {"safe_expand", SafeExpand, 1, {ZEN_STRING}},
    {"safe_expand", SafeExpand, 2, {ZEN_STRING, ZEN_STRING}},
    {"safe_expand", SafeExpand, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {"assert", Assert, 1, {ZEN_BOOL}},
    {"assert", Assert, 2, {ZEN_BOOL, ZEN_STRING}},
    {"simple_encrypt", SimpleEncrypt, 1, {ZEN_STRING}},
    {"simple_encrypt", SimpleEncrypt, 2, {ZEN_STRING, ZEN_STRING}},
    {"simple_decrypt", SimpleDecrypt, 1, {ZEN_STRING}},
    {"simple_decrypt", SimpleDecrypt, 2, {ZEN_STRING, ZEN_STRING}},
    {"_rsa_sign", RsaSignHeaders, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
