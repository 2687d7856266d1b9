// Cached objects: names and files, refresh and polling against the engine
// time, marking and propagation, dependencies, marker files and the small
// texts an object keeps.
#include "common/cache/cacheobj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "tests/cache/cache_fixture.h"
#include "tests/scoped_clock.h"

namespace {

class CacheObjTest : public CacheTest {
 protected:
  // Sets the modification time of path to seconds since 1970.
  static void SetMTime(const std::string& path, int64_t seconds) {
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
  }
  // A built object for a file of the test folder.
  refptr<GCacheObj> BuiltFileObject(const std::string& name, int64_t mtime) {
    const std::string path = dir_ / name;
    testing_support::WriteFile(path, "x");
    SetMTime(path, mtime);
    refptr<GCacheObj> obj = cache_->GetObj(("/" + name).c_str(), path.c_str(), CountingObj::Make, false);
    EXPECT_EQ(Builds(obj), 1);
    return obj;
  }
};

// A kind whose build reads its source, then runs what happens meanwhile
// (once), then is stamped current.
class ChangedWhileBuildingObj : public CountingObj {
 public:
  using CountingObj::CountingObj;
  static GCacheObj* Make(const char* name, const char* extra) { return new ChangedWhileBuildingObj(name, extra); }
  void Flush() override {
    builds.fetch_add(1);
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    GCacheObj::Flush();
  }

  std::function<void()> meanwhile;
};

TEST_F(CacheObjTest, NamesKeysFilesAndGuid) {
  global_->SetSourceDir("/srv/app");
  struct Case {
    const char* name;
    const char* file;
    const char* key;
    const char* expect_file;
    const char* guid;
  } cases[] = {
      {"/Menu.XML", "/srv/app/Menu.XML", "/menu.xml", "/srv/app/Menu.XML", "/Menu.XML"},
      {"/\xC9T\xC9.zml", "\\srv\\app\\sub\\x.zml", "/\xE9t\xE9.zml", "/srv/app/sub/x.zml", ""},
      {"/b", "/srv/app\\sub\\b.zml", "/b", "/srv/app/sub/b.zml", "/sub/b.zml"},
      {"/c", "/srv/other/c.zml", "/c", "/srv/other/c.zml", ""},
      {"table", nullptr, "table", "", ""},
  };
  for (const Case& c : cases) {
    refptr<GCacheObj> obj = new GCacheObj(c.name, c.file);
    EXPECT_EQ(obj->GetKey(), c.key) << c.name;
    EXPECT_EQ(obj->GetFile(), c.expect_file) << c.name;
    EXPECT_EQ(obj->GetGuid(), c.guid) << c.name;
    EXPECT_TRUE(obj->IsDirty());
    EXPECT_FALSE(obj->IsExpired());
    EXPECT_EQ(obj->GetCreated(), kBase);
    EXPECT_EQ(obj->GetCacheable(), GCacheObj::kCacheable);
  }
}

TEST_F(CacheObjTest, FirstRefreshBuildsOnceAndUncacheableRebuildsEveryTime) {
  refptr<GCacheObj> obj = Get("table");
  EXPECT_EQ(Builds(obj), 1);
  EXPECT_EQ(obj->GetFlushes(), 1u);
  EXPECT_EQ(obj->GetUpdated(), kBase);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 1);
  obj->SetCacheable(GCacheObj::kNotCacheable);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
  // The build made it cacheable again.
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
  obj->SetCacheable(GCacheObj::kManual);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
}

TEST_F(CacheObjTest, PollingIntervalAroundTwoHoursOfAge) {
  struct Case {
    int64_t age;
    int64_t next_after_poll;  // seconds after now
  } cases[] = {{7199, 1}, {7200, 10}, {0, 1}, {-30, 1}, {100000, 10}};
  int n = 0;
  for (const Case& c : cases) {
    global_->SetNow(kBase);
    refptr<GCacheObj> obj = BuiltFileObject(GStr::Printf("f%d.txt", n++).c_str(), kBase - c.age);
    EXPECT_EQ(obj->GetNextCheck(), kBase + c.next_after_poll) << c.age;
    EXPECT_EQ(obj->GetMTime(), kBase - c.age);
    // Not polled again until the engine time passes the next check.
    global_->SetNow(kBase + c.next_after_poll);
    SetMTime(std::string(obj->GetFile().c_str()), kBase - c.age + 1);
    obj->Refresh();
    EXPECT_EQ(Builds(obj), 1) << c.age;
    global_->SetNow(kBase + c.next_after_poll + 1);
    obj->Refresh();
    EXPECT_EQ(Builds(obj), 2) << c.age;
    EXPECT_EQ(obj->GetMTime(), kBase - c.age + 1);
  }
}

