// The object cache: lookups and factories, replacement, marking by name,
// collection, listing, lock time-outs, composed keys and page paths.
#include "common/cache/cache.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "tests/cache/cache_fixture.h"

namespace {

// A kind that counts its collection steps.
class CollectedObj : public CountingObj {
 public:
  using CountingObj::CountingObj;
  // A plain int is enough, as the test collects from its own thread only.
  void GC() override { ++collections; }
  static GCacheObj* Make(const char* name, const char* extra) { return new CollectedObj(name, extra); }
  int collections = 0;
};

GCacheObj* ThrowingFactory(const char*, const char*) { throw std::runtime_error("cannot make"); }

using CacheLookupTest = CacheTest;

TEST_F(CacheLookupTest, NamesAndFactories) {
  // Null, empty and unknown names without a factory all give null and must not leave an entry; a
  // factory does not help the first two.
  EXPECT_EQ(cache_->GetObj(nullptr, nullptr, CountingObj::Make, false), nullptr);
  EXPECT_EQ(cache_->GetObj("", nullptr, CountingObj::Make, false), nullptr);
  EXPECT_EQ(cache_->GetObj("Unknown", nullptr, nullptr, false), nullptr);
  EXPECT_EQ(cache_->Count(), 0u);

  // The name keeps its spelling while the key is folded to lower case, and lookups go by the key.
  // The last argument, true, asks for the object without a refresh.
  refptr<GCacheObj> made = cache_->GetObj("/Dir/Page.ZML", "/srv/x", CountingObj::Make, true);
  EXPECT_EQ(made->GetName(), "/Dir/Page.ZML");
  EXPECT_EQ(made->GetKey(), "/dir/page.zml");
  EXPECT_EQ(made->GetFile(), "/srv/x");
  EXPECT_TRUE(made->IsDirty()) << "no check: returned unbuilt";
  EXPECT_EQ(Builds(made), 0);
  EXPECT_EQ(made->GetCache(), cache_);
  // Another spelling finds it and builds it.
  refptr<GCacheObj> found = cache_->GetObj("/DIR/page.zml", nullptr, CountingObj::Make, false);
  EXPECT_EQ(found.get(), made.get());
  EXPECT_EQ(Builds(made), 1);
  // The cache holds one reference, the two pointers one each.
  EXPECT_EQ(made->RefCount(), 3);
  // The factory gets the extra text only when it is not empty.
  refptr<GCacheObj> no_extra = cache_->GetObj("n", "", CountingObj::Make, true);
  EXPECT_EQ(no_extra->GetFile(), "");
}

TEST_F(CacheLookupTest, DotIsTheThreadsGenerator) {
  GThread* thread = GThread::Current(true);
  // With no generator set, "." gives null even though a factory is passed: it is never taken as
  // the name of an object to make.
  EXPECT_EQ(cache_->GetObj(".", nullptr, CountingObj::Make, false), nullptr);
  EXPECT_EQ(cache_->Count(), 0u);
  refptr<GCacheObj> page = cache_->GetObj("/p.zml", nullptr, CountingObj::Make, true);
  thread->SetGenerator(page.get());
  // The same rule as for other names: true returns the page unbuilt, false refreshes it, which
  // takes the builds from 0 to 1.
  EXPECT_EQ(cache_->GetObj(".", nullptr, nullptr, true).get(), page.get());
  EXPECT_EQ(Builds(page), 0);
  EXPECT_EQ(cache_->GetObj(".", nullptr, nullptr, false).get(), page.get());
  EXPECT_EQ(Builds(page), 1);
  // The thread outlives this test, so a generator left set would carry over to the next test run
  // on it.
  thread->SetGenerator(nullptr);
}

TEST_F(CacheLookupTest, InsertReplacesAndPlaceholdersShareTheNameSpace) {
  refptr<GCacheObj> first = new CountingObj("Menu", nullptr);
  cache_->InsertObj(first.get());
  // Inserting the same object again must not add a reference: 2 is the test's pointer plus the
  // cache.
  cache_->InsertObj(first.get());
  EXPECT_EQ(first->RefCount(), 2);
  refptr<GCacheObj> second = new CountingObj("MENU", nullptr);
  cache_->InsertObj(second.get());
  EXPECT_EQ(first->RefCount(), 1) << "the replaced object lost the cache's reference";
  EXPECT_EQ(first->GetCache(), nullptr);
  EXPECT_EQ(cache_->GetObj("menu", nullptr, nullptr, true).get(), second.get());

  // Marking an unknown name dirty makes a plain placeholder under it. The lookup below then finds
  // that object and does not call its factory, which the class name shows.
  EXPECT_TRUE(cache_->SetDirty("Orders"));
  refptr<GCacheObj> placeholder = cache_->GetObj("orders", nullptr, CountingObj::Make, true);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_STREQ(placeholder->ClassName(), "GCacheObj");
  EXPECT_TRUE(placeholder->IsDirty());
  EXPECT_EQ(placeholder->GetUpdated(), kBase);

  // Expiring, unlike marking dirty, makes no placeholder: an unknown name gives false, and the
  // lookup of "nothing" below still finds none.
  EXPECT_FALSE(cache_->SetExpired("nothing"));
  EXPECT_TRUE(cache_->SetExpired("ORDERS"));
  EXPECT_TRUE(placeholder->IsExpired());
  EXPECT_EQ(cache_->GetObj("nothing", nullptr, nullptr, true), nullptr);

  EXPECT_TRUE(cache_->SetDirty(std::vector<GStr>{"a", "B"}));
  // Menu, Orders, a and B: the replaced first object no longer counts.
  EXPECT_EQ(cache_->Count(), 4u);
  EXPECT_EQ(cache_->SetAllExpired(), 4u);
  EXPECT_EQ(cache_->SetAllDirty(), 4u);
  EXPECT_TRUE(second->IsDirty());

  // The test's own pointer keeps the object alive, so its cleared cache pointer can still be read
  // after the removal.
  cache_->RemoveObj(second.get());
  EXPECT_EQ(cache_->GetObj("menu", nullptr, nullptr, true), nullptr);
  EXPECT_EQ(second->GetCache(), nullptr);
}

TEST_F(CacheLookupTest, BucketsOfTheCacheMap) {
  EXPECT_EQ(cache_->BucketCount(), 8u);
  // Each step goes one object past the buckets there are: the 9th object outgrows 8 and gives 64,
  // the 65th gives 512, the 513th gives 1024.
  struct Step {
    int objects;
    size_t buckets;
  } steps[] = {{9, 64}, {65, 512}, {513, 1024}};
  int made = 0;
  for (const Step& step : steps) {
    // The counter runs on from step to step, so the objects add up to step.objects instead of
    // starting again.
    for (; made < step.objects; ++made) cache_->GetObj(GStr::Printf("o%d", made).c_str(), nullptr, CountingObj::Make, true);
    EXPECT_EQ(cache_->BucketCount(), step.buckets) << step.objects;
  }
}

TEST_F(CacheLookupTest, AThrowingFactoryLeavesNothingBehind) {
  // The factory's own exception type comes through GetObj unchanged, and no half-made entry stays
  // under the name.
  EXPECT_THROW(cache_->GetObj("bad", nullptr, ThrowingFactory, false), std::runtime_error);
  EXPECT_EQ(cache_->Count(), 0u);
  // The mutex was released: another thread gets through at once.
  cache_->SetTimeouts(100, 100);
  // If the mutex were still held, Get would throw after the short time-out, and an exception that
  // leaves a thread's function ends the whole test program.
  std::thread([this] { EXPECT_NE(Get("good"), nullptr); }).join();
}

TEST_F(CacheLookupTest, AHeldMutexTimesOutWithW002AndChangesNothing) {
  // Built before the mutex is taken, so that the held section has an existing object to expire and
  // the final count of 1 has something to count.
  refptr<GCacheObj> page = Get("/p");
  cache_->SetTimeouts(50, 50);
  // The prefix tells whether the cache or the object reported the time-out; the digits after it
  // are left open.
  const std::regex cache_location("cache:[0-9]+");
  const std::regex object_location("cacheobj:[0-9]+");
  {
    // The mutex is held on another thread until this block ends. The holder's destructor releases
    // it and joins, so the checks after the block can take the lock again.
    MutexHolder held(*cache_);
    // Empty names and empty lists take no lock.
    EXPECT_EQ(cache_->GetObj("", nullptr, CountingObj::Make, false), nullptr);
    EXPECT_FALSE(cache_->SetDirty(std::vector<GStr>{}));
    // A call that does not time out gives "" here and so fails the match below.
    const std::string locations[] = {
        LockTimeoutLocation([&] { cache_->GetObj("new", nullptr, CountingObj::Make, false); }),
        LockTimeoutLocation([&] { cache_->SetDirty("x"); }),
        LockTimeoutLocation([&] { cache_->SetExpired("/p"); }),
        LockTimeoutLocation([&] { cache_->InsertObj(new CountingObj("y", nullptr)); }),
        LockTimeoutLocation([&] { cache_->SetAllDirty(); }),
    };
    for (const std::string& location : locations) EXPECT_TRUE(std::regex_match(location, cache_location)) << location;
    // The object reports its own location although only the cache's mutex is held, so marking an
    // object waits for that same mutex.
    EXPECT_TRUE(std::regex_match(LockTimeoutLocation([&] { page->SetExpired(true); }), object_location));
    // The collection gives up silently.
    cache_->GC();
  }
  EXPECT_EQ(cache_->Count(), 1u);
  EXPECT_FALSE(page->IsExpired());
  // The timed-out SetDirty("x") must not have left its placeholder.
  EXPECT_EQ(cache_->GetObj("x", nullptr, nullptr, true), nullptr);
}

TEST_F(CacheLookupTest, CollectionAndListing) {
  // CollectedObj keeps the class name it inherits, so this object is listed as "GTestKind" along
  // with the counting ones. "orders" is the only plain GCacheObj.
  refptr<GCacheObj> collected = Get("/Coll.xml", CollectedObj::Make);
  Get("/menu.xml");
  Get("/main.zml");
  cache_->SetDirty("orders");
  cache_->GC();
  EXPECT_EQ(static_cast<CollectedObj*>(collected.get())->collections, 1);

  struct Case {
    const char* class_name;
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, nullptr, {"/Coll.xml", "/main.zml", "/menu.xml", "orders"}},
      {"gtestkind", nullptr, {"/Coll.xml", "/main.zml", "/menu.xml"}},
      {"GCacheObj", nullptr, {"orders"}},
      {nullptr, "\\.xml$", {"/Coll.xml", "/menu.xml"}},
      {"GTestKind", "^/m", {"/main.zml", "/menu.xml"}},
      {"nothing", nullptr, {}},
  };
  // A null class name or a null pattern leaves that filter out; when both are given, a name must
  // pass both. Class names match in any case, as "gtestkind" shows.
  for (const Case& c : cases) {
    ZenRegexp regex;
    if (c.pattern) regex.Compile(c.pattern, "");
    refptr<ZenItem> list = cache_->ListObjects(c.class_name, c.pattern ? &regex : nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < list->GetData()->ListCount(); ++i) names.push_back(list->GetData()->GetListItem(i)->GetCStr().c_str());
    // The listing's order is not under test. Sorting is by byte, which puts "/Coll.xml" before the
    // lower-case names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << (c.class_name ? c.class_name : "") << " " << (c.pattern ? c.pattern : "");
  }
}

