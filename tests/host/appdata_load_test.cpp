// The engine's application data file: the checksum check before the load,
// what the load adds to the engine's information, and the files that do not
// load.
#include <gtest/gtest.h>

#include <string>

#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "platform/lasterror.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"

namespace {

using testing_support::RaisedError;

class AppDataLoadTest : public CacheTest {
 protected:
  // Writes bytes as the data file and loads it; the error raised, or "none".
  std::string LoadFile(const std::string& bytes) {
    testing_support::WriteFile(path_, bytes);
    global_->SetDataFile(path_.c_str());
    return RaisedError([&] { global_->LoadAppData(); });
  }

  // A good file with one plain object.
  static std::string GoodFile() {
    refptr<GCacheObj> obj = new GCacheObj("/index.zml", nullptr);
    testing_support::WadFile wad;
    wad.records = {testing_support::RecordOf("GCacheObj", *obj)};
    return testing_support::WadBytes(wad);
  }

  std::string path_ = dir_ / "app.wad";
};

TEST_F(AppDataLoadTest, AGoodFileLoadsAndAddsItsChecksum) {
  const std::string bytes = GoodFile();
  const std::string digest = bytes.substr(bytes.size() - kWadChecksumLength);
  ASSERT_EQ(LoadFile(bytes), "none");
  EXPECT_EQ(global_->GetWadInfo(), testing_support::WadFile().header + "Checksum: " + digest);
  const refptr<ZenItem>& info = global_->GetWadValues();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetData()->ListCount(), 7);
  EXPECT_EQ(info->GetNamedItem("hash")->GetCStr(), digest);
  EXPECT_TRUE(cache_->GetObj("/index.zml", nullptr, nullptr, true));

  GStr checked;
  EXPECT_TRUE(global_->CheckAppData(&checked));
  EXPECT_EQ(checked, digest);
}

TEST_F(AppDataLoadTest, FilesThatDoNotLoad) {
  const std::string good = GoodFile();
  std::string changed = good;
  changed[changed.size() / 2] ^= 0x20;
  std::string upper_digest = good;
  for (size_t i = good.size() - kWadChecksumLength; i < good.size(); ++i) upper_digest[i] = static_cast<char>(toupper(good[i]));
  const std::string failed = "C005 file=" + path_ + ": MD5 checksum failed!";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"one changed byte", changed, failed},
      {"the checksum in upper case", upper_digest, failed},
      {"no checksum", good.substr(0, good.size() - kWadChecksumLength), failed},
      {"an empty file", "", failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadFile(c.bytes), c.error) << c.what;
    EXPECT_EQ(cache_->Count(), 0u) << c.what << ": nothing is read";
    EXPECT_EQ(global_->GetWadInfo(), "") << c.what;
    GStr digest = "stale";
    EXPECT_FALSE(global_->CheckAppData(&digest)) << c.what;
    EXPECT_EQ(digest, "") << c.what;
  }
  // A file of no more than its checksum has no data to check: the checksum
  // of the salt alone matches, and the reader finds no version.
  EXPECT_EQ(LoadFile(testing_support::WadChecksum("")),
            "C005 file=" + path_ + ": Cannot read version info in WAD-file!");
}

TEST_F(AppDataLoadTest, AMissingFileRaisesC006AndNoSettingLoadsNothing) {
  global_->SetDataFile((dir_ / "missing.wad").c_str());
  std::string description;
  try {
    global_->LoadAppData();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    GErrMsg* message = e->GetMessage();
    EXPECT_EQ(message->GetCode(), "C006");
    EXPECT_EQ(message->GetParam("file")->GetCStr(), dir_ / "missing.wad");
    description = message->GetParam("description")->GetCStr().c_str();
  }
  EXPECT_EQ(description, platform::ErrorText(2));
  EXPECT_FALSE(global_->CheckAppData(nullptr));

  global_->SetDataFile("");
  EXPECT_EQ(RaisedError([&] { global_->LoadAppData(); }), "none");
  EXPECT_FALSE(global_->GetWadValues());
}

}  // namespace