TEST_F(CacheObjTest, AVanishedFileDirtiesOnce) {
  refptr<GCacheObj> obj = BuiltFileObject("gone.txt", kBase - 9000);
  refptr<GCacheObj> user = Get("user");
  user->Uses(obj->GetName().c_str(), nullptr, nullptr);
  std::filesystem::remove(obj->GetFile().c_str());
  global_->SetNow(kBase + 11);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
  EXPECT_TRUE(user->IsExpired());
  // The build found no file, but _mtime keeps its value: still not dirty
  // again until the next poll, which dirties once more only after a build.
  EXPECT_EQ(obj->GetMTime(), kBase - 9000);
  obj->SetMTime(0);
  obj->SetDirty(false, false);
  global_->SetNow(kBase + 30);
  user->Flush();
  obj->Refresh();  // dirty with _mtime 0: polls, the file is gone, no new mark
  EXPECT_EQ(Builds(obj), 3);
  EXPECT_FALSE(user->IsExpired());
}

TEST_F(CacheObjTest, AChangeMarkedWhileTheObjectBuildsIsBuiltAgain) {
  refptr<GCacheObj> obj = Get("table", ChangedWhileBuildingObj::Make);
  auto& kind = static_cast<ChangedWhileBuildingObj&>(*obj);
  EXPECT_EQ(Builds(obj), 1);
  // The source changes after the build read it: the build does not cover
  // that change, and the next refresh builds again.
  kind.meanwhile = [&obj] { obj->SetDirty(false, false); };
  obj->SetDirty(false, false);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
  EXPECT_TRUE(obj->IsDirty());
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 3);
  EXPECT_FALSE(obj->IsDirty());
  // A build that throws stays due, and a later build outside a refresh
  // covers every change made until it.
  kind.meanwhile = [] { throw std::runtime_error("source unreadable"); };
  obj->SetDirty(false, false);
  EXPECT_THROW(obj->Refresh(), std::runtime_error);
  EXPECT_TRUE(obj->IsDirty());
  obj->SetDirty(false, false);
  obj->Flush();
  EXPECT_FALSE(obj->IsDirty());
}

TEST_F(CacheObjTest, SharedObjectsAreNotPolledAndPlainOnesStampUpdated) {
  global_->SetSharedDir(dir_.path().c_str());
  refptr<GCacheObj> table = Get("/a b", GThread::NewCacheObj);
  EXPECT_TRUE(table->IsShared());
  EXPECT_EQ(table->GetFile(), (dir_.path() + "/%2Fa%20b").c_str());
  EXPECT_EQ(table->GetNextCheck(), 0);
  global_->SetNow(kBase + 50);
  table->SetDirty(false, true);
  EXPECT_EQ(table->GetUpdated(), kBase + 50);
  EXPECT_TRUE(std::filesystem::exists(table->GetFile().c_str()));
  table->Refresh();
  // A subclass is not stamped by SetDirty: only its build stamps it.
  refptr<GCacheObj> kind = new CountingObj("kind", nullptr);
  global_->SetNow(kBase + 60);
  kind->SetDirty(false, false);
  EXPECT_EQ(kind->GetUpdated(), 0);
  kind->Refresh();
  EXPECT_EQ(kind->GetUpdated(), kBase + 60);
}

TEST_F(CacheObjTest, ExpiryTheEarliestWinsAndIsConsumedOnce) {
  ScopedTimeZone zone("UTC");
  ScopedNow clock(kBase * 1000);
  refptr<GCacheObj> obj = Get("page");
  refptr<GCacheObj> user = Get("user");
  user->Uses("page", nullptr, nullptr);
  GDateTime later, earlier;
  later.SetUnixTime(kBase + 100, true);
  earlier.SetUnixTime(kBase + 50, true);
  obj->SetExpires(earlier);
  obj->SetExpires(later);
  EXPECT_EQ(obj->GetExpiresText(), earlier.Format(nullptr, -1));
  // Before the time: cleared without expiring.
  obj->Refresh();
  EXPECT_EQ(obj->GetExpiresText(), "");
  EXPECT_EQ(Builds(obj), 1);
  // At the time: the object and its users expire.
  obj->SetExpires(earlier);
  platform::SetNowForTest((kBase + 50) * 1000);
  obj->Refresh();
  EXPECT_EQ(Builds(obj), 2);
  EXPECT_TRUE(user->IsExpired());
  EXPECT_EQ(obj->GetExpiresText(), "");
}

TEST_F(CacheObjTest, ExemptKindKeepsItsStateButExpiresItsUsers) {
  refptr<GCacheObj> file = Get("/logo.png", ExemptObj::Make);
  refptr<GCacheObj> page = Get("/index.zml");
  page->Uses("/logo.png", nullptr, nullptr);
  file->AddETag("\"e1\"");
  file->SetExpired(true);
  EXPECT_FALSE(file->IsExpired());
  EXPECT_EQ(file->GetETags(), "\"e1\"");
  EXPECT_TRUE(page->IsExpired());
  // A kind that is not exempt loses its ETags.
  page->AddETag("\"p\"");
  page->SetExpired(false);
  EXPECT_EQ(page->GetETags(), "");
}

