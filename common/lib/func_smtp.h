// The two halves of smtp::send that read outside input on their own: the
// recipient texts (to, cc, bcc) turned into headers and an envelope, and
// the dialogue with the server over a connected client.
#pragma once

#include <vector>

#include "common/base/gstr.h"

class GSocket;

// The recipients of a mail: the To and Cc header texts (entries separated
// by ", ", folded with "\r\n " before column 72) and the bare addresses the
// server is asked to deliver to, in order (to, cc, bcc; those holding "@").
struct SmtpRecipients {
  GStr to_header;
  GStr cc_header;
  std::vector<GStr> envelope;
};

// Reads the recipient texts; quoted display names are encoded with the
// charset. A quote or "<" that never closes raises S020 naming the option.
SmtpRecipients ReadSmtpRecipients(const GStr& to, const GStr& cc, const GStr& bcc, const GStr& charset);

// What the dialogue sends: the client name for HELO, the envelope sender
// (in angle brackets), the recipients, and the message ready for DATA
// (dot-stuffed and ended by "\r\n.\r\n").
struct SmtpExchange {
  GStr client;
  GStr sender;
  std::vector<GStr> recipients;
  GStr message;
};

// Greeting, HELO, MAIL FROM, RCPT TO for each recipient, DATA, the
// message, then QUIT without waiting. A reply other than the one due (or
// none, or a send that fails) raises S021 with "response", "expected" and
// "command".
void RunSmtpExchange(GSocket& socket, const SmtpExchange& exchange);
