// The XML layer's costs: loading through the document object against a
// bare xmlReadMemory of the same bytes, and cloning a 1 MB document's
// element into a new document against parsing the bytes again. The msxml::
// built-ins from pages: parse_xml beside xmlReadMemory of the same bytes
// (both by this thread's CPU time, in turns), transforms of a cached 1 MB
// document per second at 1, 4 and 8 threads (the COM call lock serialises
// them), and one transform beside xsltproc's own apply time for the same
// files ("--timing --repeat", its start-up and parsing left out). Both
// sides of that row are timed by the wall clock, so the run is pinned to
// one core (taskset -c N); the samples alternate, each pair's outputs are
// compared, and the row reports the medians and the load.
// The DOM from page expressions (selectNodes, then getAttribute of each
// node found) beside PHP's DOM and DOMXPath on the same document, each side
// timed by its CPU time.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/php_beside.h"
#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "tests/command_output.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

using platform::ComPtr;

// About size bytes of orders with attributes and text.
std::string Document(size_t size) {
  std::string bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orders>\n";
  for (int i = 0; bytes.size() < size; ++i) {
    bytes += "  <order id=\"" + std::to_string(i) + "\" uid=\"o" + std::to_string(i) +
             "\" customer=\"Zo\xC3\xAB\"><item qty=\"2\">Bolts &amp; nuts</item></order>\n";
  }
  return bytes + "</orders>\n";
}

ComPtr<platform::IXMLDOMDocument2> NewDocument() {
  platform::Guid clsid;
  platform::CLSIDFromProgID(u"Msxml2.FreeThreadedDOMDocument.6.0", &clsid);
  ComPtr<platform::IXMLDOMDocument2> document;
  platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IXMLDOMDocument2,
                             document.OutVoid());
  return document;
}

