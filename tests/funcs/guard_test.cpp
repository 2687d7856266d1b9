// The built-ins that guard a text: safe_expand's references, escapes and
// errors (with their page positions), assert, the scrambling round trip
// against the scrambler's own vector, and _rsa_sign's exact output, its
// signatures verified by the openssl program with the public key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "common/base/cryptkey.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/scramble.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "platform/crypt.h"
#include "tests/command_output.h"
#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ProgramSucceeds;
using testing_support::ReadFile;
using testing_support::WriteFile;

// MakeSigningKey exports its key texts under this password, so a _rsa_sign call has to pass the
// same bytes as its third argument; another password ends in W025.
constexpr char kPass[] = "correct horse";

// gtest builds a new fixture for each test, so the variables set here and the files in dir_ do not
// carry over. The variables lie in the session's top scope, which the cases below reach both as
// "." and as "page".
class GuardTest : public testing_support::FuncTest {
 protected:
  GuardTest() {
    Set("name", ZenItem::String("Ann"));
    // Holds the characters that the quotings treat differently: angle brackets, ampersand, both
    // quotes and a space. One value thus tells the modes apart.
    Set("tag", ZenItem::String("<b>&'\"x y"));
    refptr<ZenItem> person = ZenItem::List();
    person->ListAdd(*ZenItem::String("Bob"), "first", true);
    Set("person", person);
  }

  void Set(const char* name, const refptr<ZenItem>& value) { session_.Top().SetVar(name, value.get()); }

  static std::string BytesOf(const ZenItem& item) { return std::string(item.GetCStr().view()); }
  // A parameter the error lacks reads as "(unset)", so a wrong error shows up as a mismatch and
  // not as a null dereference.
  static std::string Param(const GErrMsg& error, const char* name) {
    const refptr<ZenItem> value = error.GetParam(name);
    return value ? BytesOf(*value) : "(unset)";
  }

  testing_support::TempDir dir_;
};

TEST_F(GuardTest, TemplatesTakeTheScopesVariablesAndNothingElse) {
  struct Case {
    std::vector<std::string> arguments;
    const char* output;
  };
  // The arguments are the template, the scope and the quoting. Only the backslash right before
  // "$[" is consumed: the bytes a\\$[name] give a\$[name], so two backslashes do not cancel each
  // other and leave a live reference. The sql quoting doubles the single quote only, quote puts a
  // backslash before both kinds, and rtf is accepted but leaves these characters as they are.
  const std::vector<Case> cases = {
      {{"Hi $[ name ]!"}, "Hi Ann!"},
      {{"Hi $[NAME]$[name]"}, "Hi AnnAnn"},
      {{"$[person.first] $[PERSON.First]"}, "Bob Bob"},
      {{"\\$[name] and $[name]"}, "$[name] and Ann"},
      {{"a\\\\$[name]"}, "a\\$[name]"},
      {{"${1+1} $name $ [name] ${name}"}, "${1+1} $name $ [name] ${name}"},
      {{"no references", "page"}, "no references"},
      {{"$[tag]", ".", "none"}, "<b>&'\"x y"},
      {{"$[tag]", ".", "HTML"}, "&lt;b&gt;&amp;&#39;&#34;x y"},
      {{"$[tag]", ".", "url"}, "%3Cb%3E%26%27%22x%20y"},
      {{"$[tag]", ".", "sql"}, "<b>&''\"x y"},
      {{"$[tag]", ".", "quote"}, "<b>&\\'\\\"x y"},
      {{"$[tag]", "page", "rtf"}, "<b>&'\"x y"},
      // A substituted value is not expanded again.
      {{"$[loop]"}, "$[loop]"},
  };
  // The value is a reference to itself, so expanding results again would never come to an end. It
  // must be set before the loop below evaluates the cases.
  Set("loop", ZenItem::String("$[loop]"));
  for (const Case& c : cases) {
    std::vector<refptr<ZenItem>> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(Text(argument));
    // The call is made twice: first to catch an error, so that a failing case stops with its code,
    // then again for the value.
    const refptr<GErrMsg> error = Failure("safe_expand", arguments);
    ASSERT_FALSE(error) << c.arguments[0] << ": " << error->GetCode().c_str();
    const refptr<ZenItem> result = Call("safe_expand", arguments);
    EXPECT_EQ(result->Type(), ZEN_STRING) << c.arguments[0];
    // Even the HTML quoting returns an ordinary string that is not flagged as escaped.
    EXPECT_FALSE(result->GetData()->Escaped()) << c.arguments[0];
    EXPECT_EQ(BytesOf(*result), c.output) << c.arguments[0] << " " << c.arguments.back();
  }
}

