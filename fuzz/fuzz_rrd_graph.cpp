// Fuzzes the planning of a statistics graph from its image name (no
// rrdtool runs): a name is refused with one of the three texts, or planned
// into a start text that is the name's text from its first "-" to its
// first ".", a span that is not negative, an output file in the log
// directory, and a command line whose start text is one argument and whose
// arguments carry no quote the planning added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/host/rrdgraph.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr char kProgram[] = "/usr/bin/rrdtool";
constexpr char kLogDirectory[] = "/var/log/a:b";
constexpr int64_t kNow = 1796990400;

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') != std::string::npos) return 0;
  RRDGraphPlan plan;
  const GStr refusal = PlanRRDGraph(GStr(name), kProgram, kLogDirectory, kNow, &plan);
  if (!refusal.IsEmpty()) {
    const std::string_view text = refusal.view();
    if (text != "Illegal image!" && text != "Unknown graph!") std::abort();
    return 0;
  }
  if (name.find_first_of("/\\") != std::string::npos) std::abort();
  const size_t dash = name.find('-');
  const size_t dot = name.find('.');
  if (plan.start.view() != std::string_view(name).substr(dash, dot - dash)) std::abort();
  if (plan.span < 0) std::abort();
  if (plan.output != std::string(kLogDirectory) + "/" + name) std::abort();
  bool start_found = false;
  for (size_t i = 0; i + 1 < plan.command.size(); ++i) {
    if (plan.command[i] == "-s" && plan.command[i + 1] == plan.start.view()) start_found = true;
  }
  if (!start_found) std::abort();
  const bool name_has_quote = name.find('"') != std::string::npos;
  for (const std::string& argument : plan.command) {
    if (!name_has_quote && argument.find('"') != std::string::npos) std::abort();
  }
  return 0;
}
