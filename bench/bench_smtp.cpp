// smtp::send and the line client beside Python doing the same work against
// the same servers on 127.0.0.1: a short mail and a mail with a 10 MB binary
// attachment sent to one aiosmtpd server (smtplib with email.message, as a
// page author's script would), and 100 MB of lines read from one line
// server (socket.makefile().readline()). One clock on both sides: the CPU
// time of the client alone (the engine's thread; the Python process, which
// measures itself around the work, its start-up left out). The sides take
// turns; a row reports the medians and Python's time over the engine's
// (above 1 the engine is faster). The load average is printed first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/brief.h"
#include "common/base/zendata.h"
#include "common/lib/gsocket.h"
#include "common/host/librarytables.h"
#include "common/lib/libtables.h"
#include "platform/threadtimes.h"
#include "tests/fixture_process.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

const int kSmtpBenchSamples = bench_support::Rounds(5);
const int kSmtpShortMails = static_cast<int>(bench_support::Sized(200, 5));
const size_t kSmtpAttachmentBytes = bench_support::Sized(10u << 20, 256u << 10);
const int kSmtpLineCount = static_cast<int>(bench_support::Sized(1000000, 10000));
constexpr int kSmtpLineLength = 98;  // 100 bytes with CR LF: 100 MB in all

double SmtpBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double SmtpThreadSeconds() { return static_cast<double>(platform::ThreadCpuNanoseconds()) / 1e9; }

// The sides take turns, each first in every other round; returns each
// side's median seconds, the first side's as the row's time.
std::vector<double> SmtpAlternated(benchmark::State& state, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  for (auto _ : state) {
    for (int k = 0; k < kSmtpBenchSamples; ++k) {
      for (size_t s = 0; s < sides.size(); ++s) {
        const size_t side = (s + static_cast<size_t>(k)) % sides.size();
        times[side].push_back(sides[side]());
      }
    }
    state.SetIterationTime(SmtpBenchMedian(times[0]));
  }
  std::vector<double> medians;
  for (const auto& side : times) medians.push_back(SmtpBenchMedian(side));
  return medians;
}

void PrintSmtpBenchLoad() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average before the rows: %s\n", load.c_str());
}

// Runs a Python script that prints its own CPU seconds for the work; a
// negative time when it failed.
double PythonSeconds(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  return ::pclose(pipe) == 0 && read ? std::atof(line) : -1;
}

constexpr char kSmtpPythonSender[] = R"(import smtplib, sys, time
from email.message import EmailMessage
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = bytes((i * 7 + 3) % 256 for i in range(256)) * (size // 256) if size else b""
start = time.process_time()
for _ in range(count):
    message = EmailMessage()
    message["From"] = "sender@example.org"
    message["To"] = "rcpt@example.org"
    message["Subject"] = "Report"
    message.set_content("Hello,\nthe report is attached.\n")
    if size:
        message.add_attachment(data, maintype="application", subtype="octet-stream", filename="report.bin")
    with smtplib.SMTP("127.0.0.1", port) as client:
        client.send_message(message)
print(time.process_time() - start)
)";

constexpr char kSmtpPythonReader[] = R"(import socket, sys, time
port, expected = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
with socket.create_connection(("127.0.0.1", port)) as sock:
    lines = sock.makefile("rb")
    count = 0
    while lines.readline():
        count += 1
print(time.process_time() - start)
sys.exit(0 if count == expected else 1)
)";

// The engine's side: the library tables over an evaluation session.
class SmtpBenchEngine {
 public:
  SmtpBenchEngine() { RegisterLibraryFunctions(*host_.ZenFuncPtr()); }

  // Sends count mails (with the attachment when it is not empty); the CPU
  // seconds of the calling thread, negative when a send failed.
  double Send(int port, int count, const std::string& attachment) {
    refptr<ZenItem> options = ZenItem::List();
    options->ListAdd(*ZenItem::String("sender@example.org"), "from", true);
    options->ListAdd(*ZenItem::String("rcpt@example.org"), "to", true);
    options->ListAdd(*ZenItem::String("Report"), "subject", true);
    options->ListAdd(*ZenItem::Number(port, 0), "port", true);
    options->ListAdd(*ZenItem::String("bench.example"), "client", true);
    ZenItem args(ZenItemData::NewList());
    args.ListAdd(*options, GStr(), true);
    args.ListAdd(*ZenItem::String("Hello,\nthe report is attached.\n"), GStr(), true);
    if (!attachment.empty()) {
      refptr<ZenItem> item = ZenItem::List();
      item->ListAdd(*ZenItem::String("report.bin"), "filename", true);
      item->ListAdd(ZenItem(ZenItemData::NewBinary(attachment.data(), static_cast<long>(attachment.size()))), "data",
                    true);
      refptr<ZenItem> list = ZenItem::List();
      list->ListAdd(*item, GStr(), true);
      args.ListAdd(*list, GStr(), true);
    }
    const double start = SmtpThreadSeconds();
    for (int k = 0; k < count; ++k) {
      ZenItem result;
      try {
        if (!host_.ZenFuncPtr()->Call("smtp::send", result, args) || !result.AsBool()) return -1;
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        failure->Handled();
        return -1;
      }
    }
    return SmtpThreadSeconds() - start;
  }