TEST_F(GuardTest, ExpansionErrorsNameWhatIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    const char* code;
    // Only the parameters listed for a case are compared; the error may carry others.
    std::vector<std::pair<const char*, const char*>> params;
  };
  // In the fourth case the bracket after x closes only the inner pair and the one inside the
  // quotes does not count, so the reference stays open and gives S003, not S041. An unknown
  // variable is reported without the blanks around it but in its own spelling, and a dotted one by
  // its whole path.
  const std::vector<Case> cases = {
      {{"x", "nosuch"}, "D002", {{"func", "safe_expand"}, {"scope", "nosuch"}}},
      {{"x", ".", "xml"}, "S040", {{"func", "safe_expand"}, {"quoting", "xml"}}},
      {{"Hi $[name"}, "S003", {{"pair", "["}}},
      {{"Hi $[name [x] 'q]'"}, "S003", {{"pair", "["}}},
      {{"Hi $[ Nobody ]"}, "S041", {{"func", "safe_expand"}, {"scope", "."}, {"var", "Nobody"}}},
      {{"$[name] $[person.last]", "page"}, "S041", {{"scope", "page"}, {"var", "person.last"}}},
  };
  for (const Case& c : cases) {
    std::vector<refptr<ZenItem>> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(Text(argument));
    const refptr<GErrMsg> error = Failure("safe_expand", arguments);
    ASSERT_TRUE(error) << c.arguments[0];
    EXPECT_EQ(error->GetCode(), c.code) << c.arguments[0];
    for (const auto& [name, value] : c.params) EXPECT_EQ(Param(*error, name), value) << c.arguments[0] << " " << name;
  }
}

TEST_F(GuardTest, BracketsNestedDeepAndManyReferencesAreLinear) {
  // Only the last dollar sign stands before a bracket, so this is one reference with 99999 more
  // brackets nested in it. The next text opens 100000 references instead. No time is measured: a
  // scan that starts over at each opening shows only as a test that runs very long.
  EXPECT_EQ(Failure("safe_expand", {Text(std::string(100000, '$') + std::string(100000, '['))})->GetCode(), "S003");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$[";
  EXPECT_EQ(Failure("safe_expand", {Text(deep)})->GetCode(), "S003");
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "$[name]-";
  const refptr<ZenItem> result = Call("safe_expand", Text(many));
  // Each "$[name]-" of 8 bytes becomes "Ann-" of 4, which makes 4000000 for a million of them.
  EXPECT_EQ(result->GetCStr().GetLength(), 4000000u);
}

// The location of an expansion error is the thread's position with the
// frames of the page's call stack.
TEST(GuardInPages, ExpansionErrorsCarryTheCallStack) {
  testing_support::PageRunner runner;
  GThread* thread = GThread::Current(true);
  // The call returns the former text, which is put back at the end because the thread outlives
  // this test.
  const GStr before = thread->SetStatusText("serving the test");
  const struct {
    const char* call;
    const char* code;
  } cases[] = {{"safe_expand('$[nosuch]')", "S041"}, {"safe_expand('$[name')", "S003"}};
  for (const auto& c : cases) {
    // The condition lets only the second pass evaluate the call, so the location must show the
    // current iteration and not merely the loop.
    const testing_support::PageRun run =
        runner.RunText(std::string("<zrepeat count='2'>\n<zif cond='iter == 2'>${") + c.call + "}</zif></zrepeat>");
    EXPECT_EQ(run.Code(), c.code) << c.call;
    EXPECT_NE(run.Param("location").find("from zrepeat iter=2 at serving the test"), std::string::npos)
        << c.call << ": " << run.Param("location");
  }
  thread->SetStatusText(before);
}

TEST_F(GuardTest, AssertFailsWithItsMessage) {
  // A passed assertion gives undef; typeof turns that into a string that can be compared.
  Expect({
      {"typeof(assert(true))", "string: undef"},
      {"typeof(assert(1 == 1, 'never'))", "string: undef"},
  });
  const refptr<GErrMsg> plain = Failure("assert", {ZenItem::Bool(false)});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetCode(), "Z002");
  EXPECT_EQ(Param(*plain, "msg"), "Assert failed");
  EXPECT_EQ(plain->GetText(), "Assert failed");
  const refptr<GErrMsg> told = Failure("assert", {ZenItem::Bool(false), Text("the total is off")});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->GetText(), "the total is off");
}

