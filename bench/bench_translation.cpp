// Building the per-user form of a tree against parsing its file again (µs):
// copying, translating, expanding and listing a 5,000-node tree with
// translated nodes and instances; and a translation lookup that falls back
// from "en-us" to "en" (ns).
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/base/zendata.h"
#include "common/cache/c_translation.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"

namespace {

// Both the tree and the translation record are built from this number, so they grow together: 250
// windows of 15 rows give 3,750 rows.
constexpr int kWindows = 250;

// 250 windows of 20 nodes each (5,000 nodes), every window with a
// translated title and two instances of a shared toolbar.
std::string TreeText() {
  std::string text = "<zul id=\"root\">\n<toolbar id=\"bar\"><button id=\"ok\" label=\"OK\"/></toolbar>\n";
  for (int i = 0; i < kWindows; ++i) {
    const std::string n = std::to_string(i);
    text += "<window id=\"w" + n + "\" uid=\"t" + n + "\" title=\"Window " + n + "\">\n";
    for (int row = 0; row < 15; ++row) {
      // The uids r0 to r14 repeat in every window, so 15 translation nodes serve all the rows.
      text += "<row id=\"r" + std::to_string(row) + "\" uid=\"r" + std::to_string(row) + "\" label=\"Row\">Text</row>\n";
    }
    text += "<instance interface=\"../bar\" id=\"b1\"/><instance interface=\"../bar\" id=\"b2\"/></window>\n";
  }
  return text + "</zul>\n";
}

// English texts for every window title and row label.
refptr<GCTranslation> Translations() {
  // The length of 17 keeps the embedded NULs, at the first of which a constructor without it would
  // stop: 11 letters, a NUL, "1:T" and two NULs. The literal is split because "\01" would be read
  // as one octal escape.
  std::string record = std::string("translation\0" "1:T\0\0", 17);
  // The count must equal the number of node() calls below: 250 titles and 15 labels make 265.
  record += std::to_string(kWindows + 15) + "{";
  // Window 7 gives the key "/m.xml/t7.en", then "/m.xml", "t7", "en" and a list of one attribute,
  // "title" with "Title 7", a NUL after each string.
  auto node = [&record](const std::string& uid, const std::string& attr, const std::string& text) {
    const std::string key = "/m.xml/" + uid + ".en";
    record += key + '\0' + "/m.xml" + '\0' + uid + '\0' + "en" + '\0' + "1{" + attr + '\0' + text + '\0' + "}";
  };
  for (int i = 0; i < kWindows; ++i) node("t" + std::to_string(i), "title", "Title " + std::to_string(i));
  for (int row = 0; row < 15; ++row) node("r" + std::to_string(row), "label", "Line");
  record += "}";
  std::istringstream in(record);
  in >> std::noskipws;
  refptr<GCTranslation> translations = new GCTranslation(nullptr);
  translations->Read(in);
  return translations;
}

// The base tree is parsed once, outside the timing. Each round translates and expands its own
// copy, so no round starts from a tree that is already translated.
void BM_UserTreeFromParsedTree(benchmark::State& state) {
  const std::string text = TreeText();
  refptr<XMLTree> base = new XMLTree(nullptr);
  base->SetRoot(std::make_unique<XMLNode>(base.get()));
  base->GetRoot()->LoadText(text.c_str());
  base->GetRoot()->Rehash();
  const refptr<GCTranslation> translations = Translations();
  for (auto _ : state) {
    refptr<XMLTree> copy = new XMLTree(nullptr);
    copy->SetRoot(XMLNode::Clone(*base->GetRoot(), nullptr, copy.get()));
    XMLNode& root = *copy->GetRoot();
    root.Rehash();
    // The record holds only "en" nodes, so asking for "en-us" makes the titles and labels depend
    // on the fallback.
    root.Translate("/m.xml", "en-us", *translations);
    root.ExpandInstances(0, nullptr);
    const refptr<ZenItem> list = ZenItem::List();
    root.ToList(*list);
    benchmark::DoNotOptimize(list.get());
  }
}
BENCHMARK(BM_UserTreeFromParsedTree)->Unit(benchmark::kMicrosecond);

// Repeats the set-up steps of the benchmark above, but inside the timed loop; nothing is
// translated, expanded or listed here.
void BM_ParseTreeAgain(benchmark::State& state) {
  const std::string text = TreeText();
  for (auto _ : state) {
    refptr<XMLTree> tree = new XMLTree(nullptr);
    tree->SetRoot(std::make_unique<XMLNode>(tree.get()));
    tree->GetRoot()->LoadText(text.c_str());
    tree->GetRoot()->Rehash();
    benchmark::DoNotOptimize(tree->GetRoot()->ChildCount());
  }
}
BENCHMARK(BM_ParseTreeAgain)->Unit(benchmark::kMicrosecond);

// "t7" exists because there are more than seven windows, and only as "en", so the lookup measured
// is a fallback that finds its node, not a miss.
void BM_FindNodeWithFallback(benchmark::State& state) {
  const refptr<GCTranslation> translations = Translations();
  const GStr guid = "/m.xml";
  const GStr uid = "t7";
  for (auto _ : state) {
    refptr<TranslationNode> node = translations->FindNode(guid, uid, "en-us", false);
    benchmark::DoNotOptimize(node.get());
  }
}
BENCHMARK(BM_FindNodeWithFallback);

}  // namespace