 private:
  ZEvalHost host_;
  ZEvalSession session_;
};

std::string SmtpBenchAttachment() {
  std::string data(kSmtpAttachmentBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i % 256 * 7 + 3) % 256);
  return data;
}

// The two mails, beside smtplib (range 0: short mails, 1: the attachment).
void BM_SmtpSendBesidePython(benchmark::State& state) {
  PrintSmtpBenchLoad();
  const testing_support::TempDir dir("fennor_bench_smtp_");
  testing_support::FixtureProcess server("smtpd.py", {dir.path(), "--discard"});
  std::ofstream(dir.path() + "/send.py") << kSmtpPythonSender;
  const bool attached = state.range(0) == 1;
  const int count = attached ? 1 : kSmtpShortMails;
  const std::string attachment = attached ? SmtpBenchAttachment() : std::string();
  SmtpBenchEngine engine;
  const std::string python = "/usr/bin/python3 " + dir.path() + "/send.py " + std::to_string(server.port()) + " " +
                             std::to_string(count) + " " + std::to_string(attachment.size());
  bool failed = false;
  const std::vector<double> times = SmtpAlternated(
      state, {[&] {
                const double seconds = engine.Send(server.port(), count, attachment);
                failed |= seconds < 0;
                return seconds;
              },
              [&] {
                const double seconds = PythonSeconds(python);
                failed |= seconds < 0;
                return seconds;
              }});
  if (failed) state.SkipWithError("a side failed to send");
  state.counters["ours_ms_per_mail"] = times[0] * 1e3 / count;
  state.counters["python_ms_per_mail"] = times[1] * 1e3 / count;
  state.counters["python_time_over_ours"] = times[1] / times[0];
}
BENCHMARK(BM_SmtpSendBesidePython)
    ->ArgName("attachment")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 100 MB of lines through GetLine, beside readline on a socket file.
void BM_GetLineBesidePython(benchmark::State& state) {
  PrintSmtpBenchLoad();
  const testing_support::TempDir dir("fennor_bench_lines_");
  testing_support::FixtureProcess server(
      "lineserver.py", {"stream", std::to_string(kSmtpLineCount), std::to_string(kSmtpLineLength)});
  std::ofstream(dir.path() + "/read.py") << kSmtpPythonReader;
  const std::string python =
      "/usr/bin/python3 " + dir.path() + "/read.py " + std::to_string(server.port()) + " " + std::to_string(kSmtpLineCount);
  bool failed = false;
  const std::vector<double> times = SmtpAlternated(
      state, {[&] {
                // A thread of its own, which no earlier row left a thread
                // context (and its trace) on: the client alone is timed.
                double seconds = 0;
                std::thread reader([&] {
                  GSocket client("127.0.0.1", server.port(), 5);
                  client.SetIoTimeout(30);
                  const double start = SmtpThreadSeconds();
                  int count = 0;
                  if (!client.Connect(nullptr, 0, 0)) failed = true;
                  while (client.GetLine()) ++count;
                  seconds = SmtpThreadSeconds() - start;
                  failed |= count != kSmtpLineCount;
                });
                reader.join();
                return seconds;
              },
              [&] {
                const double seconds = PythonSeconds(python);
                failed |= seconds < 0;
                return seconds;
              }});
  if (failed) state.SkipWithError("a side did not read every line");
  const double mb = static_cast<double>(kSmtpLineCount) * (kSmtpLineLength + 2) / 1e6;
  state.counters["ours_MBps"] = mb / times[0];
  state.counters["python_MBps"] = mb / times[1];
  state.counters["python_time_over_ours"] = times[1] / times[0];
}
BENCHMARK(BM_GetLineBesidePython)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
