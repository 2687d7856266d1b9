// smtp::send against a real SMTP server (aiosmtpd) on 127.0.0.1, and
// against a scripted line server for the replies a real one does not give:
// the message as received, the envelope, the headers Python's email package
// reads back, and every failure before and during the dialogue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "tests/code_page_1252.h"
#include "tests/command_output.h"
#include "tests/fixture_process.h"
#include "tests/lib/drip_script.h"
#include "tests/lib/mail_func_fixture.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::CommandOutput;
using testing_support::FixtureProcess;
using testing_support::MailFuncTest;
using testing_support::ShellWord;
using Items = std::vector<std::pair<std::string, refptr<ZenItem>>>;

// The command that prints the headers and parts Python's email package reads
// from a mail file (its path follows).
const std::string kMailParts = "/usr/bin/python3 " + ShellWord(FENNOR_FIXTURES_DIR "/mailparts.py") + " ";

// Reads in binary so that CR LF pairs stay as they are. A file that does not exist gives "" and no
// error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  // Two digits and the zero byte that snprintf adds.
  char digits[3];
  // The byte must be unsigned: as a negative char, E9 would print as ffffffe9 and be cut to "ff".
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// The header block of a message (up to the first empty line).
std::string HeaderBlock(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }
// The body of a message (after the first empty line).
std::string BodyOf(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

// The value of a header line ("" without one), unfolded lines kept as sent.
std::string HeaderValue(const std::string& message, const std::string& name) {
  // The line end put in front lets the first header be found like the others, and a name is
  // matched only at the start of a line.
  const std::string headers = "\r\n" + HeaderBlock(message);
  const size_t start = headers.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "<none>";
  size_t end = start + 2;
  do {
    // Steps to the start of the next line, and goes on while that line begins with a space or tab
    // and so continues the header. HeaderBlock keeps its last line end, so the last header has one
    // to stop at too.
    end = headers.find("\r\n", end) + 2;
  } while (end < headers.size() && (headers[end] == ' ' || headers[end] == '\t'));
  // The 4 counts the line end before the name and the colon and space after it. For a header To
  // with the value "a" alone in the block, the value starts at 6 and end is 9, so the length is 9
  // - 2 - 6 = 1.
  return headers.substr(start + 4 + name.size(), end - 2 - (start + 4 + name.size()));
}

// A real SMTP server whose mails land in a temporary folder.
class SmtpTest : public MailFuncTest {
 protected:
  // dir_ is declared before server_, so the folder exists when the server is started with its
  // path, and the server object is destroyed before the folder's.
  SmtpTest() : server_("smtpd.py", {dir_.path()}) {}

  // Options for the server with the required ones; extra items are added
  // (or replace one of the same name).
  refptr<ZenItem> Options(const Items& extra = {}) {
    // The map sorts the options by name, "-" before "_" before lower-case letters, so the order in
    // which a case lists them is lost: "errors-to" stands ahead of "errors_to" in the items either
    // way.
    std::map<std::string, refptr<ZenItem>> given = {{"from", Text("sender@example.org")},
                                                    {"to", Text("rcpt@example.org")},
                                                    {"subject", Text("Greetings")},
                                                    {"port", Num(server_.port())},
                                                    {"client", Text("client.example")}};
    for (const auto& [name, value] : extra) given[name] = value;
    Items items(given.begin(), given.end());
    return Named(items);
  }

  // Sends and expects success.
  void Send(const refptr<ZenItem>& options, const std::string& body, const refptr<ZenItem>& attachments = nullptr) {
    std::vector<refptr<ZenItem>> args = {options, Text(body)};
    // A null list means a call with two arguments, not one with an empty third.
    if (attachments) args.push_back(attachments);
    refptr<GErrMsg> failure = Failure("smtp::send", args);
    // A failed assertion leaves only this helper, so sent_ stays as it was and the test goes on
    // with the files of the mail before.
    ASSERT_FALSE(failure) << failure->GetCode().c_str() << " " << failure->GetDetails().c_str() << " "
                          << Param(failure, "response") << " " << Param(failure, "header");
    // The count names the files that Received and Envelope read: after the first mail it is 1, for
    // mail-1.eml and mail-1.env. It has to keep step with the server's numbering.
    ++sent_;
  }

  // The bytes of the last mail the server accepted, and its envelope lines.
  std::string Received() const { return ReadWhole(dir_.path() + "/mail-" + std::to_string(sent_) + ".eml"); }
  std::string Envelope() const { return ReadWhole(dir_.path() + "/mail-" + std::to_string(sent_) + ".env"); }

  testing_support::TempDir dir_;
  FixtureProcess server_;
  int sent_ = 0;
};

// The cases whose texts are Windows-1252: CTest runs them with
// FENNOR_ACP=1252.
class SmtpCp1252Test : public testing_support::CodePage1252<SmtpTest> {};

TEST_F(SmtpTest, TheBodyIsSentAsCrLfLinesQuotedPrintableAndDotStuffed) {
  // The received text has the dot stuffing undone by the server but the quoted-printable form as
  // sent. A body line "." would end the mail if it were not doubled on the way. 100 letters break
  // after 73, with "=" as the 74th character, and 27 remain. In the last case the equals sign
  // becomes =3D and the tab at the end =09, while the space before them stays.
  struct Case {
    std::string body;
    std::string received;
  };
  // The message ends with "\r\n.\r\n" after the body's own last line end;
  // the server keeps the line end before the ".".
  const Case cases[] = {
      {"one\ntwo", "one\r\ntwo\r\n\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n\r\n"},
      {".\nafter", ".\r\nafter\r\n\r\n"},
      {"before\n.\n.x", "before\r\n.\r\n.x\r\n\r\n"},
      {std::string(100, 'a'), std::string(73, 'a') + "=\r\n" + std::string(27, 'a') + "\r\n\r\n"},
      {"caf\xE9 =\t", "caf=E9 =3D=09\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Send(Options(), c.body);
    EXPECT_EQ(BodyOf(Received()), c.received) << c.body;
  }
}

TEST_F(SmtpTest, RecipientsGoToTheEnvelopeAndTheirHeaders) {
  // Commas and semicolons both separate recipients. The empty cc adds no recipient but still a
  // header; bcc adds recipients and no header.
  Send(Options({{"to", Text("\"Ann Example\" <ann@example.org>, bob@example.org")},
                {"cc", Text("")},
                {"bcc", Text("hidden@example.org; \"Dee\" <dee@example.org>")}}),
       "hello");
  // The envelope has bare addresses without names, those of to first and then those of bcc.
  EXPECT_EQ(Envelope(),
            "helo client.example\nfrom sender@example.org\nto ann@example.org\nto bob@example.org\n"
            "to hidden@example.org\nto dee@example.org\n");
  const std::string message = Received();
  // The name keeps its quotes, and an address given bare is put in angle brackets.
  EXPECT_EQ(HeaderValue(message, "To"), "\"Ann Example\" <ann@example.org>, <bob@example.org>");
  EXPECT_EQ(HeaderValue(message, "Cc"), "") << "given though empty";
  // Searches the whole message and not just the header block: a hidden recipient must show
  // nowhere.
  EXPECT_EQ(message.find("hidden"), std::string::npos);
  EXPECT_EQ(message.find("dee@"), std::string::npos);

  // Without "@" a recipient is written but not sent to; without a cc
  // option there is no Cc header.
  Send(Options({{"to", Text("rcpt@example.org, undisclosed")}}), "hello");
  EXPECT_EQ(Envelope(), "helo client.example\nfrom sender@example.org\nto rcpt@example.org\n");
  EXPECT_EQ(HeaderValue(Received(), "To"), "<rcpt@example.org>, <undisclosed>");
  EXPECT_EQ(HeaderValue(Received(), "Cc"), "<none>");
}

TEST_F(SmtpTest, LongRecipientListsAreFoldedBeforeColumn72) {
  std::string to;
  // With its brackets each recipient takes 21 or 22 characters, so the header comes to some 280.
  for (int i = 0; i < 12; ++i) to += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.org";
  Send(Options({{"to", Text(to)}}), "hello");
  const std::string message = Received();
  // The name is put back in front because its characters count towards the width of the first
  // line.
  const std::string header = "To: " + HeaderValue(message, "To");
  size_t start = 0;
  int lines = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) end = header.size();
    EXPECT_LE(end - start, 71u) << header.substr(start, end - start);
    if (lines > 0) {
      EXPECT_EQ(header[start], ' ');
    }
    // Skips the line end. After the last line this passes the header's size and ends the loop.
    start = end + 2;
    ++lines;
  }
  // 280 characters in lines of at most 71 make four lines or so; a header left unfolded would fail
  // here as well as above.
  EXPECT_GT(lines, 2);
  const std::string parsed = CommandOutput(kMailParts + ShellWord(dir_.path() + "/mail-1.eml"));
  // Folding must not damage the list: read back, it is one line again, with the addresses bare.
  std::string unfolded = "header To: ";
  for (int i = 0; i < 12; ++i) unfolded += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.org";
  EXPECT_NE(parsed.find(unfolded + "\n"), std::string::npos) << parsed;
}

