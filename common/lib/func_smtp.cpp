// The "smtp" table: smtp::send sends one mail in one call. It checks and
// reads the header options, encodes the body (and builds a multipart body
// with the attachments), and only then talks to the server: HELO, MAIL
// FROM, one RCPT TO per recipient, DATA, the message, QUIT. Every reply
// that is not the one due is an error naming the command, the reply
// expected and the reply received.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/md5.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/substring.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/func_smtp.h"
#include "common/lib/gsocket.h"
#include "common/lib/libtables.h"
#include "common/page/pagehost.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/crt_rand.h"
#include "platform/saturate.h"
#include "platform/sysinfo.h"

namespace {

// The header options, in the order they are checked.
const FuncOptionRow kSmtpOptions[] = {
    {"host", 0, {ZEN_STRING}},
    {"connect_timeout", 0, {ZEN_NUMBER}},
    {"port", 0, {ZEN_NUMBER, ZEN_STRING}},
    {"client", 0, {ZEN_STRING}},
    {"from", 1, {ZEN_STRING}},
    {"to", 1, {ZEN_STRING}},
    {"cc", 0, {ZEN_STRING}},
    {"bcc", 0, {ZEN_STRING}},
    {"reply-to", 0, {ZEN_STRING}},
    {"reply_to", 0, {ZEN_STRING}},
    {"errors-to", 0, {ZEN_STRING}},
    {"errors_to", 0, {ZEN_STRING}},
    {"subject", 1, {ZEN_STRING}},
    {"charset", 0, {ZEN_STRING}},
    {"contenttype", 0, {ZEN_STRING}},
    {"content_type", 0, {ZEN_STRING}},
    {"content-type", 0, {ZEN_STRING}},
    {"content-transfer-encoding", 0, {ZEN_STRING}},
    {"x-mailer", 0, {ZEN_STRING}},
    {"mime-version", 0, {ZEN_STRING}},
    {nullptr, 0, {}},
};

constexpr char kSmtpDefaultHost[] = "127.0.0.1";
constexpr double kSmtpDefaultConnectTimeout = 30;
constexpr int kSmtpDefaultPort = 25;
// The default charset names the ANSI code page the texts are in: UTF-8, or
// ISO-8859-1 for the single-byte Western pages.
constexpr char kSmtpUtf8Charset[] = "UTF-8";
constexpr char kSmtpWesternCharset[] = "ISO-8859-1";
constexpr char kSmtpDefaultEncoding[] = "quoted-printable";
constexpr char kSmtpDefaultMailer[] = "Morvance v3.2.13 (by Tolvo Software)";
constexpr char kSmtpDefaultMimeVersion[] = "1.0";
constexpr char kSmtpDefaultAttachmentType[] = "application/octet-stream";
// A header line is folded before it would pass this column.
constexpr size_t kSmtpFoldColumn = 71;
// Where the column count of a recipient header starts ("To: ").
constexpr size_t kSmtpHeaderStartColumn = 4;

// The options whose texts reach header lines or commands as they stand, in
// the order they are checked for line breaks.
constexpr const char* kSmtpRawOptions[] = {
    "from",        "errors-to",    "errors_to",    "to",
    "cc",          "bcc",          "reply-to",     "reply_to",
    "x-mailer",    "contenttype",  "content_type", "content-type",
    "content-transfer-encoding",   "mime-version", "client",
    "charset",
};

[[noreturn]] void RaiseSmtpHeaderError(const char* header) { FuncError('S', 20).Param("header", header).Raise(); }

[[noreturn]] void RaiseSmtpAttachmentError(int number, const char* header) {
  FuncError('S', 36).ParamInt("number", number).Param("header", header).Raise();
}

// Whether text holds a byte that would end a header line (string values
// hold no NUL byte: they end at one).
bool HasLineBreakByte(const GStr& text) { return std::strpbrk(text.c_str(), "\r\n") != nullptr; }

// The option's member, or null when the option is not given.
refptr<ZenItem> SmtpOption(const refptr<ZenItem>& options, const char* name) {
  const ZenItemData* data = options ? options->GetData() : nullptr;
  return data ? data->GetItem(name) : nullptr;
}

// Overwrites *text with the option's text when it is given; whether it is.
bool ReadSmtpOption(const refptr<ZenItem>& options, const char* name, GStr* text) {
  const refptr<ZenItem> member = SmtpOption(options, name);
  if (!member) return false;
  *text = member->GetCStr();
  return true;
}

// The port option's text as a port: a decimal integer of 0 or more with
// nothing after it.
int ParseSmtpPort(const GStr& text) {
  const char* p = text.c_str();
  if (!*p) RaiseSmtpHeaderError("port");
  int64_t port = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') RaiseSmtpHeaderError("port");
    port = port * 10 + (*p - '0');
    if (port > INT32_MAX) RaiseSmtpHeaderError("port");
  }
  return static_cast<int>(port);
}

