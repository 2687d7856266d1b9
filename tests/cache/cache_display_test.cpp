// The cache's sysinfo pages: the cache page in its three modes and the page
// of one object, compared byte for byte with stored pages under a fixed
// clock and time zone; the sort order of every column; the escaping of
// names, match texts and exception texts; bad match expressions and a busy
// mutex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"
#include "tests/scoped_clock.h"

namespace {

// The engine clock and the wall clock stand at the fixture's base time, in
// UTC; pages are asked for by a request for /app/sysinfo/cache.txt whose
// "input" scope holds the query fields.
class CacheDisplayTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    global_->SetQpcFrequency(0);
  }

  // A request for the page with the query fields set in its input scope.
  refptr<GHttpRequest> Request(const std::vector<std::pair<const char*, const char*>>& fields = {},
                               const char* query = "") {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetScriptName("/app");
    request->SetUrl("/sysinfo/cache.txt");
    request->SetQueryString(query);
    refptr<GScope> input = new GScope("input", "", false, false);
    for (const auto& [name, value] : fields) input->SetVar(name, ZenItem::String(value).get());
    request->PushScope(input.get());
    return request;
  }

  std::string CachePage(const char* show, const std::vector<std::pair<const char*, const char*>>& fields = {}) {
    refptr<GHttpRequest> request = Request(fields);
    cache_->Display(request.get(), show);
    return request->GetOutput().c_str();
  }

  std::string ObjectPage(const char* name, const char* query = "") {
    refptr<GHttpRequest> request = Request({}, query);
    refptr<GCacheObj> obj = cache_->GetObj(name, nullptr, nullptr, true);
    obj->Display(request.get(), 0);
    return request->GetOutput().c_str();
  }

  // A plain object with a stored exception, three builds and four client
  // hits; a manual object marked dirty and expired; an uncacheable one.
  // The test keeps no reference, so each is held by the cache alone.
  void FillThreeKinds() {
    refptr<GCacheObj> plain = Get("/plain.zml");
    for (int64_t at : {kBase + 600, kBase + 1200}) {
      global_->SetNow(at);
      plain->SetDirty(false, false);
      plain->Refresh();
    }
    for (int i = 0; i < 4; ++i) plain->AddHit();
    plain->SetException(new GFatalExc(new GErrMsg('H', 15), false));
    refptr<GCacheObj> manual = Get("/manual.zml");
    manual->SetCacheable(GCacheObj::kManual);
    manual->SetDirty(false, false);
    refptr<GCacheObj> uncached = Get("/uncached.zml");
    uncached->SetCacheable(GCacheObj::kNotCacheable);
    global_->SetNow(kBase + 1800);
  }

  // The stored page of name, or on FENNOR_UPDATE_PAGES=1 the page stored.
  static void ExpectPage(const std::string& page, const char* name) {
    const std::string path = std::string(FENNOR_FIXTURES_DIR) + "/cache_pages/" + name;
    if (std::getenv("FENNOR_UPDATE_PAGES")) std::ofstream(path, std::ios::binary) << page;
    EXPECT_EQ(page, testing_support::ReadFile(path)) << name;
  }

  ScopedTimeZone zone_{"UTC"};
  ScopedNow now_{kBase * 1000};
};

TEST_F(CacheDisplayTest, EmptyCachePage) { ExpectPage(CachePage(""), "empty.html"); }

TEST_F(CacheDisplayTest, ThreeKindsInEveryMode) {
  FillThreeKinds();
  const struct {
    const char* show;
    const char* page;
  } cases[] = {
      {"", "normal.html"},
      {"PROFiling", "profiling.html"},
      {"refr", "refreshes.html"},
  };
  for (const auto& c : cases) ExpectPage(CachePage(c.show), c.page);
}

TEST_F(CacheDisplayTest, ObjectPageWithCycleProfileRefreshesAndNotFound) {
  // /a.zml is used by /b.zml and /c.zml, /b.zml by /a.zml (a cycle) and
  // /c.zml by /b.zml: /b.zml shows on both paths, /a.zml never twice.
  refptr<GCacheObj> a = Get("/a.zml");
  refptr<GCacheObj> b = Get("/b.zml");
  refptr<GCacheObj> c = Get("/c.zml");
  b->Uses("/a.zml", nullptr, CountingObj::Make);
  c->Uses("/a.zml", nullptr, CountingObj::Make);
  a->Uses("/b.zml", nullptr, CountingObj::Make);
  b->Uses("/c.zml", nullptr, CountingObj::Make);
  for (int64_t at : {kBase + 400, kBase + 3600}) {
    global_->SetNow(at);
    a->SetDirty(false, false);
    a->Refresh();
  }
  for (int i = 0; i < 3; ++i) a->AddHit();
  a->AddOutputBytes(2048, 1024);
  a->AddETag("\"e1\"");
  a->SetException(new GFatalExc(new GErrMsg('H', 15), false));
  global_->SetNow(kBase + 3700);
  ExpectPage(ObjectPage("/a.zml", "object=x"), "object_cycle.html");
}