TEST_F(SmtpTest, SenderOptionsChooseHeadersAndTheEnvelope) {
  struct Case {
    Items options;
    const char* from_header;
    const char* envelope_from;
    const char* reply_to;
  };
  // A bare sender stays bare in the header, unlike a recipient, while a name followed by spaces
  // and a bare address is rewritten with one space and brackets. errors-to changes the envelope's
  // sender and leaves From alone. The underscore spelling wins over the hyphen one, for errors-to
  // and for reply-to.
  const Case cases[] = {
      {{}, "sender@example.org", "sender@example.org", "<none>"},
      {{{"from", Text("\"The Sender\" <s@example.org>")}}, "\"The Sender\" <s@example.org>", "s@example.org", "<none>"},
      {{{"from", Text("\"The Sender\"   s@example.org")}}, "\"The Sender\" <s@example.org>", "s@example.org", "<none>"},
      {{{"errors-to", Text("bounce@example.org")}}, "sender@example.org", "bounce@example.org", "<none>"},
      {{{"errors-to", Text("a@example.org")}, {"errors_to", Text("\"B\" <b@example.org>")}},
       "sender@example.org",
       "b@example.org",
       "<none>"},
      {{{"reply-to", Text("one@example.org")}}, "sender@example.org", "sender@example.org", "one@example.org"},
      {{{"reply-to", Text("one@example.org")}, {"reply_to", Text("two@example.org")}},
       "sender@example.org",
       "sender@example.org",
       "two@example.org"},
  };
  for (const Case& c : cases) {
    Send(Options(c.options), "x");
    const std::string message = Received();
    EXPECT_EQ(HeaderValue(message, "From"), c.from_header);
    // The line end in the search keeps a longer address from matching.
    EXPECT_NE(Envelope().find(std::string("from ") + c.envelope_from + "\n"), std::string::npos) << Envelope();
    EXPECT_EQ(HeaderValue(message, "Reply-To"), c.reply_to);
    EXPECT_EQ(HeaderValue(message, "Errors-To"), "<none>");
  }
}