// Loads the bytes through a byte-array VARIANT.
bool Load(platform::IXMLDOMDocument2* document, const std::string& bytes) {
  platform::VARIANT source;
  platform::VariantInit(&source);
  source.vt = platform::VT_ARRAY | platform::VT_UI1;
  source.parray = platform::SafeArrayCreateVector(platform::VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  std::memcpy(source.parray->pvData, bytes.data(), bytes.size());
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  document->load(source, &loaded);
  platform::VariantClear(&source);
  return loaded == platform::VARIANT_TRUE;
}

void BM_LoadThroughLayer(benchmark::State& state) {
  const std::string bytes = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    if (!Load(document.get(), bytes)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadThroughLayer)->Arg(64 << 10)->Arg(1 << 20);

void BM_XmlReadMemory(benchmark::State& state) {
  const std::string bytes = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOENT);
    if (!doc) state.SkipWithError("parse failed");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XmlReadMemory)->Arg(64 << 10)->Arg(1 << 20);

void BM_CloneOneMegabyte(benchmark::State& state) {
  const std::string bytes = Document(1 << 20);
  ComPtr<platform::IXMLDOMDocument2> master = NewDocument();
  Load(master.get(), bytes);
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMElement> root;
    ComPtr<platform::IXMLDOMNode> copy;
    ComPtr<platform::IXMLDOMElement> element;
    master->get_documentElement(root.Out());
    root->cloneNode(platform::VARIANT_TRUE, copy.Out());
    copy->QueryInterface(platform::IID_IXMLDOMElement, element.OutVoid());
    ComPtr<platform::IXMLDOMDocument2> clone = NewDocument();
    clone->putref_documentElement(element.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CloneOneMegabyte);

void BM_ParseOneMegabyteAgain(benchmark::State& state) {
  const std::string bytes = Document(1 << 20);
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    Load(document.get(), bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseOneMegabyteAgain);

// The stylesheet of the transform rows: two sums over the whole document.
constexpr char kBenchSumXsl[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of select=\"sum(//item/@qty)\"/>:"
    "<xsl:value-of select=\"count(//order[@id mod 7 = 0])\"/></xsl:template></xsl:stylesheet>";
// How many times xsltproc applies the stylesheet in one process.
constexpr int kXsltprocRepeats = 20;

// One engine for the page rows, with the 1 MB document and the stylesheet
// in its source directory, cached by a first run.
testing_support::PageRunner& TransformRunner() {
  static testing_support::PageRunner* runner = [] {
    auto* made = new testing_support::PageRunner;
    made->WriteFile("/big.xml", Document(1 << 20));
    made->WriteFile("/sum.xsl", kBenchSumXsl);
    made->WriteFile("/transform.zml", "${msxml::transform('/big.xml', '/sum.xsl')}");
    made->Run("/transform.zml");
    return made;
  }();
  return *runner;
}

// One xsltproc sample: the seconds of one apply by its own timing of
// kXsltprocRepeats applies (its start-up and parsing left out; negative
// when its report cannot be read), and the output it wrote, which passes
// through the file at output_path.
bench_support::Sample XsltprocSample(const std::string& directory, const std::string& output_path) {
  const std::string report = testing_support::CommandOutput(
      "cd '" + directory + "' && xsltproc --timing --repeat sum.xsl big.xml 2>&1 >'" + output_path + "'");
  const size_t at = report.find("Applying stylesheet ");
  int times = 0;
  double milliseconds = -1;
  bench_support::Sample sample;
  if (at != std::string::npos &&
      std::sscanf(report.c_str() + at, "Applying stylesheet %d times took %lf ms", &times, &milliseconds) == 2 &&
      times > 0) {
    sample.seconds = milliseconds / times / 1e3;
  }
  sample.text = testing_support::ReadFile(output_path);
  return sample;
}

// One transform of the cached 1 MB document from a page beside one apply by
// xsltproc, both by the wall clock (xsltproc times itself so), each sample's
// outputs compared.
void BM_TransformBesideXsltproc(benchmark::State& state) {
  testing_support::PageRunner& runner = TransformRunner();
  const testing_support::TempDir scratch("fennor_bench_xsltproc_");
  const std::string output_path = scratch / "output";
  bench_support::CompareSides(
      state, bench_support::OtherSide{"xsltproc", 1},
      [&] {
        const auto started = std::chrono::steady_clock::now();
        const testing_support::PageRun run = runner.Run("/transform.zml");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        return bench_support::Sample{took.count(), run.exception ? std::string("error") : run.output};
      },
      [&] { return XsltprocSample(runner.SourceDir(), output_path); },
      [](const bench_support::Sample& mine, const bench_support::Sample& theirs) -> std::string {
        if (theirs.seconds < 0) return "xsltproc (the package xsltproc) gave no timing";
        if (mine.text != theirs.text) return "the engine and xsltproc wrote different outputs";
        return "";
      });
}
BENCHMARK(BM_TransformBesideXsltproc)->Apply(bench_support::ConfigureRow);

void BM_TransformsPerSecond(benchmark::State& state) {
  testing_support::PageRunner& runner = TransformRunner();
  for (auto _ : state) {
    if (runner.Run("/transform.zml").output.empty()) state.SkipWithError("no output");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["load"] = bench_support::LoadAverage();
}
BENCHMARK(BM_TransformsPerSecond)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The options the plain xmlReadMemory side parses with: no network, no
// entity expansion beyond the predefined ones.
constexpr int kBarePlainOptions = XML_PARSE_NONET | XML_PARSE_NOENT;
// The options the document object parses with (its texts shorter than two
// pointers kept inside their nodes).
constexpr int kBareLayerOptions = kBarePlainOptions | XML_PARSE_COMPACT;

// The thread's CPU seconds of repeats calls of work, divided by them.
template <class Work>
double CpuSecondsPerCall(int repeats, Work work) {
  const double start = bench_support::ThreadCpuSeconds();
  for (int k = 0; k < repeats; ++k) work();
  return (bench_support::ThreadCpuSeconds() - start) / repeats;
}

// parse_xml from a page beside xmlReadMemory of the same bytes, each side
// timed by the CPU time of this thread (the page runs on it) and the sides
// taking turns: the page that parses the text of its variable, the same
// page without the parse (the page run and the variable's copy, which the
// difference leaves out), xmlReadMemory with plain options and with the
// document object's. A sample is enough calls for about 2 MB; the row
// reports the medians, parse_xml's MB/s and xmlReadMemory's time over
// parse_xml's (above 1 parse_xml is faster), with and without the page.
void BM_ParseXmlBuiltin(benchmark::State& state) {
  testing_support::PageRunner& runner = TransformRunner();
  const std::string bytes = Document(static_cast<size_t>(state.range(0)));
  testing_support::PageInput input;
  input.variables = {{"x", bytes}};
  runner.WriteFile("/parse.zml", "${d = msxml::parse_xml(x)}${d.documentElement.tagName}");
  runner.WriteFile("/noparse.zml", "${d = x}orders");
  const int repeats = std::max(1, static_cast<int>((2 << 20) / bytes.size()));
  bool parsed = true;
  const auto page = [&](const char* path) {
    if (runner.Run(path, input).output != "orders") parsed = false;
  };
  const auto bare = [&](int options) {
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options);
    if (!doc) parsed = false;
    xmlFreeDoc(doc);
  };
  std::vector<double> engine;
  std::vector<double> page_only;
  std::vector<double> plain;
  std::vector<double> same_options;
  for (auto _ : state) {
    for (int sample = 0; sample < bench_support::SamplesPerSide(); ++sample) {
      engine.push_back(CpuSecondsPerCall(repeats, [&] { page("/parse.zml"); }));
      page_only.push_back(CpuSecondsPerCall(repeats, [&] { page("/noparse.zml"); }));
      plain.push_back(CpuSecondsPerCall(repeats, [&] { bare(kBarePlainOptions); }));
      same_options.push_back(CpuSecondsPerCall(repeats, [&] { bare(kBareLayerOptions); }));
    }
    state.SetIterationTime(bench_support::MedianOf(engine));
  }
  if (!parsed) state.SkipWithError("a side did not parse the document");
  const double engine_ms = bench_support::MedianOf(engine) * 1e3;
  const double page_ms = bench_support::MedianOf(page_only) * 1e3;
  const double plain_ms = bench_support::MedianOf(plain) * 1e3;
  state.counters["parse_xml_ms"] = engine_ms;
  state.counters["page_without_parse_ms"] = page_ms;
  state.counters["parse_xml_less_page_ms"] = engine_ms - page_ms;
  state.counters["xmlReadMemory_ms"] = plain_ms;
  state.counters["xmlReadMemory_same_options_ms"] = bench_support::MedianOf(same_options) * 1e3;
  state.counters["parse_xml_MBps"] = static_cast<double>(bytes.size()) / (1 << 20) / (engine_ms / 1e3);
  state.counters["xmlReadMemory_MBps"] = static_cast<double>(bytes.size()) / (1 << 20) / (plain_ms / 1e3);
  state.counters["xmlReadMemory_over_parse_xml"] = plain_ms / engine_ms;
  state.counters["xmlReadMemory_over_parse_xml_less_page"] = plain_ms / (engine_ms - page_ms);
  state.counters["load"] = bench_support::LoadAverage();
}
BENCHMARK(BM_ParseXmlBuiltin)->Arg(64 << 10)->Arg(1 << 20)->Apply(bench_support::ConfigureRow);

// The DOM row: passes of one selection over a cached document, each node's
// "uid" written after it; the document comes from the cache as a private
// copy on the engine's side and is deep-copied on PHP's.
constexpr int kDomBenchPasses = 20;
constexpr char kDomBenchQuery[] = "//order[@id mod 7 = 0]";

void BM_DomCallsBesidePhp(benchmark::State& state) {
  bench_support::PrintLoadAverage();
  testing_support::PageRunner runner;
  runner.WriteFile("/dom.xml", Document(64 << 10));
  runner.WriteFile("/dom.zml", std::string("${d = msxml::load_xml('/dom.xml')}<zrepeat count='") +
                                   std::to_string(kDomBenchPasses) + "'>${page::l = page::d.selectNodes('" +
                                   kDomBenchQuery + "')}<zrepeat count='page::l.length'>" +
                                   "${page::l.item(iter - 1).getAttribute('uid')},</zrepeat></zrepeat>");
  // The file is cached and the page prepared before the samples, as PHP's
  // document is parsed before its clock starts.
  runner.Run("/dom.zml");
  const std::string php_input = "$d = new DOMDocument(); $d->load('" + runner.SourceDir() + "/dom.xml')";
  const std::string php_passes = "$c = $d->cloneNode(true); $x = new DOMXPath($c); $r = ''; for ($p = 0; $p < " +
                                 std::to_string(kDomBenchPasses) + "; $p++) { foreach ($x->query('" + kDomBenchQuery +
                                 "') as $e) { $r .= $e->getAttribute('uid') . ','; } }";
  bench_support::CompareSides(
      state, bench_support::Planted([&] { return bench_support::RunPageSample(runner, "/dom.zml"); }),
      [](const std::string& mine, const std::string& php) { return !php.empty() && mine == php; }, php_input,
      php_passes, 1, "$keep[0]");
}
BENCHMARK(BM_DomCallsBesidePhp)->Apply(bench_support::ConfigureRow);

}  // namespace