// The mail as the options and arguments give it, before anything is sent.
struct SmtpMail {
  GStr host = kSmtpDefaultHost;
  int connect_timeout = 0;
  int port = kSmtpDefaultPort;
  GStr client;
  GStr from;
  GStr errors_to;
  bool has_errors_to = false;
  GStr to;
  GStr cc;
  bool has_cc = false;
  GStr bcc;
  GStr reply_to;
  bool has_reply_to = false;
  GStr subject;
  GStr charset = codepage::AnsiCodePage() == codepage::kUtf8 ? kSmtpUtf8Charset : kSmtpWesternCharset;
  GStr content_type;
  GStr encoding = kSmtpDefaultEncoding;
  GStr mailer = kSmtpDefaultMailer;
  GStr mime_version = kSmtpDefaultMimeVersion;
  GStr body;
};

// Reads the options with their defaults; refuses a port that is not a
// plain number and line breaks in the options that go into headers.
void ReadSmtpOptions(const refptr<ZenItem>& options, SmtpMail& mail, GTraceScope& trace) {
  for (const char* name : kSmtpRawOptions) {
    const refptr<ZenItem> member = SmtpOption(options, name);
    if (member && HasLineBreakByte(member->GetCStr())) RaiseSmtpHeaderError(name);
  }
  ReadSmtpOption(options, "host", &mail.host);
  const double timeout = GetHashMemberNumber(options, "connect_timeout", kSmtpDefaultConnectTimeout);
  mail.connect_timeout = std::max(0, std::min(platform::SaturateToInt32(timeout), INT32_MAX / 1000));
  GStr port_text;
  if (ReadSmtpOption(options, "port", &port_text)) {
    trace.Printf("Parsing port");
    mail.port = ParseSmtpPort(port_text);
  }
  if (!ReadSmtpOption(options, "client", &mail.client)) mail.client = GetHostName(true);
  ReadSmtpOption(options, "from", &mail.from);
  ReadSmtpOption(options, "to", &mail.to);
  mail.has_cc = ReadSmtpOption(options, "cc", &mail.cc);
  ReadSmtpOption(options, "bcc", &mail.bcc);
  mail.has_reply_to = ReadSmtpOption(options, "reply-to", &mail.reply_to);
  mail.has_reply_to |= ReadSmtpOption(options, "reply_to", &mail.reply_to);
  mail.has_errors_to = ReadSmtpOption(options, "errors-to", &mail.errors_to);
  mail.has_errors_to |= ReadSmtpOption(options, "errors_to", &mail.errors_to);
  ReadSmtpOption(options, "subject", &mail.subject);
  ReadSmtpOption(options, "charset", &mail.charset);
  mail.content_type = GStr::Printf("text/plain; charset=\"%s\"", mail.charset.c_str());
  ReadSmtpOption(options, "contenttype", &mail.content_type);
  ReadSmtpOption(options, "content_type", &mail.content_type);
  ReadSmtpOption(options, "content-type", &mail.content_type);
  ReadSmtpOption(options, "content-transfer-encoding", &mail.encoding);
  ReadSmtpOption(options, "x-mailer", &mail.mailer);
  ReadSmtpOption(options, "mime-version", &mail.mime_version);
}

// The body text with every line ending in CR LF, as quoted-printable.
GStr EncodeSmtpBody(const GStr& text) {
  GStr body;
  const char* s = text.c_str();
  const size_t length = text.GetLength();
  size_t pos = 0;
  while (pos < length) {
    const char* cr = static_cast<const char*>(std::memchr(s + pos, '\r', length - pos));
    const size_t end = cr ? static_cast<size_t>(cr - s) : length;
    body.Append(s + pos, end - pos);
    if (!cr) break;
    // A CR before an LF goes (the LF becomes CR LF below); a lone CR stays.
    if (end + 1 >= length || s[end + 1] != '\n') body += '\r';
    pos = end + 1;
  }
  // "\n" to "\r\n" happens in the encoder, which ends every line in CR LF.
  MimeEncodeWord(body, nullptr);
  return body;
}