// The default charset names the ANSI code page: CTest runs these cases
// under UTF-8 and again under FENNOR_ACP=1252.
class SmtpEachCodePageTest : public SmtpTest {};

TEST_F(SmtpEachCodePageTest, ContentTypeOptionsTakeTurnsAndDefaultsFollowTheCharset) {
  struct Case {
    Items options;
    std::string type;
    const char* encoding;
  };
  // The test runs under either code page, so the charset expected by default is chosen at run
  // time.
  const std::string plain = codepage::AnsiCodePage() == codepage::kUtf8 ? "text/plain; charset=\"UTF-8\""
                                                                       : "text/plain; charset=\"ISO-8859-1\"";
  // Of several spellings, content-type wins over content_type, and that over contenttype. Position
  // does not decide it: here the winner stands first in the order the map gives, while errors_to
  // and reply_to win from second place. A type given by the page is sent as it is, with no charset
  // added.
  const Case cases[] = {
      {{}, plain, "quoted-printable"},
      {{{"charset", Text("UTF-8")}}, "text/plain; charset=\"UTF-8\"", "quoted-printable"},
      {{{"contenttype", Text("text/a")}}, "text/a", "quoted-printable"},
      {{{"contenttype", Text("text/a")}, {"content_type", Text("text/b")}}, "text/b", "quoted-printable"},
      {{{"content_type", Text("text/b")}, {"content-type", Text("text/c")}, {"contenttype", Text("text/a")}},
       "text/c",
       "quoted-printable"},
      {{{"charset", Text("ISO-8859-1")}}, "text/plain; charset=\"ISO-8859-1\"", "quoted-printable"},
      {{{"content-transfer-encoding", Text("8bit")}}, plain, "8bit"},
  };
  for (const Case& c : cases) {
    Send(Options(c.options), "x");
    EXPECT_EQ(HeaderValue(Received(), "Content-Type"), c.type);
    EXPECT_EQ(HeaderValue(Received(), "Content-Transfer-Encoding"), c.encoding);
  }
  // In a mail without attachments the page can set both headers; the mail with attachments below
  // keeps its MIME-Version of 1.0 whatever the page gives.
  Send(Options({{"x-mailer", Text("Pages 1")}, {"mime-version", Text("1.1")}}), "x");
  EXPECT_EQ(HeaderValue(Received(), "X-Mailer"), "Pages 1");
  EXPECT_EQ(HeaderValue(Received(), "MIME-Version"), "1.1");
}

TEST_F(SmtpTest, TheOptionsMayComeAsAHash) {
  // The hash carries the port as text, which is accepted when it is all digits, and has no client,
  // so the call works without that option.
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(Text("sender@example.org").get(), "from");
  hash->HashSet(Text("rcpt@example.org").get(), "to");
  hash->HashSet(Text("By hash").get(), "subject");
  hash->HashSet(Text(std::to_string(server_.port())).get(), "port");
  Send(hash, "x");
  EXPECT_EQ(HeaderValue(Received(), "Subject"), "By hash");
}

