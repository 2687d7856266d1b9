// Fuzzes the line client's reading: the bytes after the first arrive over a
// socket pair in pieces whose sizes the first byte's generator chooses, and
// GetLine is asked for each line as soon as its line end has been sent. The
// lines must be the bytes between line ends, one CR before the LF dropped
// and cut at a NUL byte; the last unterminated piece comes once, then
// nothing.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/lib/gsocket.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "platform/tcpsocket.h"

namespace {

// The lines a reader must see in text, by the rules above.
std::vector<std::string> ExpectedTcpLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.substr(0, line.find('\0')));
    start = end + 1;
  }
  return lines;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzEngine();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::minstd_rand pieces(data[0]);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  GSocket client("", 0, 1);
  client.SetIoTimeout(5);
  client.Attach(platform::TcpSocket::Adopt(ends[0]));
  std::unique_ptr<platform::TcpSocket> peer = platform::TcpSocket::Adopt(ends[1]);
  const std::vector<std::string> expected = ExpectedTcpLines(text);
  size_t sent = 0;
  size_t taken = 0;
  size_t complete = 0;  // lines whose line end has been sent
  while (sent < text.size()) {
    const size_t piece = std::min<size_t>(text.size() - sent, 1 + pieces() % 700);
    if (!peer->SendAll(text.data() + sent, piece, 5000)) std::abort();
    for (size_t i = sent; i < sent + piece; ++i) complete += text[i] == '\n';
    sent += piece;
    for (; taken < complete; ++taken) {
      const char* line = client.GetLine();
      if (!line || expected[taken] != line) std::abort();
    }
  }
  peer->ShutdownSend();
  for (; taken < expected.size(); ++taken) {
    const char* line = client.GetLine();
    if (!line || expected[taken] != line) std::abort();
  }
  if (client.GetLine() != nullptr || client.GetLine() != nullptr) std::abort();
  return 0;
}
