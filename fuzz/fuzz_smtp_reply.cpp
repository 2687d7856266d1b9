// Fuzzes the mail dialogue with the server's side of it: the bytes come
// over a socket pair, already sent and ended, as a server would send them.
// The dialogue must end, either done or with the protocol error S021 whose
// expectation and command are those of one of its steps.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/lib/func_smtp.h"
#include "common/lib/gsocket.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "platform/tcpsocket.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::unique_ptr<platform::TcpSocket> server = platform::TcpSocket::Adopt(ends[1]);
  if (size > 0 && !server->SendAll(data, size, 5000)) std::abort();
  server->ShutdownSend();
  GSocket client("", 0, 1);
  client.SetIoTimeout(5);
  client.Attach(platform::TcpSocket::Adopt(ends[0]));
  SmtpExchange exchange{"client.example", "<from@example.org>", {"a@example.org", "b@example.org"},
                        "Subject: x\r\n\r\nbody\r\n.\r\n"};
  try {
    RunSmtpExchange(client, exchange);
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    const GErrMsg* message = failure->GetMessage();
    if (!message || message->GetCode() != "S021") std::abort();
    const refptr<ZenItem> expected = message->GetParam("expected");
    const refptr<ZenItem> command = message->GetParam("command");
    if (!expected || !command) std::abort();
    static const char* const kSteps[][2] = {{"220", "server greeting"},
                                            {"250", "HELO client.example"},
                                            {"250", "MAIL FROM:<from@example.org>"},
                                            {"250/251", "RCPT TO:<a@example.org>"},
                                            {"250/251", "RCPT TO:<b@example.org>"},
                                            {"354", "DATA"},
                                            {"250", "message data"}};
    bool known = false;
    for (const auto& step : kSteps) known |= expected->GetCStr() == step[0] && command->GetCStr() == step[1];
    if (!known) std::abort();
  }
  return 0;
}
