// A master document released while other threads still clone its root
// element: every clone stays whole and the storage outlives the master.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/msxml_doc.h"

namespace {

using platform::ComPtr;

// Builds a document of 200 items and, in each of 8 rounds, lets 4 threads deep-clone its root
// while the main thread drops the master. Each thread takes the root, gives up its document
// reference and raises ready; the main thread waits for half of them, so the release falls among
// the clones. From then on the root references have to keep the storage alive.
TEST(MsxmlStressTest, AMasterReleasedWhileOthersCloneIt) {
  std::string bytes = "<r>";
  for (int i = 0; i < 200; ++i) bytes += "<item uid=\"" + std::to_string(i) + "\">text</item>";
  bytes += "</r>";
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    ComPtr<platform::IXMLDOMDocument2> master = testing_support::LoadedDocument(bytes);
    std::atomic<int> ready{0};
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each cloner holds its own reference, as a cache user does.
      ComPtr<platform::IXMLDOMDocument2> held = master;
      threads.emplace_back([held = std::move(held), &ready, &whole]() mutable {
        ComPtr<platform::IXMLDOMElement> root;
        held->get_documentElement(root.Out());
        held.Reset();
        ready.fetch_add(1);
        for (int i = 0; i < 3; ++i) {
          ComPtr<platform::IXMLDOMNode> copy;
          ComPtr<platform::IXMLDOMElement> element;
          ComPtr<platform::IXMLDOMNodeList> list;
          if (root->cloneNode(platform::VARIANT_TRUE, copy.Out()) != platform::kOk) return;
          copy->QueryInterface(platform::IID_IXMLDOMElement, element.OutVoid());
          ComPtr<platform::IXMLDOMDocument2> clone = testing_support::NewDocument();
          clone->putref_documentElement(element.get());
          const platform::Bstr query("//*[@uid]");
          const platform::Bstr text("changed");
          clone->selectNodes(query.get(), list.Out());
          int32_t length = 0;
          list->get_length(&length);
          element->put_text(text.get());
          // A clone counts as whole when the query found all 200 items with a uid.
          if (length == 200) whole.fetch_add(1);
        }
      });
    }
    while (ready.load() < kThreads / 2) std::this_thread::yield();
    master.Reset();
    for (std::thread& thread : threads) thread.join();
    // Three clones in each of 4 threads give 12; a thread that returns early on a failed cloneNode
    // leaves the sum short.
    EXPECT_EQ(whole.load(), kThreads * 3);
  }
}

}  // namespace