// Masks what changes from one mail to the next: the date, the message id
// and the boundary.
std::string Masked(std::string message) {
  // The match stops at the CR, so the line end stays part of the comparison.
  message = std::regex_replace(message, std::regex("Date: [^\r]*"), "Date: <date>");
  message = std::regex_replace(message, std::regex("Message-ID: <[^>]*>"), "Message-ID: <id>");
  // The pattern also checks the form, 14 digits, a slash and 16 hexadecimal digits: a boundary of
  // another form would stay unmasked and differ from the golden file.
  message = std::regex_replace(message, std::regex("----=_[0-9]{14}/[0-9a-f]{16}"), "<boundary>");
  return message;
}

TEST_F(SmtpCp1252Test, AMailWithAttachmentsIsSentAsTheGoldenFileHasIt) {
  std::string binary;
  // 7 and 256 have no common factor, so the first 256 values include each byte once, zero, CR and
  // LF among them; the sequence starts 3, 10, 17.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>((i * 7 + 3) % 256);
  const std::string text_data = "line one\nline = two\n";
  refptr<ZenItem> attachments = ZenItem::List();
  attachments->ListAdd(*Named({{"filename", Text("data.bin")}, {"data", Binary(binary)}}), GStr(), true);
  attachments->ListAdd(*Named({{"filename", Text("notes.txt")}, {"content-type", Text("text/x-notes")},
                               {"data", Text(text_data)}}),
                       GStr(), true);
  // This extension has no registered type, so the part is sent as application/octet-stream. The
  // accented letters of the name must come back as UTF-8 below.
  attachments->ListAdd(*Named({{"filename", Text("r\xE9sum\xE9.zzqq")}, {"data", Binary("abc")}}), GStr(), true);
  // The transfer encoding and MIME version given here do not reach the mail's own headers, as the
  // last two checks show. The body ends in a lone dot to try the dot stuffing inside a part.
  Send(Options({{"subject", Text("Attached: caf\xE9")},
                {"content-type", Text("text/html")},
                {"content-transfer-encoding", Text("8bit")},
                {"mime-version", Text("9.9")}}),
       "See the files.\n.", attachments);
  const std::string message = Received();
  const std::string golden_path = FENNOR_FIXTURES_DIR "/mail/attachments.eml";
  // With the variable set, the golden file is first rewritten from this mail, and the comparison
  // then reads what was just written. Set it only when the format is meant to change.
  if (std::getenv("FENNOR_WRITE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << Masked(message);
  EXPECT_EQ(Masked(message), ReadWhole(golden_path));

  // Every Base64 line but the last of a part is 72 characters.
  const std::regex base64_line("^[A-Za-z0-9+/=]+\r$");
  // The 10 skips "base64" and the two line ends after it, so reading starts at the first data line
  // of the first such part.
  std::istringstream lines(message.substr(message.find("base64\r\n\r\n") + 10));
  std::string line;
  // getline takes the LF and leaves the CR, hence the - 1 in each length. The pattern needs a
  // character before the CR, so an empty line ends the loop, as does a boundary with its leading
  // "-".
  std::vector<size_t> lengths;
  while (std::getline(lines, line) && std::regex_match(line, base64_line)) lengths.push_back(line.size() - 1);
  // 1000 bytes make 1336 Base64 characters, which is 19 lines of up to 72. Without this check the
  // loop below would pass on an empty list.
  ASSERT_GT(lengths.size(), 2u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 72u) << i;

  // Python's email package reads the parts back to what was sent.
  const std::string parsed =
      CommandOutput(kMailParts + ShellWord(dir_.path() + "/mail-1.eml"));
  // The single byte E9 of the subject comes back as the UTF-8 pair C3 A9, so the charset named in
  // the header has to match its bytes.
  EXPECT_NE(parsed.find("header Subject: Attached: caf\xC3\xA9\n"), std::string::npos) << parsed;
  // (Python reads the text parts' line ends as "\n".)
  EXPECT_NE(parsed.find("text/html - " + Hex("See the files.\n.\n") + "\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("application/octet-stream data.bin " + Hex(binary) + "\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("text/x-notes notes.txt " + Hex("line one\nline = two\n") + "\n"), std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("application/octet-stream r\xC3\xA9sum\xC3\xA9.zzqq " + Hex("abc") + "\n"), std::string::npos)
      << parsed;
  // HeaderValue looks at the mail's own header block, not at those of the parts.
  EXPECT_EQ(HeaderValue(message, "Content-Transfer-Encoding"), "7bit");
  EXPECT_EQ(HeaderValue(message, "MIME-Version"), "1.0");
}

TEST_F(SmtpTest, AnAttachmentWithoutItsOwnTypeTakesTheRegisteredOne) {
  refptr<ZenItem> attachments = ZenItem::List();
  // No content-type is given, so the extension of the name decides.
  attachments->ListAdd(*Named({{"filename", Text("page.html")}, {"data", Text("<p>")}}), GStr(), true);
  Send(Options(), "x", attachments);
  EXPECT_NE(Received().find("Content-Type: text/html; name=\"page.html\"\r\n"), std::string::npos);
}

TEST_F(SmtpTest, AFileNameWithQuotesAndBackslashesKeepsItsParameterWhole) {
  // The name has two quotes and one backslash. In the header each of them gets a backslash in
  // front; a bare quote would end the parameter right after "say".
  const char* const name = "say \"hi\" \\ bye.txt";
  refptr<ZenItem> attachments = ZenItem::List();
  attachments->ListAdd(*Named({{"filename", Text(name)}, {"data", Binary("abc")}}), GStr(), true);
  Send(Options(), "x", attachments);
  const std::string message = Received();
  EXPECT_NE(message.find("; name=\"say \\\"hi\\\" \\\\ bye.txt\"\r\n"), std::string::npos) << message;
  const std::string parsed =
      CommandOutput(kMailParts + ShellWord(dir_.path() + "/mail-1.eml"));
  // Name and data are searched as one piece, so a name that was cut short or ran on would not
  // match.
  EXPECT_NE(parsed.find(std::string(" ") + name + " " + Hex("abc") + "\n"), std::string::npos) << parsed;
}

// The server of a test that must never be contacted: a line server that
// notes each connection.
class SmtpRefusalTest : public MailFuncTest {
 protected:
  // The server is started in the body and not in the initialiser list because its script has to be
  // on disk first. The pointer also lets a test stop the server early.
  SmtpRefusalTest() {
    // A client that connects is greeted with 554, so a connection made too early would also end in
    // another code than the one expected.
    std::ofstream(dir_.path() + "/script.json") << R"([["send", "554 go away\r\n"]])";
    server_ = std::make_unique<FixtureProcess>(
        "lineserver.py", std::vector<std::string>{"script", dir_.path() + "/script.json", "--events", Events()});
  }
  std::string Events() const { return dir_.path() + "/events"; }

  // Unlike the map of SmtpTest this keeps the order: an extra item takes the place of the one with
  // its name, or else goes to the end.
  refptr<ZenItem> Options(const Items& extra) {
    Items items = {{"from", Text("s@example.org")},
                   {"to", Text("r@example.org")},
                   {"subject", Text("s")},
                   {"port", Num(server_->port())}};
    for (const auto& [name, value] : extra) {
      bool replaced = false;
      for (auto& item : items) {
        // The comma puts both assignments under the one if.
        if (item.first == name) item.second = value, replaced = true;
      }
      if (!replaced) items.emplace_back(name, value);
    }
    return Named(items);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<FixtureProcess> server_;
};

TEST_F(SmtpRefusalTest, PreparationErrorsComeBeforeAnyConnection) {
  struct Case {
    Items options;
    refptr<ZenItem> attachments;
    const char* code;
    const char* param;
    const char* value;
  };
  const refptr<ZenItem> no_data = ZenItem::List();
  no_data->ListAdd(*Named({{"filename", Text("a.txt")}}), GStr(), true);
  // The first item is good and the second is plain text, which shows that the number parameter
  // counts from 1.
  const refptr<ZenItem> second_not_list = ZenItem::List();
  second_not_list->ListAdd(*Named({{"filename", Text("a.txt")}, {"data", Text("x")}}), GStr(), true);
  second_not_list->ListAdd(*Text("plain"), GStr(), true);
  // A name without an extension gives no type to look up, and as none is given either, the error
  // names Content-Type.
  const refptr<ZenItem> no_dot = ZenItem::List();
  no_dot->ListAdd(*Named({{"filename", Text("README")}, {"data", Text("x")}}), GStr(), true);
  const refptr<ZenItem> number_name = ZenItem::List();
  number_name->ListAdd(*Named({{"filename", Num(3)}, {"data", Text("x")}}), GStr(), true);
  // Unless refused, the line end in the type would add a header line of its own to the part.
  const refptr<ZenItem> bad_type = ZenItem::List();
  bad_type->ListAdd(*Named({{"filename", Text("a.txt")}, {"contenttype", Text("text/plain\r\nBcc: x@y")},
                            {"data", Text("x")}}),
                    GStr(), true);
  // A port must be digits and nothing else: a sign, a space, a fraction or an empty text is
  // refused just as "25x" is. Address lists fail on a bracket or quote left open, also in the
  // second address, and the parameter says which option was at fault. An unknown option gives
  // S048, a number in place of text S049.
  const Case cases[] = {
      {{{"port", Text("25x")}}, nullptr, "S020", "header", "port"},
      {{{"port", Num(-25)}}, nullptr, "S020", "header", "port"},
      {{{"port", Text("")}}, nullptr, "S020", "header", "port"},
      {{{"port", Text(" 25")}}, nullptr, "S020", "header", "port"},
      {{{"port", ZenItem::Number(25.5)}}, nullptr, "S020", "header", "port"},
      {{{"to", Text("<a@b")}}, nullptr, "S020", "header", "to"},
      {{{"cc", Text("x@y, <a@b")}}, nullptr, "S020", "header", "cc"},
      {{{"bcc", Text("\"no end <a@b>")}}, nullptr, "S020", "header", "bcc"},
      {{{"colour", Text("red")}}, nullptr, "S048", "paramname", "colour"},
      {{{"subject", Num(1)}}, nullptr, "S049", "paramname", "subject"},
      {{}, no_data, "S036", "header", "data"},
      {{}, second_not_list, "S036", "number", "2"},
      {{}, no_dot, "S036", "header", "Content-Type"},
      {{}, number_name, "S036", "header", "filename"},
      {{}, bad_type, "S036", "header", "Content-Type"},
  };
  for (const Case& c : cases) {
    std::vector<refptr<ZenItem>> args = {Options(c.options), Text("body")};
    if (c.attachments) args.push_back(c.attachments);
    const refptr<GErrMsg> failure = Failure("smtp::send", args);
    ASSERT_TRUE(failure) << c.value;
    EXPECT_EQ(failure->GetCode(), GStr(c.code)) << c.value;
    EXPECT_EQ(Param(failure, c.param), c.value) << c.code;
  }
  // The required options, one missing at a time.
  for (const char* missing : {"from", "to", "subject"}) {
    // Options would put the missing one back, so the items are built here.
    Items items = {{"from", Text("s@example.org")}, {"to", Text("r@example.org")}, {"subject", Text("s")}};
    std::erase_if(items, [&](const auto& item) { return item.first == missing; });
    items.emplace_back("port", Num(server_->port()));
    const refptr<GErrMsg> failure = Failure("smtp::send", {Named(items), Text("body")});
    ASSERT_TRUE(failure) << missing;
    EXPECT_EQ(failure->GetCode(), GStr("S047")) << missing;
  }
  // The server notes each connection in this file, so an empty text shows that the checks came
  // first.
  EXPECT_EQ(ReadWhole(Events()), "") << "no connection was made";
}

TEST_F(SmtpRefusalTest, LineBreaksInRawHeaderOptionsAreRefusedBeforeAnyConnection) {
  // Spellings are listed one by one because the header parameter must repeat the option as the
  // page wrote it, with hyphen or underscore.
  const char* const names[] = {"from", "errors-to", "errors_to", "to", "cc", "bcc", "reply-to", "reply_to",
                               "x-mailer", "contenttype", "content_type", "content-type",
                               "content-transfer-encoding", "mime-version", "client", "charset"};
  for (const char* name : names) {
    // A lone CR or LF must be refused like the pair, since a receiver may take either for a line
    // end. With 16 names this makes 48 calls.
    for (const std::string& bad : {std::string("x@example.org\r\nBcc: victim@example.org"),
                                   std::string("x@example.org\nX: y"), std::string("x@example.org\rX: y")}) {
      const refptr<GErrMsg> failure = Failure("smtp::send", {Options({{name, Text(bad)}}), Text("body")});
      ASSERT_TRUE(failure) << name;
      EXPECT_EQ(failure->GetCode(), GStr("S020")) << name << " " << bad;
      EXPECT_EQ(Param(failure, "header"), name) << bad;
    }
  }
  EXPECT_EQ(ReadWhole(Events()), "") << "no connection was made";
}

TEST_F(SmtpRefusalTest, AGreetingOtherThan220IsNamed) {
  // The response parameter holds the reply without its line end. The command reads "server
  // greeting" because no command has been sent at this point.
  const refptr<GErrMsg> failure = Failure("smtp::send", {Options({}), Text("body")});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), GStr("S021"));
  EXPECT_EQ(Param(failure, "response"), "554 go away");
  EXPECT_EQ(Param(failure, "expected"), "220");
  EXPECT_EQ(Param(failure, "command"), "server greeting");
}

TEST_F(SmtpRefusalTest, AServerThatIsGoneIsS023) {
  // Port and options are taken first, as both need server_, which is null after the reset.
  const int port = server_->port();
  const refptr<ZenItem> options = Options({});
  // Destroying the object stops the server, so nobody listens on its port any more.
  server_.reset();
  const refptr<GErrMsg> failure = Failure("smtp::send", {options, Text("body")});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), GStr("S023"));
  EXPECT_EQ(Param(failure, "host"), "127.0.0.1");
  EXPECT_EQ(Param(failure, "port"), std::to_string(port));
  EXPECT_EQ(Param(failure, "description"), "unknown error code 10061");
}

