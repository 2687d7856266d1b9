// Per-identity copies of one XML file under concurrent requests, with
// identities, rights and translations in SQLite: eight threads ask for
// four identities in two languages while the file is rewritten between
// rounds; every copy shows the current version and is built once per
// change.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/cache.h"
#include "common/cache/xmlmodel.h"
#include "tests/db/xmlmodel_db_fixture.h"

namespace {

constexpr int kUserModelThreads = 8;
constexpr int kUserModelRounds = 4;
constexpr int32_t kIdentities[] = {10, 11, 12, 13};
constexpr const char* kLanguages[] = {"de", "en"};
constexpr int kCombinations = 8;

// The file of a round: an interface whose title is translated, its version
// and an instance of it.
std::string RoundFile(int round) {
  return "<zul id=\"main\">\n<window id=\"iface\" uid=\"w1\" title=\"Default\" version=\"" + std::to_string(round) +
         "\"/>\n<instance id=\"copy\" interface=\"iface\"/>\n</zul>\n";
}

// Four users with four different rights sets (the last one without rows)
// and the German title.
class XmlUserModelStressTest : public XmlModelDbTest {
 protected:
  void SetUp() override {
    XmlModelDbTest::SetUp();
    UseDatabase({"INSERT INTO ident VALUES (10, 'u10', NULL, 'user'), (11, 'u11', NULL, 'user'), "
                 "(12, 'u12', NULL, 'user'), (13, 'u13', NULL, 'user')",
                 "INSERT INTO rights VALUES (10, 'R', '/'), (11, 'W', '/'), (12, 'R', '/m.xml/copy')",
                 "INSERT INTO translation VALUES ('/m.xml', 'w1', 'title', 'de', 0, 'Titel')"});
    for (const int32_t id : kIdentities) identities_.push_back(Identity(id));
  }

  refptr<XMLModel> Combination(int index) {
    return XMLUserModel::Find("/m.xml", identities_[static_cast<size_t>(index / 2)].get(),
                              kLanguages[index % 2]);
  }
  // The builds of every combination so far, without refreshing them.
  std::vector<uint32_t> Builds() {
    std::vector<uint32_t> builds;
    for (int index = 0; index < kCombinations; ++index) {
      const GStr key =
          MakeUserKey("/m.xml", identities_[static_cast<size_t>(index / 2)].get(), kLanguages[index % 2]);
      const refptr<GCacheObj> obj = cache_->GetObj(key.c_str(), nullptr, nullptr, true);
      builds.push_back(obj ? obj->GetFlushes() : 0);
    }
    return builds;
  }

  std::vector<refptr<IdentityNode>> identities_;
};

TEST_F(XmlUserModelStressTest, EachCombinationIsBuiltOncePerChange) {
  WriteSource("/m.xml", RoundFile(0));
  int round = 0;
  // The builds after the first round, which made the copies. Concurrent
  // first requests of a new object may build it twice; the count that
  // matters is the builds per change.
  std::vector<uint32_t> first;
  // Between rounds the file changes and the first request after it finds
  // the base.
  std::barrier sync(kUserModelThreads, [&]() noexcept {
    if (round == 0) first = Builds();
    if (++round > kUserModelRounds) return;
    WriteSource("/m.xml", RoundFile(round), kFileTime + 60 * round);
    PassPollInterval();
    XMLModel::Find("/m.xml", nullptr);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kUserModelThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r <= kUserModelRounds; ++r) {
        for (int i = 0; i < 3 * kCombinations; ++i) {
          const int index = (i + t) % kCombinations;
          const refptr<XMLModel> model = Combination(index);
          // A failure goes on to the barrier, which every thread must reach.
          const refptr<XMLTree> tree = model->GetTree();
          const XMLNode* copy = tree ? tree->FindNode("copy") : nullptr;
          if (!copy) {
            ADD_FAILURE() << "no expanded copy in " << model->GetName().c_str();
            continue;
          }
          EXPECT_EQ(copy->GetAttr("version")->GetCStr(), std::to_string(round));
          EXPECT_EQ(copy->GetAttr("title")->GetCStr(), index % 2 == 0 ? "Titel" : "Default");
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<uint32_t> last = Builds();
  ASSERT_EQ(first.size(), last.size());
  for (size_t index = 0; index < last.size(); ++index) {
    EXPECT_EQ(last[index] - first[index], static_cast<uint32_t>(kUserModelRounds)) << "combination " << index;
  }
}

}  // namespace