TEST_F(GuardTest, ScramblingRoundTripsAndPassesOtherTextsThrough) {
  // The empty text is scrambled too: it gets the "&[" prefix and comes back empty.
  for (const char* text : {"", "secret", "a much longer secret value with \xe4 bytes"}) {
    const refptr<ZenItem> plain = Text(text);
    const refptr<ZenItem> scrambled = Call("simple_encrypt", plain);
    EXPECT_TRUE(BytesOf(*scrambled).starts_with("&[")) << text;
    EXPECT_EQ(BytesOf(*Call("simple_decrypt", scrambled)), text);
    // Without a key the built-in default key is used, not none.
    EXPECT_EQ(Unscramble(scrambled->GetCStr(), "plain_{wr|rd}ap fallback phrase"), text);
    const refptr<ZenItem> keyed = Call("simple_encrypt", {plain, Text("k3y")});
    EXPECT_EQ(BytesOf(*Call("simple_decrypt", {keyed, Text("k3y")})), text);
  }
  // The scrambler's own vector.
  EXPECT_EQ(BytesOf(*Call("simple_decrypt", {Text("&[oNzDbcRteBP6l3aj+Kf6p+aUeFF1nQtAraACsO9MF2t9]"), Text("k3y")})),
            "a much longer secret value!");
  // A text without the scrambled form is returned unchanged and raises no error, even when it
  // begins with "&[" but holds too little.
  Expect({
      {"simple_decrypt('plain text')", "string: plain text"},
      {"simple_decrypt('&[short]')", "string: &[short]"},
  });
}

// A signature key of bits, its public key in PEM form and its key text
// protected by kPass.
struct SigningKey {
  std::string public_pem;
  std::string key_text;
};