TEST_F(SmtpRefusalTest, WithoutSocketsTheCallFailsWithS022BeforeAnyConnection) {
  // The server is running and would note a connection, so its empty file shows that the call gave
  // up before trying one.
  settings_.sockets = false;
  const refptr<GErrMsg> failure = Failure("smtp::send", {Options({}), Text("body")});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), GStr("S022"));
  EXPECT_EQ(Param(failure, "winfunc"), "socket initialization");
  EXPECT_EQ(ReadWhole(Events()), "");
}

// Scripted servers that deviate from the dialogue: each ends in S021
// naming the command, within the time-out.
class SmtpDialogueTest : public MailFuncTest {
 protected:
  // Sends one mail to a server that follows the script and returns the failure, or null when the
  // mail was accepted. The server is a local object, so it ends with the call even in the middle
  // of a 30-second stall.
  refptr<GErrMsg> Run(const std::string& script, int timeout_seconds = 1) {
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the server is started.
    std::ofstream(dir_.path() + "/script.json") << script;
    FixtureProcess server("lineserver.py", {"script", dir_.path() + "/script.json"});
    settings_.smtp_timeout = static_cast<uint32_t>(timeout_seconds);
    // With two recipients, a script that goes on to DATA has to answer two RCPT commands.
    const refptr<ZenItem> options = Named({{"from", Text("s@example.org")},
                                           {"to", Text("r1@example.org, r2@example.org")},
                                           {"subject", Text("s")},
                                           {"client", Text("me.example")},
                                           {"port", Num(server.port())}});
    return Failure("smtp::send", {options, Text("body")});
  }

