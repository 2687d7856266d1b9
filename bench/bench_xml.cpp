// The engine's XML parser against libxml2's xmlReadMemory on the same bytes
// (MB/s): a 1 MB text shaped like UI node definitions, a 1 MB text of long
// comments and CDATA sections and a 50 MB document that is one text node
// (libxml2 reads it as `xmllint --noout --huge` does: plain `xmllint
// --noout` refuses a text node over 10 MB); copying and rehashing a
// 5,000-node tree;
// and one start tag with up to 100,000 attributes, whose time must grow
// linearly with the count.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <memory>
#include <string>

#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;

// About 1 MB of nested windows, grids and rows with attributes, labels,
// references and blank lines, as UI node definitions look.
std::string ZulText() {
  std::string text = "<?xml version=\"1.0\"?>\n<zul id=\"root\">\n";
  for (int i = 0; text.size() < kTextBytes; ++i) {
    text += "  <window id=\"w" + std::to_string(i) + "\" title=\"Orders &amp; stock\" border=\"normal\" uid=\"t" +
            std::to_string(i) + "\">\n    <grid id=\"g\" width=\"100%\">\n";
    for (int row = 0; row < 8; ++row) {
      text += "      <row id=\"r" + std::to_string(row) + "\"><label value=\"Amount &lt; limit\"/>"
              "<textbox id=\"t\" maxlength='20' constraint=\"no empty\"/>Text of the row</row>\n";
    }
    text += "    </grid>\n    <button id=\"ok\" label='OK' onClick=\"save()\"/>\n  </window>\n";
  }
  return text + "</zul>\n";
}

// About 1 MB of comments and CDATA sections of 4 KB each inside one element.
std::string CommentText() {
  const std::string filler(4000, 'c');
  std::string text = "<doc>\n";
  while (text.size() < kTextBytes) {
    text += "<!-- " + filler + " -->\n<data><![CDATA[" + filler + " <b>&amp;</b> ]]></data>\n";
  }
  return text + "</doc>\n";
}

// One element holding 50 MB of text in lines of words, nothing to decode.
std::string OneTextNode() {
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again; 0123456789.\n";
  std::string text = "<doc>";
  text.reserve((50 << 20) + line.size() + 16);
  while (text.size() < (50 << 20)) text += line;
  return text + "</doc>\n";
}

void ParseOwn(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    refptr<XMLTree> tree = new XMLTree(nullptr);
    XMLNode root(tree.get());
    root.LoadText(text.c_str());
    benchmark::DoNotOptimize(root.ChildCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ParseLibxml2(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    xmlDocPtr doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) state.SkipWithError("libxml2 refused the text");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_XmlParseZul(benchmark::State& state) { ParseOwn(state, ZulText()); }
void BM_XmlParseZulLibxml2(benchmark::State& state) { ParseLibxml2(state, ZulText()); }
void BM_XmlParseComments(benchmark::State& state) { ParseOwn(state, CommentText()); }
void BM_XmlParseCommentsLibxml2(benchmark::State& state) { ParseLibxml2(state, CommentText()); }
BENCHMARK(BM_XmlParseZul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseZulLibxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseComments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseCommentsLibxml2)->Unit(benchmark::kMillisecond);
void BM_XmlParseOneTextNode(benchmark::State& state) { ParseOwn(state, OneTextNode()); }
void BM_XmlParseOneTextNodeLibxml2(benchmark::State& state) { ParseLibxml2(state, OneTextNode()); }
BENCHMARK(BM_XmlParseOneTextNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseOneTextNodeLibxml2)->Unit(benchmark::kMillisecond);

// Clone and Rehash of a tree of 5,000 elements (50 windows of 99 nested and
// sibling nodes, each with three attributes).
void BM_XmlCloneRehash5000(benchmark::State& state) {
  std::string text = "<r>";
  for (int i = 0; i < 50; ++i) {
    text += "<w id='w' a='1' b='2'>";
    for (int j = 0; j < 49; ++j) text += "<c id='c' a='1' b='2'><d id='d' a='1' b='2'/></c>";
    text += "</w>";
  }
  text += "</r>";
  refptr<XMLTree> tree = new XMLTree(nullptr);
  XMLNode root(tree.get());
  root.LoadText(text.c_str());
  for (auto _ : state) {
    std::unique_ptr<XMLNode> copy = XMLNode::Clone(root, nullptr, tree.get());
    copy->Rehash();
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations() * 5001);
}
BENCHMARK(BM_XmlCloneRehash5000)->Unit(benchmark::kMicrosecond);

// One start tag with n distinct attributes.
void BM_XmlManyAttributes(benchmark::State& state) {
  std::string text = "<a";
  for (int64_t i = 0; i < state.range(0); ++i) text += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
  text += "/>";
  for (auto _ : state) {
    refptr<XMLTree> tree = new XMLTree(nullptr);
    XMLNode root(tree.get());
    root.LoadText(text.c_str());
    benchmark::DoNotOptimize(root.ChildCount());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_XmlManyAttributes)->Arg(25000)->Arg(50000)->Arg(100000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