SigningKey MakeSigningKey(int bits, const testing_support::TempDir& dir) {
  refptr<CryptContext> maker = new CryptContext;
  refptr<CryptKey> key = maker->GenKey(bits, platform::AT_SIGNATURE);
  size_t length = 0;
  const unsigned char* blob = key->Export(platform::PUBLICKEYBLOB, &length);
  WriteFile(dir / "pub.blob", std::string(reinterpret_cast<const char*>(blob), length));
  // A gtest ASSERT needs a function that returns void, so a failing openssl is recorded here and
  // the function goes on.
  EXPECT_TRUE(ProgramSucceeds({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", dir / "pub.blob", "-out", dir / "pub.pem"}));
  return {ReadFile(dir / "pub.pem"), std::string(key->ExportText(true, kPass).view())};
}

// The signature of signed lines (after the header lines): the S-lines'
// pieces joined without their line ends, decoded and turned big-endian;
// checked by openssl over data.
bool SignatureVerifies(const std::string& signature_lines, const std::string& data, const SigningKey& key,
                       const testing_support::TempDir& dir) {
  // Drop the "Snn: " prefixes.
  std::string pieces;
  // Each line must end in CR LF. A full Base64 line ends in CR CR LF, so its piece still holds one
  // CR, which is removed before the 5-character prefix is cut. An empty last line "S03: " is
  // exactly 5 long and adds nothing.
  for (size_t at = 0; at < signature_lines.size();) {
    const size_t end = signature_lines.find("\r\n", at);
    std::string line = signature_lines.substr(at, end - at);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    pieces += line.substr(5);
    at = end + 2;
  }
  // Decoded bytes never outnumber their Base64 characters, so this buffer is large enough. size
  // goes in as the capacity and comes out as the decoded length.
  std::vector<unsigned char> bytes(pieces.size());
  size_t size = bytes.size();
  if (!Base64Decode(pieces, bytes.data(), &size)) return false;
  // Writes the first size bytes backwards and skips the unused tail: with size 2 in a buffer of 4,
  // bytes 1 and 0 are written. CryptoAPI signatures are little-endian, while openssl expects the
  // highest byte first.
  WriteFile(dir / "sig", std::string(bytes.rend() - static_cast<long>(size), bytes.rend()));
  WriteFile(dir / "pub.pem", key.public_pem);
  WriteFile(dir / "data", data);
  return ProgramSucceeds({"openssl", "dgst", "-sha1", "-verify", dir / "pub.pem", "-signature", dir / "sig", dir / "data"});
}

TEST_F(GuardTest, HeaderBlocksAreSignedOverTheirNamesAndValues) {
  const SigningKey key = MakeSigningKey(1024, dir_);
  struct Case {
    const char* headers;
    const char* copied;
    const char* signed_bytes;
  };
  // The signed bytes are the names and trimmed values run together, without the separator: "a.b=c"
  // splits at the dot into "a" and "b=c". The copy keeps blanks after the colon but drops those at
  // the line's end. An empty line ends the block and is not copied; a line of blanks is copied as
  // an empty one and signs nothing. Only S with exactly two digits counts as an old signature
  // line.
  const std::vector<Case> cases = {
      {"From: a@example\nSubject: Hello  \t\n\nBody: not a header\n", "From: a@example\r\nSubject: Hello\r\n",
       "Froma@exampleSubjectHello"},
      // Header blocks as mail carries them: CRLF lines, ended by an empty one.
      {"From: a@example\r\nSubject: Hello\r\n\r\nBody: not a header\r\n", "From: a@example\r\nSubject: Hello\r\n",
       "Froma@exampleSubjectHello"},
      // Earlier signature lines are replaced; other names keep their lines.
      {"S01: old\r\nX-Tag:\t  v w\r\nS99: older\r\nS100: kept\r\nS1: kept\r\n", "X-Tag:\t  v w\r\nS100: kept\r\nS1: kept\r\n",
       "X-Tagv wS100keptS1kept"},
      {"No-Blank-Line: x", "No-Blank-Line: x\r\n", "No-Blank-Linex"},
      {"a.b=c\nbare\n   \n", "a.b=c\r\nbare\r\n\r\n", "ab=cbare"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const std::string output =
        BytesOf(*Call("_rsa_sign", {Text(c.headers), Text(key.key_text), Text(kPass)}));
    ASSERT_TRUE(output.starts_with(std::string(c.copied) + "S01: ")) << c.headers << "\n" << output;
    const std::string signature_lines = output.substr(std::string(c.copied).size());
    // 128 bytes: Base64 lines of 72, 72 and 28 characters.
    const std::vector<std::string> lines = {"S01: ", "S02: ", "S03: "};
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(signature_lines.substr(at, 5), lines[i]) << c.headers;
      const size_t end = signature_lines.find('\n', at);
      // The search stops at LF, so the length includes the CRs before it: two on a full line, one
      // from the Base64 break and one from the line end, but one on the last. That gives 79, 79
      // and 34.
      EXPECT_EQ(end - at, i < 2 ? 5u + 72u + 2u : 5u + 28u + 1u) << c.headers;
      at = end + 1;
    }
    // Nothing may follow the third line.
    EXPECT_EQ(at, signature_lines.size()) << c.headers;
    EXPECT_TRUE(SignatureVerifies(signature_lines, c.signed_bytes, key, dir_)) << c.headers;
  }
}

TEST_F(GuardTest, ASignatureEndingInALineBreakGetsAnEmptyLastLine) {
  // 864 bits: a 108-byte signature, two full Base64 lines with their breaks.
  const SigningKey key = MakeSigningKey(864, dir_);
  const std::string output = BytesOf(*Call("_rsa_sign", {Text("A: b\r\n"), Text(key.key_text), Text(kPass)}));
  // 108 bytes make 144 Base64 characters without padding, exactly two lines of 72. The sum is 6
  // for the header line, 160 for the two full lines and 7 for "S03: " with its CR LF: 173.
  ASSERT_EQ(output.size(), 6u + 2 * (5u + 72u + 3u) + 7u) << output;
  EXPECT_EQ(output.substr(0, 11), "A: b\r\nS01: ");
  EXPECT_EQ(output.substr(11 + 72, 8), "\r\r\nS02: ");
  EXPECT_EQ(output.substr(11 + 72 + 8 + 72), "\r\r\nS03: \r\n");
  EXPECT_TRUE(SignatureVerifies(output.substr(6), "Ab", key, dir_));
}

TEST_F(GuardTest, KeyTextsThatDoNotOpenFailWithTheImportsError) {
  // A short key is enough, since no signature is meant to come out.
  const SigningKey key = MakeSigningKey(512, dir_);
  const refptr<GErrMsg> wrong = Failure("_rsa_sign", {Text("A: b\n"), Text(key.key_text), Text("wrong horse")});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->GetCode(), "W025");
  const refptr<GErrMsg> none = Failure("_rsa_sign", {Text("A: b\n"), Text("no key here"), Text("")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetCode(), "W020");
  EXPECT_EQ(Param(*none, "func"), "CryptSignHash");
}

TEST_F(GuardTest, LargeHeaderBlocksAreSignedWhole) {
  const SigningKey key = MakeSigningKey(512, dir_);
  std::string headers;
  while (headers.size() < 10000000) headers += "X-Long: " + std::string(1000, 'v') + "\r\n";
  // The last line has no line end, so the CR LF expected before "S01: " is the one the built-in
  // adds. The other lines already end in CR LF and carry no trailing blanks, so the copy must
  // equal the input byte for byte.
  headers += "Huge: " + std::string(1 << 20, 'h');
  const std::string output = BytesOf(*Call("_rsa_sign", {Text(headers), Text(key.key_text), Text(kPass)}));
  EXPECT_EQ(output.substr(0, headers.size()), headers);
  EXPECT_TRUE(output.substr(headers.size()).starts_with("\r\nS01: "));
}

}  // namespace