  testing_support::TempDir dir_;
};

TEST_F(SmtpDialogueTest, DeviatingServersEndInS021NamingTheCommand) {
  // These pieces follow the dialogue in order and end in a comma, so a case joins the ones it
  // needs and adds the step that deviates.
  const std::string hello = R"(["send", "220 hi\r\n"], ["read"], ["send", "250 hello\r\n"], )";
  const std::string from = R"(["read"], ["send", "250 ok\r\n"], )";
  // Both 250 and 251 accept a recipient, so the dialogue goes on to DATA.
  const std::string rcpts = R"(["read"], ["send", "250 ok\r\n"], ["read"], ["send", "251 ok\r\n"], )";
  struct Case {
    const char* name;
    std::string script;
    const char* response;
    const char* expected;
    const char* command;
  };
  // "(NULL)" is the response when no complete reply came: silence, a closed or reset connection,
  // or a flood without an end. A reply of several lines is given whole, its lines joined by a line
  // feed. "3540 go" begins with the expected 354 and is still refused, so comparing the first
  // three characters would not be enough. After the data another 250 is due, and the command is
  // then called "message data".
  const Case cases[] = {
      {"silent", R"([["stall", 30]])", "(NULL)", "220", "server greeting"},
      {"closes at once", R"([])", "(NULL)", "220", "server greeting"},
      {"10 MB without a line end", R"([["flood", 10000000, "2"], ["stall", 30]])", "(NULL)", "220",
       "server greeting"},
      {"a reply that never ends", R"([["flood", 20000000, "220-more\r\n"], ["stall", 30]])", "(NULL)", "220",
       "server greeting"},
      {"HELO refused", R"([["send", "220 hi\r\n"], ["read"], ["send", "500 who\r\n"]])", "500 who", "250",
       "HELO me.example"},
      {"sender refused", "[" + hello + R"(["read"], ["send", "553-no\r\n553 really\r\n"]])", "553-no\n553 really",
       "250", "MAIL FROM:<s@example.org>"},
      {"second recipient refused",
       "[" + hello + from + R"(["read"], ["send", "250 ok\r\n"], ["read"], ["send", "550 unknown\r\n"]])",
       "550 unknown", "250/251", "RCPT TO:<r2@example.org>"},
      {"250 where 354 is due", "[" + hello + from + rcpts + R"(["read"], ["send", "250 ok\r\n"]])", "250 ok", "354",
       "DATA"},
      {"stalls after DATA", "[" + hello + from + rcpts + R"(["read"], ["send", "354 go\r\n"], ["stall", 30]])",
       "(NULL)", "250", "message data"},
      {"resets after DATA", "[" + hello + from + rcpts + R"(["read"], ["send", "354 go\r\n"], ["reset"]])", "(NULL)",
       "250", "message data"},
      {"a code that lies about its length", "[" + hello + from + rcpts + R"(["read"], ["send", "3540 go\r\n"]])",
       "3540 go", "354", "DATA"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const refptr<GErrMsg> failure = Run(c.script);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->GetCode(), GStr("S021")) << c.name;
    EXPECT_EQ(Param(failure, "response"), c.response) << c.name;
    EXPECT_EQ(Param(failure, "expected"), c.expected) << c.name;
    EXPECT_EQ(Param(failure, "command"), c.command) << c.name;
    // The time-out is 1 second and the stalls last 30, so a call that waited for the server to
    // move on would fail here; the rest is slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
  }
}