TEST_F(CacheDisplayTest, ObjectPageWithDatabaseError) {
  Get("/q.zml")->SetException([] {
    GDBErrorInfo info;
    info.operation = "SQLExecDirect";
    info.status = "42P01";
    info.last_sql = "SELECT * FROM missing WHERE a < 1";
    info.context = "main";
    info.message = "[unixODBC]relation \"missing\" does not exist";
    return new GSQLExc(info, new GErrMsg('D', 35));
  }());
  ExpectPage(ObjectPage("/q.zml"), "object_sql.html");
}

// The refresh cells of a row: nothing to say below two builds; the request
// columns only with requests; the rates only after five minutes.
TEST_F(CacheDisplayTest, RefreshCells) {
  const struct {
    int builds;
    int hits;
    int64_t age;
    const char* cells;
  } cases[] = {
      {1, 3, 3600, "<td colspan=\"5\">&nbsp;</td></tr>\n"},
      {2, 0, 299,
       "<td align=\"right\">2</td><td>&nbsp;</td><td>&nbsp;</td><td colspan=\"2\">&nbsp;</td></tr>\n"},
      {2, 4, 299,
       "<td align=\"right\">2</td><td align=\"right\">2.00</td><td align=\"right\">50.0%</td>"
       "<td colspan=\"2\">&nbsp;</td></tr>\n"},
      {3, 1, 300,
       "<td align=\"right\">3</td><td align=\"right\">0.33</td><td align=\"right\">300.0%</td>"
       "<td align=\"right\">24.00</td><td align=\"right\">02m30s</td></tr>\n"},
  };
  for (const auto& c : cases) {
    global_->SetNow(kBase);
    refptr<GCacheObj> obj = new CountingObj("/r.zml", nullptr);
    for (int i = 0; i < c.builds; ++i) {
      obj->SetDirty(false, false);
      obj->Refresh();
    }
    for (int i = 0; i < c.hits; ++i) obj->AddHit();
    global_->SetNow(kBase + c.age);
    refptr<GHttpRequest> request = Request();
    obj->DisplayRefresh(request.get(), false);
    EXPECT_EQ(request->GetOutput(), c.cells) << c.builds << " " << c.hits << " " << c.age;
  }
}

// Every text that can carry markup comes out escaped: object names in rows,
// titles and links, the match text, exception texts and SQL.
TEST_F(CacheDisplayTest, TextsAreEscaped) {
  refptr<GCacheObj> obj = Get("/a<script>.zml");
  GDBErrorInfo info;
  info.operation = "SQLExecDirect";
  info.message = "<img src=x onerror=alert(1)>";
  info.last_sql = "SELECT '<img>'";
  obj->SetException(new GSQLExc(info, new GErrMsg('D', 35)));
  obj.reset();
  const std::string list = CachePage("", {{"match", "<script>"}});
  EXPECT_NE(list.find("Showing 1 entries matching '&lt;script&gt;'"), std::string::npos) << list;
  EXPECT_NE(list.find(">/a&lt;script&gt;.zml</a>"), std::string::npos) << list;
  EXPECT_NE(list.find("?object=%2Fa%3Cscript%3E%2Ezml"), std::string::npos) << list;
  const std::string none = CachePage("", {{"match", "<b>"}});
  EXPECT_NE(none.find("Showing 0 entries matching '&lt;b&gt;'"), std::string::npos) << none;
  const std::string page = ObjectPage("/a<script>.zml", "x=\"><i>");
  EXPECT_NE(page.find("SELECT &#39;&lt;img&gt;&#39;"), std::string::npos) << page;
  EXPECT_NE(page.find("x=&#34;&gt;&lt;i&gt;&amp;flush=true"), std::string::npos) << page;
  for (const std::string* text : {&list, &none, &page}) {
    for (const char* raw : {"<script", "<img", "<i>"}) EXPECT_EQ(text->find(raw), std::string::npos) << raw << *text;
  }
}

// A match that does not compile, and one whose search runs into the
// expression's limits, report the error and list nothing.
TEST_F(CacheDisplayTest, BadMatchesReportAndListNothing) {
  Get(("/" + std::string(40, 'a') + "!").c_str());
  const struct {
    const char* match;
    const char* error;
  } cases[] = {
      {"(", "[Error in match argument: missing )]\n\n"},
      {"^/(a+)+$", "[Error in match argument: match limit exceeded]\n\n"},
  };
  for (const auto& c : cases) {
    const std::string page = CachePage("", {{"match", c.match}});
    EXPECT_NE(page.find(c.error), std::string::npos) << page;
    EXPECT_EQ(page.find("<td"), std::string::npos) << page;
    EXPECT_EQ(page.find("Showing"), std::string::npos) << page;
  }
}

