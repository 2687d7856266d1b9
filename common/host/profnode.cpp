// The nodes of a request's profile and their report.
#include "common/host/profnode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Depth of the first node of the walk: deeper than any name.
constexpr int32_t kNoDepth = 999;
// Nodes faster than this (milliseconds) are not reported.
constexpr double kShortestReported = 0.1;
// The columns after the name take this many characters.
constexpr int kColumnsWidth = 42;

int32_t LeadingDots(const GStr& name) {
  int32_t dots = 0;
  while (static_cast<size_t>(dots) < name.GetLength() && name[static_cast<size_t>(dots)] == '.') ++dots;
  return dots;
}

}  // namespace

GProfNode::GProfNode(uint32_t seq, const GStr& name) : seq(seq), name(name), depth(LeadingDots(name)) {}

GStr FormatProfile(const GProfileMap& nodes, int64_t frequency) {
  if (frequency == 0) return GStr();
  int32_t min_depth = kNoDepth;
  GStr reference;
  int64_t total = 0;
  int width = 0;
  std::vector<const GProfNode*> ordered;
  nodes.ForEach([&](const GStr&, const refptr<GProfNode>& node) {
    if (node->depth < min_depth || node->seq == 0) {
      min_depth = node->depth;
      if (node->name != reference) {
        reference = node->name;
        total = 0;
      }
    }
    if (node->depth == min_depth && node->name == reference) total += node->ticks;
    width = std::max(width, static_cast<int>(node->name.GetLength()));
    ordered.push_back(node.get());
  });
  if (ordered.empty()) return GStr();
  std::stable_sort(ordered.begin(), ordered.end(), [](const GProfNode* a, const GProfNode* b) { return a->seq < b->seq; });
  const std::string equals(static_cast<size_t>(width + kColumnsWidth), '=');
  const std::string dashes(static_cast<size_t>(width + kColumnsWidth), '-');
  GStr report = GStr::Printf("%*s        Total time     Count    Per count\n%s\n", width, "", equals.c_str());
  for (const GProfNode* node : ordered) {
    const double ms = static_cast<double>(node->ticks) * 1000.0 / static_cast<double>(frequency);
    if (ms < kShortestReported) continue;
    // A reference total of 0 would divide by zero: the share is then 0.
    const double share = total == 0 ? 0.0 : static_cast<double>(node->ticks) * 100.0 / static_cast<double>(total);
    report.AppendFormat("%-*s %5.1lf%% %10.1lfms %6lu  %10.1lfms\n", width, node->name.c_str(), share, ms,
                        static_cast<unsigned long>(node->count), ms / node->count);
  }
  report += std::string_view(dashes);
  report += "\n\n\n";
  return report;
}