TEST_F(SmtpDialogueTest, DrippingServersEndInS021WithinTheTimeOutOfTheReply) {
  // Every piece comes within the time-out of 2 s, the whole greeting would
  // take 15 s.
  const std::string cases[] = {"2", R"(220-more\r\n)"};
  for (const std::string& piece : cases) {
    const auto start = std::chrono::steady_clock::now();
    // A piece comes every 0.5 s, 30 times. A time-out that began anew with each piece would never
    // run out, and the call would last the full 15 s; it has to cover the reply as a whole.
    const refptr<GErrMsg> failure = Run(testing_support::DripScript(piece, 0.5, 30), 2);
    ASSERT_TRUE(failure) << piece;
    EXPECT_EQ(failure->GetCode(), GStr("S021")) << piece;
    EXPECT_EQ(Param(failure, "command"), "server greeting") << piece;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 4)) << piece;
  }
}

TEST_F(SmtpDialogueTest, QuitIsSentWithoutWaitingAndBytesAfterItAreIgnored) {
  // The script answers each step up to the queued mail and then stalls, so QUIT gets no reply.
  const std::string script = R"([["send", "220 hi\r\n"], ["read"], ["send", "250 a\r\n"], ["read"],
      ["send", "250 b\r\n"], ["read"], ["send", "250 c\r\n"], ["read"], ["send", "251 d\r\n"], ["read"],
      ["send", "354 e\r\n"], ["read"], ["read"], ["read"], ["send", "250 queued\r\n"], ["stall", 30]])";
  const auto start = std::chrono::steady_clock::now();
  // Null means the mail was accepted. The time-out of 20 s is longer than the 10 s allowed below,
  // so a wait for the reply to QUIT could not pass unnoticed.
  EXPECT_FALSE(Run(script, 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no wait for a reply to QUIT";
}

// The Date header in a time zone and at an instant of the test's choice.
class SmtpDateTest : public SmtpTest {
 protected:
  // Clock and zone belong to the whole process, so both are put back for the tests that follow. If
  // TZ was unset it is removed again, as an empty value need not mean the same.
  ~SmtpDateTest() override {
    platform::ClearNowForTest();
    if (saved_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr;
    // Copied, since a later setenv may invalidate the pointer that getenv gave.
    if (tz) saved_tz_ = tz;
  }

  bool saved_ = false;
  std::string saved_tz_;
};

TEST_F(SmtpDateTest, TheDateCarriesTheZoneOffsetWithItsMinutes) {
  struct Case {
    const char* zone;
    int64_t unix_ms;
    const char* date;
  };
  // The two instants are 10:00 UTC on 15 July and on 15 January 2026. Kolkata adds 5:30 and shows
  // 15:30; Berlin has summer time in July, hence +0200. For St. John's the offset is -210 minutes,
  // which must come out as 3 hours and 30 minutes with one sign in front, "-0330".
  const Case cases[] = {
      {"Asia/Kolkata", 1784109600000, "Wed, 15 Jul 2026 15:30:00 +0530"},
      {"Europe/Berlin", 1784109600000, "Wed, 15 Jul 2026 12:00:00 +0200"},
      {"America/New_York", 1768471200000, "Thu, 15 Jan 2026 05:00:00 -0500"},
      {"UTC", 1768471200000, "Thu, 15 Jan 2026 10:00:00 +0000"},
      {"America/St_Johns", 1768471200000, "Thu, 15 Jan 2026 06:30:00 -0330"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // Fixes the clock, so the header can be compared to the second.
    platform::SetNowForTest(c.unix_ms);
    Send(Options(), "x");
    EXPECT_EQ(HeaderValue(Received(), "Date"), c.date) << c.zone;
  }
}

}  // namespace