TEST_F(CacheLookupTest, TheEngineMakesOneCache) {
  EXPECT_EQ(global_->GetCache(), cache_);
  // A second thread must get the same cache, not one of its own.
  std::thread([this] { EXPECT_EQ(global_->GetCache(), cache_); }).join();
}

TEST_F(CacheTest, ComposedKeys) {
  refptr<IdentityNode> seventeen = new IdentityNode(17);
  refptr<IdentityNode> labelled = new IdentityNode(23);
  labelled->SetRightsLabel("ABCD");
  // Once this list is filled, TestGlobal answers identity lookups from it and no longer asks the
  // engine.
  global_->identities = {seventeen, labelled};
  // With rights in use, a known label names the identity.
  global_->SetHaveRights(true);
  // A key is the identity, a dot, the language, "@" and the path, less whatever is switched off or
  // not given. Identity 17 with "en" gives "17.en@/menu.xml"; without translations "17@/menu.xml";
  // with both off the bare path, without "@". An empty language counts as none.
  struct Case {
    bool identities;
    bool translations;
    IdentityNode* identity;
    const char* language;
    const char* key;
  } cases[] = {
      {true, true, nullptr, nullptr, "/menu.xml"},
      {true, true, nullptr, "en", "en@/menu.xml"},
      {true, true, seventeen.get(), nullptr, "17@/menu.xml"},
      {true, true, seventeen.get(), "en", "17.en@/menu.xml"},
      {true, true, labelled.get(), "en", "ABCD.en@/menu.xml"},
      {false, true, seventeen.get(), "en", "en@/menu.xml"},
      {true, false, seventeen.get(), "en", "17@/menu.xml"},
      {false, false, seventeen.get(), "en", "/menu.xml"},
      {true, true, seventeen.get(), "", "17@/menu.xml"},
  };
  for (const Case& c : cases) {
    global_->SetHaveIdentities(c.identities);
    global_->SetHaveTranslations(c.translations);
    EXPECT_EQ(MakeUserKey("/menu.xml", c.identity, c.language), c.key);
  }

  // Parsing is tested with both switches on, whatever the last row above left set.
  global_->SetHaveIdentities(true);
  global_->SetHaveTranslations(true);
  // A prefix that is too long, names no entered identity or overflows gives neither part: 12345 is
  // not in the list, and the twenty nines exceed 64 bits.
  struct Parse {
    const char* key;
    const IdentityNode* identity;
    const char* language;
  } parses[] = {
      {nullptr, nullptr, ""},
      {"en@x", nullptr, "en"},
      {"17.en@x", seventeen.get(), "en"},
      {"17@x", seventeen.get(), ""},
      {"ABCD.en@/menu.xml", labelled.get(), "en"},
      {"toolonglanguage@x", nullptr, ""},
      {"12345@x", nullptr, ""},
      {"99999999999999999999@x", nullptr, ""},
      {"/menu.xml", nullptr, ""},
      // A plain path with "@" in it names no language.
      {"/a@b.xml", nullptr, ""},
      {"/d/en@x.xml", nullptr, ""},
  };
  for (const Parse& p : parses) {
    const UserKey parsed = ParseUserKey(p.key);
    // Compares the nodes themselves, so parsing must return the very node entered in the list, not
    // another with the same id.
    EXPECT_EQ(parsed.identity.get(), p.identity) << (p.key ? p.key : "(null)");
    EXPECT_EQ(parsed.language, p.language) << (p.key ? p.key : "(null)");
  }
}

