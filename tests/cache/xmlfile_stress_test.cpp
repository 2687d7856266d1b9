// XML files under concurrent use: eight threads take clones of one file and
// of two of its language instances while the file is replaced again and
// again. Every clone must be one whole version of the file, an instance's
// with its translated attribute.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/c_translation.h"
#include "common/cache/xmlfile.h"
#include "common/com/comobj.h"
#include "platform/files.h"
#include "tests/cache/cache_fixture.h"
#include "tests/msxml_doc.h"

namespace {

constexpr int kItems = 20;

// Version v of the file: every item holds v.
std::string Version(int v) {
  std::string text = "<shop v=\"" + std::to_string(v) + "\">";
  for (int i = 0; i < kItems; ++i) text += "<item uid=\"u" + std::to_string(i) + "\">" + std::to_string(v) + "</item>";
  return text + "</shop>";
}

// The version a clone's text shows, or -1 when it is not one whole version
// or its translation is not as expected.
int VersionOf(const refptr<ZenObj>& clone, bool translated) {
  auto* instance = dynamic_cast<GComObjInstance*>(clone.get());
  if (!instance) return -1;
  platform::ComPtr<platform::IXMLDOMDocument2> document(
      static_cast<platform::IXMLDOMDocument2*>(instance->QueryInterface(platform::IID_IXMLDOMDocument2)));
  if (!document) return -1;
  std::string xml = testing_support::XmlOf(document.get());
  const size_t mark = xml.find(" t=\"x\"");
  if ((mark != std::string::npos) != translated) return -1;
  if (translated) xml.erase(mark, 6);
  const size_t start = xml.find("v=\"");
  if (start == std::string::npos) return -1;
  const int v = std::stoi(xml.substr(start + 3));
  return xml.find(Version(v)) == std::string::npos ? -1 : v;
}

using XmlFileStressTest = CacheTest;

TEST_F(XmlFileStressTest, ClonesOfAFileAndItsInstancesWhileTheFileIsReplaced) {
  const std::string source = dir_ / "src";
  std::filesystem::create_directory(source);
  global_->SetSourceDir(source.c_str());
  const refptr<GCTranslation> translations = new GCTranslation("translation");
  cache_->InsertObj(translations.get());
  translations->Refresh();
  global_->SetTranslationObject(translations);
  for (const char* language : {"de", "fr"}) {
    translations->FindNode("/shop.xml", "u0", language, true)->FindAttribute("t", true)->SetText("x");
  }
  const auto write_version = [&](int v) {
    const std::string temporary = source + "/shop.tmp";
    testing_support::WriteFile(temporary, Version(v));
    ASSERT_EQ(platform::SetFileTime(temporary, kBase - 3600 + v), 0u);
    std::filesystem::rename(temporary, source + "/shop.xml");
  };
  write_version(0);
  const char* languages[] = {nullptr, "de", "fr"};

  constexpr int kVersions = 30;
  std::atomic<int> written{0};
  std::atomic<int> bad{0};
  std::atomic<int> clones{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int last = 0;
      while (written.load() < kVersions || last < kVersions) {
        try {
          const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, languages[t % 3]);
          last = VersionOf(xml->GetClonedDOMDocument(), languages[t % 3] != nullptr);
        } catch (GFatalExc* e) {
          GExcHolder hold(e);
          e->Handled();
          last = -1;
        }
        if (last < 0) bad.fetch_add(1);
        clones.fetch_add(1);
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    write_version(v);
    global_->SetNow(global_->GetNow() + GCacheObj::kPollSeconds + 1);
    written.store(v);
    // Each version is seen by some clone before the next one comes.
    const int seen = clones.load();
    while (clones.load() < seen + 8) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(clones.load(), kVersions * 8);
}

}  // namespace