// The local time of now as "%a, %d %b %Y %H:%M:%S " and the zone's offset
// east of UTC as "+hhmm" or "-hhmm", minutes included.
GStr SmtpDate() {
  struct tm fields {};
  if (!platform::LocalTime(platform::NowSeconds(), &fields)) return GStr();
  char text[64];
  platform::FormatTime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", fields);
  const long offset = fields.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return GStr::Printf("%s%c%02ld%02ld", text, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// The local time of now written with a strftime pattern and, with
// milliseconds, "." and the milliseconds.
GStr SmtpLocalStamp(const char* pattern, bool milliseconds) {
  const int64_t now_ms = platform::NowMs();
  struct tm fields {};
  if (!platform::LocalTime(now_ms / 1000, &fields)) return GStr();
  char text[64];
  platform::FormatTime(text, sizeof text, pattern, fields);
  GStr stamp(text);
  if (milliseconds) stamp.AppendFormat(".%03d", static_cast<int>(now_ms % 1000));
  return stamp;
}

// The request the built-in runs for, or null.
GPageRequest* SmtpCallerRequest() { return dynamic_cast<GPageRequest*>(GScopeStack::Current()); }

// A quoted display name at the start of *p (its matching quote included),
// encoded for a header; *p moves past it. Refuses a quote that never
// closes, naming the option.
GStr TakeDisplayName(const char** p, const GStr& charset, const char* option) {
  const int close = MatchBracket(*p);
  if (close <= 0) RaiseSmtpHeaderError(option);
  GStr name(*p, static_cast<size_t>(close) + 1);
  MimeEncodeWord(name, charset.c_str());
  *p += close + 1;
  return name;
}

// The address in angle brackets: kept when it has them, else wrapped.
GStr Bracketed(const char* address) {
  return *address == '<' ? GStr(address) : GStr::Printf("<%s>", address);
}

// A sender text: a quoted display name (optional) and the address. header
// is the From header's text, address the envelope form.
struct SmtpSender {
  GStr header;
  GStr address;
};

SmtpSender ParseSmtpSender(const GStr& text, const GStr& charset, const char* option) {
  SmtpSender sender;
  const char* p = text.c_str();
  if (*p != '"') {
    sender.header = text;
    sender.address = Bracketed(p);
    return sender;
  }
  const GStr name = TakeDisplayName(&p, charset, option);
  while (*p == ' ') ++p;
  sender.address = Bracketed(p);
  sender.header = name;
  if (LastLineLength(name.c_str()) + sender.address.GetLength() > kSmtpFoldColumn) sender.header += " \r\n";
  sender.header += ' ';
  sender.header += sender.address;
  return sender;
}

bool IsRecipientSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; }

// A recipient header being written: entries separated by ", ", folded
// before a piece that would pass the fold column.
class RecipientHeader {
 public:
  void Add(const GStr& name, const GStr& address) {
    if (!text_.IsEmpty()) {
      text_ += ',';
      column_ += 1;
    }
    if (!name.IsEmpty()) AddPiece(name);
    AddPiece(address);
  }
  const GStr& Text() const { return text_; }

 private:
  void AddPiece(const GStr& piece) {
    const bool first = text_.IsEmpty();
    const size_t width = piece.GetLength();
    // One column stays free for the "," a next entry adds.
    if (!first && column_ + 1 + width + 1 > kSmtpFoldColumn) {
      text_ += "\r\n ";
      column_ = 1;
    } else if (!first) {
      text_ += ' ';
      column_ += 1;
    }
    text_ += piece;
    column_ = std::strchr(piece.c_str(), '\n') ? LastLineLength(piece.c_str()) : column_ + width;
  }

  GStr text_;
  size_t column_ = kSmtpHeaderStartColumn;
};

// The recipients of one option: each written to the header (when there is
// one) and, when its address holds "@", added to the envelope.
void ParseSmtpRecipients(const GStr& text, const GStr& charset, const char* option, RecipientHeader* header,
                         std::vector<GStr>* envelope) {
  const char* p = text.c_str();
  while (IsRecipientSeparator(*p)) ++p;
  while (*p) {
    GStr name;
    if (*p == '"') name = TakeDisplayName(&p, charset, option);
    while (*p == ' ' || *p == '\t') ++p;
    GStr bare;
    GStr address;
    if (*p == '<') {
      const int close = MatchBracket(p);
      // An address whose ">" never comes would be read without end.
      if (close <= 0) RaiseSmtpHeaderError(option);
      address = GStr(p, static_cast<size_t>(close) + 1);
      bare = GStr(p + 1, static_cast<size_t>(close) - 1);
      p += close + 1;
    } else {
      const char* start = p;
      while (*p && !IsRecipientSeparator(*p)) ++p;
      bare = GStr(start, static_cast<size_t>(p - start));
      address = GStr::Printf("<%s>", bare.c_str());
    }
    if (!bare.IsEmpty() && bare.Find('@') >= 0) {
      if (GTracer* tracer = ThreadTracer()) {
        GTraceScope trace(tracer, "smtp_recipient");
        trace.Printf("Found recipient '%s%s'", name.c_str(), bare.c_str());
      }
      envelope->push_back(bare);
    }
    if (header) header->Add(name, address);
    while (IsRecipientSeparator(*p)) ++p;
  }
}

// The attachment's content type: its own item, else the one registered
// for its file name's extension, else the default.
GStr SmtpAttachmentType(const ZenItem& attachment, const GStr& filename, int number) {
  for (const char* name : {"contenttype", "content_type", "content-type"}) {
    const refptr<ZenItem> item = attachment.GetNamedItem(name);
    if (!item) continue;
    if (item->Type() != ZEN_STRING || HasLineBreakByte(item->GetCStr())) RaiseSmtpAttachmentError(number, "Content-Type");
    return item->GetCStr();
  }
  const long dot = filename.ReverseFind('.');
  if (dot < 0) RaiseSmtpAttachmentError(number, "Content-Type");
  GRegKey key(platform::HKEY_CLASSES_ROOT, filename.Mid(static_cast<size_t>(dot)), false);
  const char* type = key.GetString("Content Type", nullptr);
  if (type && (std::strchr(type, '\r') || std::strchr(type, '\n'))) RaiseSmtpAttachmentError(number, "Content-Type");
  return type ? GStr(type) : GStr(kSmtpDefaultAttachmentType);
}

// The boundary of a multipart body: the local time and the start of a
// digest of the moment and the options.
GStr SmtpBoundary(const refptr<ZenItem>& options) {
  const GPageHost* host = GPageHost::Get();
  GMD5 digest;
  const GStr seed = GStr::Printf("%ld = %d @ %.6lf", static_cast<long>(host ? host->GetRequestCount() : 0),
                                 platform::CrtRand(), static_cast<double>(platform::NowMs()) / 86400000.0);
  digest.Update(seed.c_str(), static_cast<long>(seed.GetLength()));
  if (options && options->GetData()) options->GetData()->Dump(digest);
  return GStr::Printf("----=_%s/%.16s", SmtpLocalStamp("%Y%m%d%H%M%S", false).c_str(), digest.HexDigest());
}

// The text as the inside of a MIME quoted string: each quote and
// backslash gets a backslash before it, so that a file name holding them
// keeps its parameter whole.
GStr QuotedStringContent(const GStr& text) {
  GStr quoted;
  for (char c : text.view()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// Replaces the mail's body by the multipart body of the text and the
// attachments, and sets the mail's type, encoding and version for it.
void BuildSmtpMultipart(SmtpMail& mail, const ZenItem& attachments, const refptr<ZenItem>& options) {
  const GStr boundary = SmtpBoundary(options);
  GStr body = "This is a multi-part message in MIME format.\r\n\r\n--";
  body += boundary;
  body += "\r\nContent-Type: ";
  body += mail.content_type;
  body += "\r\nContent-Transfer-Encoding: ";
  body += mail.encoding;
  body += "\r\n\r\n";
  AssignSubstring(body, mail.body, 0, -1);
  const int count = attachments.GetCountOrNone();
  for (int i = 0; i < count; ++i) {
    const int number = i + 1;
    const refptr<ZenItem> attachment = attachments.GetListItem(i);
    if (!attachment || attachment->Type() != ZEN_LIST) RaiseSmtpAttachmentError(number, "[sublist]");
    body += "\r\n--";
    body += boundary;
    body += "\r\n";
    const refptr<ZenItem> filename_item = attachment->GetNamedItem("filename");
    if (!filename_item || filename_item->Type() != ZEN_STRING) RaiseSmtpAttachmentError(number, "filename");
    const GStr filename = filename_item->GetCStr();
    const GStr type = SmtpAttachmentType(*attachment, filename, number);
    GStr encoded_name = filename;
    if (!MimeEncodeWord(encoded_name, mail.charset.c_str())) encoded_name = QuotedStringContent(encoded_name);
    body.AppendFormat("Content-Type: %s; name=\"%s\"\r\n", type.c_str(), encoded_name.c_str());
    body.AppendFormat("Content-Disposition: attachment; filename=\"%s\"\r\n", encoded_name.c_str());
    const refptr<ZenItem> data = attachment->GetNamedItem("data");
    if (data && data->Type() == ZEN_STRING) {
      GStr text = data->GetCStr();
      MimeEncodeWord(text, nullptr);
      body += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      body += text;
    } else if (data && data->Type() == ZEN_BINARY) {
      body += "Content-Transfer-Encoding: base64\r\n\r\n";
      body += Base64Encode(data->GetBinaryData(), static_cast<size_t>(data->GetBinaryLength()), true);
    } else {
      RaiseSmtpAttachmentError(number, "data");
    }
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  mail.body = body;
  mail.content_type = GStr::Printf("multipart/mixed; boundary=\"%s\"", boundary.c_str());
  mail.encoding = "7bit";
  mail.mime_version = "1.0";
}

// Appends body to message with a "." before every line that begins with
// one, the first line included.
void AppendDotStuffed(GStr& message, const GStr& body) {
  const char* s = body.c_str();
  const size_t length = body.GetLength();
  size_t pos = 0;
  while (pos < length) {
    if (s[pos] == '.') message += '.';
    const char* feed = static_cast<const char*>(std::memchr(s + pos, '\n', length - pos));
    const size_t next = feed ? static_cast<size_t>(feed - s) + 1 : length;
    AssignSubstring(message, body, pos, static_cast<long>(next - pos));
    pos = next;
  }
}

// The leading decimal number of a reply; -1 without one.
int SmtpReplyCode(const GStr& reply) {
  const char* p = reply.c_str();
  if (*p < '0' || *p > '9') return -1;
  int code = 0;
  for (; *p >= '0' && *p <= '9' && code < 100000; ++p) code = code * 10 + (*p - '0');
  return code;
}

// smtp::send(header options, body [, attachments]): true once the server
// has accepted the mail; every failure is raised.
bool SmtpSend(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "smtp_send");
  result.SetBool(false);
  const refptr<ZenItem> options = args.GetListItem(0);
  ValidateFuncArgParams(options, "smtp::send", "header", kSmtpOptions);

  SmtpMail mail;
  mail.body = EncodeSmtpBody(FuncArgText(args, 1));
  ReadSmtpOptions(options, mail, trace);
  const GPageRequest* request = SmtpCallerRequest();
  const GStr date = SmtpDate();
  const GStr message_id = GStr::Printf("<%s-%d-%ld@%s>", SmtpLocalStamp("%Y%m%d%H%M%S", true).c_str(),
                                       platform::ProcessId(), static_cast<long>(request ? request->GetGlobalId() : 0),
                                       mail.client.c_str());
  if (args.GetCountOrNone() > 2) BuildSmtpMultipart(mail, FuncArg(args, 2), options);

  // The sender and the recipients are read before any connection, so that
  // a malformed one is refused without contacting the server.
  const SmtpSender sender = ParseSmtpSender(mail.from, mail.charset, "from");
  GStr envelope_sender = sender.address;
  if (mail.has_errors_to) envelope_sender = ParseSmtpSender(mail.errors_to, mail.charset, "errors-to").address;
  SmtpRecipients recipients = ReadSmtpRecipients(mail.to, mail.cc, mail.bcc, mail.charset);
  GStr subject = mail.subject;
  MimeEncodeWord(subject, mail.charset.c_str());

  SmtpExchange exchange{mail.client, envelope_sender, std::move(recipients.envelope), GStr()};
  GStr& message = exchange.message;
  message = "From: ";
  message += sender.header;
  message += "\r\nTo: ";
  message += recipients.to_header;
  if (mail.has_cc) {
    message += "\r\nCc: ";
    message += recipients.cc_header;
  }
  if (mail.has_reply_to) {
    message += "\r\nReply-To: ";
    message += mail.reply_to;
  }
  message += "\r\nSubject: ";
  message += subject;
  message += "\r\nDate: ";
  message += date;
  message += "\r\nMessage-ID: ";
  message += message_id;
  message += "\r\nX-Mailer: ";
  message += mail.mailer;
  message += "\r\nMIME-Version: ";
  message += mail.mime_version;
  message += "\r\nContent-Type: ";
  message += mail.content_type;
  message += "\r\nContent-Transfer-Encoding: ";
  message += mail.encoding;
  message += "\r\n\r\n";
  AppendDotStuffed(message, mail.body);
  mail.body = GStr();
  message += "\r\n.\r\n";
  trace.Printf("Checks done.");

  GSocket socket(mail.host, mail.port, mail.connect_timeout);
  const GFuncsHost* engine = GFuncsHost::Get();
  const uint32_t io_timeout = engine ? engine->GetSMTPTimeout() : kDefaultSMTPTimeout;
  socket.SetIoTimeout(static_cast<int>(std::min<uint32_t>(io_timeout, INT32_MAX / 1000)));
  trace.Printf("GSocket created");
  if (!socket.Connect(nullptr, 0, 0)) {
    FuncError('S', 23)
        .Param("host", mail.host)
        .ParamInt("port", mail.port)
        .Param("description", GSocket::LastErrorText())
        .Raise();
  }
  RunSmtpExchange(socket, exchange);
  result.SetBool(true);
  return true;
}

// One step of the dialogue over a connected client.
class SmtpDialogue {
 public:
  explicit SmtpDialogue(GSocket& socket) : socket_(socket) {}

  // Reads a reply; raises S021 unless its code is first or second (second
  // 0: only first).
  void Expect(int first, int second, const char* expected, const GStr& command) {
    const GStr reply = socket_.GetResponse();
    const int code = reply.IsEmpty() ? -1 : SmtpReplyCode(reply);
    if (code == first || (second != 0 && code == second)) return;
    Fail(reply, expected, command);
  }
  // Sends text and reads a reply as Expect does; a send that fails is a
  // missing reply.
  void Command(const GStr& text, int first, int second, const char* expected, const GStr& command) {
    if (!socket_.Send(text.view())) Fail(GStr(), expected, command);
    Expect(first, second, expected, command);
  }

 private:
  [[noreturn]] void Fail(const GStr& reply, const char* expected, const GStr& command) {
    FuncError('S', 21)
        .Param("response", reply.IsEmpty() ? GStr("(NULL)") : reply)
        .Param("expected", expected)
        .Param("command", command)
        .Raise();
  }

  GSocket& socket_;
};

}  // namespace

SmtpRecipients ReadSmtpRecipients(const GStr& to, const GStr& cc, const GStr& bcc, const GStr& charset) {
  SmtpRecipients recipients;
  RecipientHeader to_header;
  RecipientHeader cc_header;
  ParseSmtpRecipients(to, charset, "to", &to_header, &recipients.envelope);
  ParseSmtpRecipients(cc, charset, "cc", &cc_header, &recipients.envelope);
  ParseSmtpRecipients(bcc, charset, "bcc", nullptr, &recipients.envelope);
  recipients.to_header = to_header.Text();
  recipients.cc_header = cc_header.Text();
  return recipients;
}

void RunSmtpExchange(GSocket& socket, const SmtpExchange& exchange) {
  GTraceScope trace(ThreadTracer(), "smtp_dialogue");
  SmtpDialogue dialogue(socket);
  dialogue.Expect(220, 0, "220", "server greeting");
  const GStr helo = GStr::Printf("HELO %.128s", exchange.client.c_str());
  dialogue.Command(helo + "\r\n", 250, 0, "250", helo);
  const GStr mail_from = GStr::Printf("MAIL FROM:%.255s", exchange.sender.c_str());
  dialogue.Command(mail_from + "\r\n", 250, 0, "250", mail_from);
  for (const GStr& recipient : exchange.recipients) {
    const GStr rcpt = GStr::Printf("RCPT TO:<%.255s>", recipient.c_str());
    dialogue.Command(rcpt + "\r\n", 250, 251, "250/251", rcpt);
  }
  trace.Printf("TO ok");
  dialogue.Command("DATA\r\n", 354, 0, "354", "DATA");
  trace.Printf("DATA ok");
  dialogue.Command(exchange.message, 250, 0, "250", "message data");
  trace.Printf("DATA body ok");
  socket.Send("QUIT\r\n");
  socket.Close();
}

const FuncTableRow kSmtpFunctions[] = {
    {"send", SmtpSend, 2, {ZEN_LIST, ZEN_STRING}},
    {"send", SmtpSend, 2, {ZEN_HASH, ZEN_STRING}},
    {"send", SmtpSend, 3, {ZEN_LIST, ZEN_STRING, ZEN_LIST}},
    {"send", SmtpSend, 3, {ZEN_HASH, ZEN_STRING, ZEN_LIST}},
    {nullptr, nullptr, 0, {}},
};