TEST_F(CacheTest, UserKeyBasesSplitOnlyComposedKeys) {
  struct Case {
    bool identities;
    bool translations;
    const char* key;
    const char* base;
  } cases[] = {
      {true, true, "ABCD.en@/menu.xml", "/menu.xml"},
      {true, true, "17.en-us@/m@n.xml", "/m@n.xml"},
      {true, true, "en@/menu.xml", "/menu.xml"},
      {true, true, "17@/menu.xml", "/menu.xml"},
      {true, true, "/a@b.xml", "/a@b.xml"},
      {true, true, "/menu.xml", "/menu.xml"},
      {true, true, "@/menu.xml", "@/menu.xml"},
      {true, true, "toolong@/menu.xml", "toolong@/menu.xml"},
      {true, true, "e/n@/menu.xml", "e/n@/menu.xml"},
      {true, false, "ABCD@/menu.xml", "/menu.xml"},
      {true, false, "en@/menu.xml", "en@/menu.xml"},
      {true, false, "ABCD.en@/menu.xml", "ABCD.en@/menu.xml"},
      {false, true, "ABCD.en@/menu.xml", "ABCD.en@/menu.xml"},
      {false, true, "de@/menu.xml", "/menu.xml"},
      {false, false, "de@/menu.xml", "de@/menu.xml"},
  };
  for (const Case& c : cases) {
    global_->SetHaveIdentities(c.identities);
    global_->SetHaveTranslations(c.translations);
    EXPECT_STREQ(UserKeyBase(c.key), c.base) << c.key << " " << c.identities << c.translations;
  }
  EXPECT_EQ(UserKeyBase(nullptr), nullptr);
}