TEST_F(CacheDisplayTest, BusyMutexRaisesW002BeforeTheTable) {
  Get("/x.zml");
  cache_->SetTimeouts(50, 50);
  refptr<GHttpRequest> request = Request();
  {
    MutexHolder busy(*cache_);
    EXPECT_NE(LockTimeoutLocation([&] { cache_->Display(request.get(), ""); }), "");
  }
  EXPECT_EQ(request->GetOutput().view().find("<table"), std::string_view::npos);
}

// The order of the cache page's objects under sort texts.
class CacheSortTest : public CacheTest {
 protected:
  // Objects of three kinds with requests (hits), builds and ages.
  void SetUp() override {
    CacheTest::SetUp();
    struct Made {
      const char* name;
      GCacheObj::Factory factory;
      int hits;
      int builds;
    };
    const Made made[] = {
        {"/b", CountingObj::Make, 5, 3}, {"/A", ExemptObj::Make, 1, 1}, {"/c", CountingObj::Make, 5, 2},
        {"/d", PlainMake, 0, 1},
    };
    for (const Made& m : made) {
      refptr<GCacheObj> obj = Get(m.name, m.factory);
      for (int i = 0; i < m.hits; ++i) obj->AddHit();
      for (int i = 1; i < m.builds; ++i) {
        obj->SetDirty(false, false);
        obj->Refresh();
      }
      objects_.push_back(obj);
    }
    global_->SetNow(kBase + 3600);
  }

  static GCacheObj* PlainMake(const char* name, const char*) { return new GCacheObj(name, nullptr); }

  // The names in sort order (a stable sort, so ties keep the making order).
  std::string Sorted(const char* sort) const {
    std::vector<std::pair<GCacheSortKeys, std::string>> rows;
    for (const refptr<GCacheObj>& obj : objects_) rows.emplace_back(GCacheSortKeys(*obj, EngineNow()), obj->GetName().c_str());
    std::stable_sort(rows.begin(), rows.end(),
                     [sort](const auto& a, const auto& b) { return GCache::CompareForDisplay(a.first, b.first, sort); });
    std::string names;
    for (const auto& row : rows) names += row.second + " ";
    return names;
  }

  std::vector<refptr<GCacheObj>> objects_;
};

TEST_F(CacheSortTest, SortTexts) {
  const struct {
    const char* sort;
    const char* names;
  } cases[] = {
      {"n", "/A /b /c /d "},
      {"N", "/d /c /b /A "},
      {"r", "/b /c /A /d "},
      {"rn", "/b /c /A /d "},
      {"rN", "/c /b /A /d "},
      {"R", "/d /A /b /c "},
      {"tN", "/d /A /c /b "},   // GCacheObj, GRawFile, GTestKind
      {"xn", "/A /b /c /d "},   // not a key: skipped
      {"!?n", "/A /b /c /d "},  // not letters: skipped
      {"p", "/b /c /A /d "},    // builds, most first
      {"i", "/b /A /c /d "},    // refreshes per request in whole numbers: 0 for three; -1 without requests
      {"q", "/b /A /c /d "},    // requests per refresh: 5/2; -1 unless more than one refresh
      {"c", "/b /c /A /d "},    // refreshes per hour; -1 below two builds
      {"dn", "/c /b /A /d "},   // delta time: the longest first
      {"nnnnr", "/A /b /c /d "},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.sort), c.names) << c.sort;
}

// Every letter, either case, orders the objects strictly: never a before a,
// never both ways, and equivalence is transitive.
TEST_F(CacheSortTest, EveryKeyIsAStrictWeakOrdering) {
  std::vector<GCacheSortKeys> keys;
  for (const refptr<GCacheObj>& obj : objects_) keys.emplace_back(*obj, EngineNow());
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    for (const char sort : {letter, static_cast<char>(letter - 'a' + 'A')}) {
      const std::string text(1, sort);
      auto less = [&text](const GCacheSortKeys& a, const GCacheSortKeys& b) {
        return GCache::CompareForDisplay(a, b, text);
      };
      for (const auto& a : keys) {
        EXPECT_FALSE(less(a, a)) << sort;
        for (const auto& b : keys) {
          EXPECT_FALSE(less(a, b) && less(b, a)) << sort;
          for (const auto& c : keys) {
            if (!less(a, b) && !less(b, a) && !less(b, c) && !less(c, b)) {
              EXPECT_TRUE(!less(a, c) && !less(c, a)) << sort;
            }
            if (less(a, b) && less(b, c)) {
              EXPECT_TRUE(less(a, c)) << sort;
            }
          }
        }
      }
    }
  }
}

}  // namespace