TEST_F(CacheObjTest, UsesCyclesAndRepeats) {
  refptr<GCacheObj> a = Get("A");
  refptr<GCacheObj> b = Get("B");
  a->Uses("B", nullptr, nullptr);
  a->Uses("b", nullptr, nullptr);
  b->Uses("A", nullptr, nullptr);
  EXPECT_EQ(b->CountUsers(), 1u);
  EXPECT_EQ(a->GetUses(), "B\n");
  a->SetExpired(true);
  EXPECT_TRUE(a->IsExpired());
  EXPECT_TRUE(b->IsExpired());
  // A factory makes a missing dependency; without one nothing is made.
  a->Uses("made", nullptr, CountingObj::Make);
  a->Uses("missing", nullptr, nullptr);
  EXPECT_EQ(a->GetUses(), "B\nmade\n");
  refptr<GCacheObj> made = cache_->GetObj("made", nullptr, nullptr, true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Builds(made), 0) << "a dependency is made unbuilt";
}

TEST_F(CacheObjTest, ADeletedUserIsNeverReachedAgain) {
  refptr<GCacheObj> table = Get("table");
  {
    refptr<GCacheObj> page = Get("/page.zml");
    page->Uses("table", nullptr, nullptr);
    EXPECT_EQ(table->CountUsers(), 1u);
    page->Detach();
    EXPECT_EQ(page->GetCache(), nullptr);
  }
  EXPECT_EQ(table->CountUsers(), 0u);
  table->SetExpired(true);  // walks no freed user (ASan)
  // Replacement unlinks the replaced object as well.
  refptr<GCacheObj> old_user = Get("u");
  old_user->Uses("table", nullptr, nullptr);
  cache_->InsertObj(new CountingObj("u", nullptr));
  EXPECT_EQ(table->CountUsers(), 0u);
  // A user outside the cache is not linked.
  refptr<GCacheObj> loose = new GCacheObj("loose", nullptr);
  loose->Uses("table", nullptr, nullptr);
  EXPECT_EQ(table->CountUsers(), 0u);
}

TEST_F(CacheObjTest, ChangeCounterAndMarkerFiles) {
  global_->SetSharedDir(dir_.path().c_str());
  refptr<GCacheObj> table = Get("orders");
  const std::string marker = table->GetFile().c_str();
  table->SetChangeCount(5);
  EXPECT_EQ(global_->reinit_tables, std::vector<std::string>{"orders"});
  table->SetChangeCount(5);
  EXPECT_EQ(global_->reinit_tables.size(), 1u);
  table->NotifyChanged();
  EXPECT_EQ(std::filesystem::file_size(marker), 6u);
  table->SetChangeCount(32767);
  table->NotifyChanged();
  EXPECT_EQ(table->GetChanges(), 0);
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  table->SetChangeCount(0);
  EXPECT_EQ(global_->reinit_tables.size(), 2u) << "a count of 0 re-reads no table";
  // With a stored exception the marker file is left alone.
  table->SetChangeCount(3);
  table->UpdateSharedDir();
  EXPECT_EQ(std::filesystem::file_size(marker), 3u);
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  table->SetException(new GFatalExc(message.get(), false));
  EXPECT_TRUE(table->IsNotFound());
  table->SetChangeCount(7);
  table->SetDirty(false, true);
  EXPECT_EQ(std::filesystem::file_size(marker), 3u);
  table->SetException(nullptr);
  EXPECT_FALSE(table->IsNotFound());
}

TEST_F(CacheObjTest, MarkerFailuresAreTracedOrLogged) {
  // An unwritable shared directory only traces; the object is still dirty.
  global_->SetSharedDir((dir_ / "missing").c_str());
  refptr<GCacheObj> table = Get("t");
  table->SetDirty(true, true);
  EXPECT_TRUE(table->IsDirty());
  EXPECT_EQ(ErrorLog(), "");
  // A name whose marker would exceed the longest file name is logged once,
  // naming the object.
  const std::string name(100, '/');  // each "/" becomes "%2F"
  refptr<GCacheObj> long_one = new GCacheObj(name.c_str(), nullptr);
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("'" + name + "'"), std::string::npos) << log;
  EXPECT_EQ(log.find("marker file name"), log.rfind("marker file name")) << log;
}

TEST_F(CacheObjTest, ETagsAndGuid) {
  refptr<GCacheObj> obj = new GCacheObj("x", nullptr);
  struct Step {
    const char* add;
    const char* after;
  } steps[] = {{"\"abc\"", "\"abc\""}, {"\"def\"", "\"abc\",\"def\""}, {"\"abc\"", "\"abc\",\"def\""},
               {"bc", "\"abc\",\"def\""}, {"\"g\"", "\"abc\",\"def\",\"g\""}};
  for (const Step& step : steps) {
    obj->AddETag(step.add);
    EXPECT_EQ(obj->GetETags(), step.after) << step.add;
  }
  obj->SetGuid("/x.xml");
  EXPECT_EQ(obj->GetGuid(), "/x.xml");
  try {
    obj->SetGuid("/y.xml");
    ADD_FAILURE() << "a second guid was accepted";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetCode(), "W001");
    EXPECT_EQ(e->GetMessage()->GetParam("expr")->GetCStr(), "_guid==NULL");
  }
}

}  // namespace