TEST_F(CacheTest, FullPaths) {
  global_->SetSourceDir("/srv/app");
  // A relative path starts from the base's folder: "../x" on "/a/b/c.zml" goes from "/a/b" up to
  // "/a" and gives "/a/x". "../../x" on "/a/c.zml" would climb past the root and is refused, as is
  // a base that does not begin with "/". Backslashes count as slashes, and "/" alone gives an
  // empty path.
  struct Case {
    const char* path;
    const char* base;
    const char* result;  // null: S030
  } cases[] = {
      {"../x", "/a/b/c.zml", "/a/x"},
      {"../../x", "/a/c.zml", nullptr},
      {"./y//z", "/a/c.zml", "/a/y/z"},
      {"/q\\r", "/a/c.zml", "/q/r"},
      {"x", "a/c.zml", nullptr},
      {"x", "", nullptr},
      {"../../etc/passwd", "/index.zml", nullptr},
      {"..\\..\\x", "/a/b.zml", nullptr},
      {"/../x", nullptr, nullptr},
      {"/", nullptr, ""},
      {"sub/./f.xml", "/a/b/c.zml", "/a/b/sub/f.xml"},
      // A base that climbs above the root itself is refused too.
      {"y", "/a/../../x.zml", nullptr},
      {"x", "/a/b//c.zml", "/a/b/x"},
      {"../x", "/a/./b/c.zml", "/a/x"},
  };
  for (const Case& c : cases) {
    try {
      const FullPath full = MakeFullPath(c.path, c.base);
      // Catches a row that should be refused but resolved; the check in the handler catches the
      // reverse.
      ASSERT_NE(c.result, nullptr) << c.path << " resolved to " << full.path.c_str();
      EXPECT_EQ(full.path, c.result) << c.path;
      EXPECT_EQ(full.file, GStr("/srv/app") + c.result) << c.path;
    } catch (GFatalExc* e) {
      // TearDown expects no live exceptions on the thread, so each one caught goes into a holder,
      // which lasts until the message has been read.
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(c.result, nullptr) << c.path;
      EXPECT_EQ(e->GetMessage()->GetCode(), "S030");
      // The message carries the path as it was passed, with its backslashes and dots, not a
      // cleaned form.
      EXPECT_EQ(e->GetMessage()->GetParam("relpath")->GetCStr(), c.path);
    }
  }
  // A long path works; without a source directory there is no file; without
  // a base and without a running page the internal check fails.
  std::string long_path;
  while (long_path.size() < 4096) long_path += "/segment";
  global_->SetSourceDir("");
  const FullPath full = MakeFullPath(long_path.c_str(), nullptr);
  // 512 times the eight characters of "/segment" make exactly 4096, and all of them must come
  // back.
  EXPECT_EQ(full.path, long_path.c_str());
  EXPECT_EQ(full.file, "");
  try {
    // A relative path without a base needs the running page to start from, and this thread has
    // none.
    MakeFullPath("x", nullptr);
    ADD_FAILURE() << "no running page";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetParam("expr")->GetCStr(), "ppart!=NULL");
  }
}

}  // namespace
