// The scope and cache-control built-ins as pages call them on a real engine:
// scope listings (exact lines, empty and unknown scopes), objects marked
// dirty and expired, the description and the update time of cached objects
// (looked up without making them), the listing by class and regexp, the
// cacheability, expiry and dependencies of the output being generated, and
// XML text as lists of hashes, its limits and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/cache/rawfile.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/reqscope.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

// The lines of a text, sorted (a scope lists its variables in its own
// order).
std::vector<std::string> SortedLines(const std::string& text) {
  // Each piece keeps its closing newline, so a line that lost its newline compares as different.
  // "a\nb" gives "a\n" and "b", and an empty text gives no lines at all.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ScopeFuncsTest : public testing_support::FuncTest {
 protected:
  // The one-argument Push hides the base class's Push, so the call has to name FuncTest to reach
  // the one that takes a scope.
  GScope& Push(const char* name) { return FuncTest::Push(refptr<GScope>(new GScope(name, GStr(), false, false))); }
};

TEST_F(ScopeFuncsTest, ScopeListWritesOneLinePerVariableAsItIs) {
  GScope& listed = Push("listed");
  listed.SetVar("n", ZenItem::Number(5, 0).get());
  listed.SetVar("s", ZenItem::String("a<b>&").get());
  // A variable set to null is still listed, with question marks for its type and (NULL) for its
  // value.
  listed.SetVar("u", nullptr);
  const refptr<ZenItem> text = Call("scope_list", ZenItem::String("listed"));
  ASSERT_EQ(text->Type(), ZEN_STRING);
  // The value a<b>& comes out unescaped. Sorting puts the "(?" line before "(number)" and
  // "(string)", and the backslashes in the literal keep the question marks and the bracket after
  // them from forming a trigraph.
  EXPECT_EQ(SortedLines(text->GetCStr().c_str()),
            (std::vector<std::string>{"<b>(?\?\?) u</b> = (NULL)<br>\n", "<b>(number) n</b> = 5<br>\n",
                                      "<b>(string) s</b> = a<b>&<br>\n"}));
  EXPECT_EQ(Call("scope_list", std::vector<refptr<ZenItem>>{})->GetCStr(), text->GetCStr()) << "the top scope";
}

TEST_F(ScopeFuncsTest, EmptyUnknownAndMiscasedScopes) {
  Push("empty");
  // An existing scope without variables answers an empty string and an unknown one answers undef,
  // so callers can tell them apart. Names are compared with their case: 'EMPTY' is not 'empty'.
  Expect({
      {"scope_list('empty')", "string: "},
      {"scope_exists('empty')", "bool: true"},
      {"scope_list('nosuch')", "undef: "},
      {"scope_exists('nosuch')", "bool: false"},
      {"scope_list('EMPTY')", "undef: "},
      {"scope_exists('EMPTY')", "bool: false"},
      {"scope_exists('page')", "bool: true"},
      {"scope_exists()", "bool: true"},
  });
}

class CacheFuncsTest : public ::testing::Test {
 protected:
  GCache& Cache() { return *runner_.Engine().GetCache(); }
  // A plain object of the cache, built.
  refptr<GCacheObj> Plain(const char* name) { return Cache().GetObj(name, nullptr, GThread::NewCacheObj, false); }
  // The outcome of a page of text.
  std::string Page(const std::string& text) { return runner_.RunText(text).Outcome(); }

  // GoogleTest makes a new fixture object for each test, so each test gets its own runner. Rows of
  // a case table inside one test share it and see what earlier rows left in the cache.
  PageRunner runner_;
};

TEST_F(CacheFuncsTest, DirtyAndExpiredMarksWithoutATransactionActAtOnce) {
  struct Case {
    const char* call;
    const char* answer;
    bool dirty;
    bool expired;
  } cases[] = {
      {"cache_dirty('orders')", "true", true, true},
      {"cache_dirty('orders', false)", "true", true, true},
      {"cache_dirty('orders', true)", "true", true, true},
      {"cache_expired('orders')", "true", false, true},
      {"cache_expired()", "true", false, true},
  };
  for (const Case& c : cases) {
    // The row before left orders expired, yet asking for it again must give an object with neither
    // mark. The two assertions check that, since a leftover mark would let a call that does
    // nothing pass.
    const refptr<GCacheObj> orders = Plain("orders");
    ASSERT_FALSE(orders->IsDirty());
    ASSERT_FALSE(orders->IsExpired());
    EXPECT_EQ(Page(std::string("${") + c.call + "}"), c.answer) << c.call;
    // A dirty mark sets the expired flag as well, while an expired mark leaves the dirty flag
    // alone. The table's last two columns hold this difference.
    EXPECT_EQ(orders->IsDirty(), c.dirty) << c.call;
    EXPECT_EQ(orders->IsExpired(), c.expired) << c.call;
  }
  // The count is taken before both calls, so a growth of exactly one also shows that cache_expired
  // on an unknown name added nothing.
  const size_t before = Cache().Count();
  EXPECT_EQ(Page("${cache_expired('nosuch')}"), "false");
  EXPECT_EQ(Page("${cache_dirty('placeholder', true)}"), "true");
  EXPECT_EQ(Cache().Count(), before + 1) << "a dirty mark of an absent name makes a placeholder";
}

TEST_F(CacheFuncsTest, InfoDescribesAnObjectAndMakesNone) {
  const refptr<GCacheObj> orders = Plain("orders");
  // This link is what the page later reads back as items, both in the uses entry of cache_info and
  // from cache_uses.
  orders->Uses("items", nullptr, GThread::NewCacheObj);
  orders->AddETag("e1");
  orders->AddETag("e2");
  const std::string described =
      "${i = cache_info('orders')}${join(keys(i), ',')}|${i.name}|${i.type}|${i.file}|${i.is_valid}|"
      "${i.is_dirty}|${i.is_expired}|${i.cacheable}|${join(i.uses, ',')}|${join(i.etags, ',')}|"
      "${typeof(i.last_modified)}";
  // The file part is empty because this object has no file. The three flags print as true or
  // false, but cacheable prints as the number 1.
  EXPECT_EQ(Page(described),
            "name,type,file,is_valid,is_dirty,is_expired,last_modified,file_modified,cacheable,uses,etags|orders|"
            "GCacheObj||true|false|false|1|items|e1,e2|datetime");
  EXPECT_EQ(Page("${join(cache_uses('orders'), ',')}"), "items");

  // The description has eleven keys until a hit is counted. Then profiling is added at the end, at
  // index 11, and the one hit counts both as a request and as a cache hit.
  orders->AddHit();
  EXPECT_EQ(Page("${i = cache_info('orders')}${keys(i)[11]}|${i.profiling{'requests'}}|${i.profiling{'cache_hits'}}"),
            "profiling|1|1");

  const size_t before = Cache().Count();
  EXPECT_EQ(Page("${length(cache_info('nosuch'))}|${length(cache_uses('nosuch'))}"), "0|0");
  EXPECT_EQ(Cache().Count(), before) << "looking an object up makes none";
  // Without a name these functions speak of the output being generated. With none, the two
  // collections are empty and cache_cacheable prints nothing.
  EXPECT_EQ(Page("${length(cache_info())}|${length(cache_uses())}|${cache_cacheable()}"), "0|0|")
      << "nothing is being generated";
}

TEST_F(CacheFuncsTest, InfoOfAFileNamesTheFileAndItsTime) {
  runner_.WriteFile("/style.css", "body {}", 1'500'000'000);
  // Find brings the file into the cache. It has to come first, because cache_info only looks
  // objects up and would answer an empty description.
  ASSERT_TRUE(GRawFile::Find("/style.css", nullptr));
  GDateTime file_time;
  file_time.SetUnixTime(1'500'000'000, false);
  EXPECT_EQ(Page("${i = cache_info('/style.css')}${i.type}|${i.file}|${i.file_modified}"),
            "GRawFile|" + runner_.SourceDir() + "/style.css|" + file_time.Format(nullptr, 0).c_str());
}

TEST_F(CacheFuncsTest, UpdatedIsTheLatestTimeOfTheNamedObjects) {
  // An object whose file is younger than its last build, and one built now.
  const refptr<GCacheObj> future = Plain("future");
  // This time lies in 2033, later than the moment the object is built, so the file time and not
  // the build time must decide the answer.
  future->SetMTime(2'000'000'000);
  Plain("now");
  GDateTime latest;
  latest.SetUnixTime(2'000'000'000, false);
  const std::string expected = latest.Format(nullptr, 0).c_str();
  struct Case {
    const char* call;
    std::string outcome;
  } cases[] = {
      {"cache_updated('now, future')", expected},
      {"cache_updated(' \t\nnosuch,,future\r\n')", expected},
      {"cache_updated(['nosuch', 'future'])", expected},
      {"cache_updated('nosuch other')", "1970-01-01 00:00:00"},
      {"cache_updated([])", "1970-01-01 00:00:00"},
      {"cache_updated()", "1970-01-01 00:00:00"},
  };
  // Names may be split by commas, blanks, tabs and line ends, with empty ones skipped, or come as
  // a list. Unknown names add nothing, and when no name is known the answer is the start of 1970.
  for (const Case& c : cases) EXPECT_EQ(Page(std::string("${") + c.call + "}"), c.outcome) << c.call;
}

TEST_F(CacheFuncsTest, ObjectsAreListedByClassAndRegexp) {
  runner_.WriteFile("/a.css", "a");
  runner_.WriteFile("/b.txt", "b");
  // Writing a file does not put it in the cache; the lookups do, and only then can cache_objects
  // list the two files.
  ASSERT_TRUE(GRawFile::Find("/a.css", nullptr));
  ASSERT_TRUE(GRawFile::Find("/b.txt", nullptr));
  Plain("orders");
  struct Case {
    const char* call;
    const char* names;
  } cases[] = {
      {"cache_objects('grawfile')", "/a.css,/b.txt"},
      {"cache_objects('GRAWFILE', regexp('css$'))", "/a.css"},
      {"cache_objects(regexp('css$'), 'grawfile')", "/a.css"},
      {"cache_objects(regexp('^ord'))", "orders"},
      {"cache_objects('gcacheobj')", "orders"},
      {"cache_objects('nosuchclass')", ""},
  };
  // The class name matches in any case, the class and the regexp may come in either order, and the
  // regexp may match just a part of the name. The page sorts the names so that the cache's own
  // order does not matter.
  for (const Case& c : cases) {
    EXPECT_EQ(Page(std::string("${join(sort(") + c.call + "), ',')}"), c.names) << c.call;
  }
  // The full list may hold further objects of the engine, so the test only looks for orders in it.
  EXPECT_NE(Page("${join(cache_objects(), ',')}").find("orders"), std::string::npos);
}

// A pattern that backtracks without end stops at the regexp limits with
// S050 instead of holding the cache's mutex for ever.
TEST_F(CacheFuncsTest, ACatastrophicRegexpStopsAtTheLimits) {
  // The 40 letters can be split into groups in 2^39 ways, and the final b makes each of them fail
  // at the end anchor, so an unlimited matcher would try them all.
  Plain((std::string(40, 'a') + "b").c_str());
  EXPECT_EQ(runner_.RunText("${cache_objects(regexp('^(a+)+$'))}").Code(), "S050");
  EXPECT_EQ(Page("${length(cache_objects('gcacheobj'))}") != "0", true) << "the cache stays usable";
}

// The output being generated: a page run while a cached object is the
// thread's generator, as a served page is.
class GeneratedOutputTest : public CacheFuncsTest {
 protected:
  GeneratedOutputTest() : thread_(GThread::Current(true)) {
    output_ = Plain("/generated");
    // The generator belongs to the thread, not to the fixture, so the one set before is kept and
    // put back by the destructor. That runs before the base class destroys the runner, so the
    // thread does not go on with this test's object.
    previous_ = thread_->SetGenerator(output_.get());
  }
  ~GeneratedOutputTest() override { thread_->SetGenerator(previous_.get()); }

  GThread* thread_;
  refptr<GCacheObj> output_;
  refptr<GCacheObj> previous_;
};

TEST_F(GeneratedOutputTest, CacheableAnswersTheOldValueThenSetsTheNew) {
  struct Case {
    const char* call;
    const char* answer;
    int32_t after;
  } cases[] = {
      {"cache_cacheable()", "1", 1},
      {"cache_cacheable(false)", "1", 0},
      {"cache_cacheable(true)", "0", 1},
      {"cache_cacheable(2)", "1", 2},
      {"cache_cacheable(0.9)", "2", 0},
      {"cache_cacheable(pow(10, 300))", "0", INT32_MIN},
  };
  // The rows build on each other: each answer is the value the row before left, from 1 through 0,
  // 1, 2 and 0 to INT32_MIN, so their order matters. 0.9 is cut to 0, and a number far too large
  // for 32 bits ends as INT32_MIN.
  for (const Case& c : cases) {
    EXPECT_EQ(Page(std::string("${") + c.call + "}"), c.answer) << c.call;
    EXPECT_EQ(output_->GetCacheable(), c.after) << c.call;
  }
}

TEST_F(GeneratedOutputTest, TwoExpiriesKeepTheEarlier) {
  // The second date is earlier and replaces the first; the third is later and is ignored. Testing
  // both directions rules out that simply the first or the last call wins.
  EXPECT_EQ(Page("${cache_expires(parsedatetime('2031-05-06 07:08:09'))}"
                 "${cache_expires(parsedatetime('2030-01-02 03:04:05'))}"
                 "${cache_expires(parsedatetime('2032-01-01 00:00:00'))}"),
            "");
  EXPECT_EQ(output_->GetExpiresText(), "2030-01-02 03:04:05");
  EXPECT_EQ(Page("${cache_info().name}|${join(cache_uses(), ',')}"), "/generated|");
}

TEST_F(GeneratedOutputTest, DepsMakeTheOutputUseEachNamedObject) {
  // The second call holds nothing but separators and must add no name, not even an empty one.
  EXPECT_EQ(Page("${cache_deps(' orders,, items\t\r\nstock ')}${cache_deps(', \t')}"), "");
  EXPECT_EQ(std::string(output_->GetUses().c_str()), "orders\nitems\nstock\n");
  EXPECT_TRUE(Cache().GetObj("stock", nullptr, nullptr, true)) << "an absent name gets a placeholder";
  // The expired flag is cleared first, so that the check below can only succeed through the dirty
  // mark on items.
  output_->SetExpired(false);
  ASSERT_TRUE(Cache().GetObj("/generated", nullptr, nullptr, true));
  EXPECT_EQ(Page("${cache_dirty('items', true)}"), "true");
  EXPECT_TRUE(output_->IsExpired()) << "a change of a named object expires the output";

  // A megabyte of names, most of them repeated, each used once.
  std::string names;
  // A turn adds at most 14 bytes, so a megabyte takes over 70,000 turns and every number from 0 to
  // 999 comes up many times.
  for (int i = 0; names.size() < 1'000'000; ++i) names += "orders,\t" + std::to_string(i % 1000) + " \r\n";
  PageInput input;
  input.variables = {{"names", names}};
  EXPECT_EQ(runner_.RunText("${cache_deps(names)}", input).Outcome(), "");
  // The new names are 0 to 999, each with a newline: 10 of 2 bytes, 90 of 3 and 900 of 4, which
  // makes 20 + 270 + 3600 = 3890. The repeated orders adds nothing.
  EXPECT_EQ(output_->GetUses().GetLength(), std::string("orders\nitems\nstock\n").size() + 3890);
}

TEST_F(CacheFuncsTest, DepsWithoutGeneratedOutputWaitForTheNextOne) {
  Plain("orders");
  Plain("items");
  GThread* thread = GThread::Current(true);
  // The thread may already hold early dependencies, so the test compares with what was there
  // before instead of with an empty text.
  const std::string early_before = thread->GetEarlyDependencies().c_str();
  EXPECT_EQ(Page("${cache_deps('orders, items')}"), "");
  EXPECT_EQ(std::string(thread->GetEarlyDependencies().c_str()), early_before + "orders\nitems\n");
  const refptr<GCacheObj> output = Plain("/later");
  // Becoming the generator is what hands the waiting names to the output. The previous generator
  // is put back at once, before the check, so a failure cannot leave this one set.
  const refptr<GCacheObj> previous = thread->SetGenerator(output.get());
  thread->SetGenerator(previous.get());
  EXPECT_NE(std::string(output->GetUses().c_str()).find("orders\nitems\n"), std::string::npos);
}

// A block of a page cached with zcache is generated output too: a page's
// declared dependency drops the stored block when the object changes.
TEST_F(CacheFuncsTest, ADeclaredDependencyDropsAStoredBlock) {
  runner_.WriteFile("/block.zml", "<zcache name='d'>${cache_deps('orders, items')}[${n}]</zcache>");
  // Each run passes another n, so the number in the output tells which run built the block.
  const auto run = [this](const char* n) {
    PageInput input;
    input.variables = {{"n", n}};
    return runner_.Run("/block.zml", input).Outcome();
  };
  EXPECT_EQ(run("1"), "[1]");
  EXPECT_EQ(run("2"), "[1]");
  EXPECT_EQ(Page("${cache_dirty('items', true)}"), "true");
  // Run 2 replayed the block of run 1. After items is marked dirty, run 3 has to build it anew,
  // and run 4 shows that the new block was stored in its turn.
  EXPECT_EQ(run("3"), "[3]");
  EXPECT_EQ(run("4"), "[3]");
}

class XmlToListTest : public CacheFuncsTest {};

TEST_F(XmlToListTest, EachTopLevelElementBecomesAHash) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"${l = xml2list('<a x=\"1\">t</a>\n<b><c/>text<d y=\"2\"/></b>')}${length(l)}|${l[0]{'_type'}}|"
       "${l[0]{'x'}}|${l[0]{'_body'}}|${l[0]{'_location'}}|${l[1]{'_type'}}|${length(l[1]{'_subs'})}|"
       "${l[1]{'_subs'}[1]{'y'}}|${l[1]{'_location'}}",
       "2|a|1|t|:1|b|2|2|:2"},
      {"${typeof(xml2list(''))}|${typeof(xml2list('only text'))}|${typeof(xml2list('<!-- c -->'))}",
       "undef|undef|undef"},
      // Expansion copies the interface's node over the instance.
      {"${l = xml2list('<r><i id=\"a\" x=\"1\"/><instance interface=\"a\" x=\"2\"/></r>', true)}"
       "${l[0]{'_subs'}[1]{'_type'}}|${l[0]{'_subs'}[1]{'x'}}",
       "i|2"},
      {"${l = xml2list('<r><i id=\"a\" x=\"1\"/><instance interface=\"a\" x=\"2\"/></r>', false)}"
       "${l[0]{'_subs'}[1]{'_type'}}|${l[0]{'_subs'}[1]{'interface'}}",
       "instance|a"},
      {"${xml2list('<a>')}", "H006"},
      {"${xml2list('<a></b>')}", "H004"},
      {"${xml2list('<r><instance interface=\"nosuch\"/></r>', true)}", "H013"},
  };
  for (const Case& c : cases) {
    const testing_support::PageRun run = runner_.RunText(c.page);
    // A row expects either the page's output or, where the XML is broken or names an unknown
    // interface, just the error code.
    EXPECT_EQ(run.CodeOrOutput(), c.outcome) << c.page;
  }
}

TEST_F(XmlToListTest, HostileDocumentsStopAtTheParsersLimits) {
  // Ten million bytes of a three-byte tag nest more than three million elements, none of them
  // closed.
  std::string deep;
  while (deep.size() < 10'000'000) deep += "<e>";
  // The entity contains itself twice, so each round of expansion would double the text without
  // end.
  std::string entities = "<!DOCTYPE a [<!ENTITY x \"&x;&x;\">]><a>&x;</a>";
  std::string junk;
  // 7919 is odd, so every 256 bytes in a row hold each byte value once, zero included. The bytes
  // are the same in each run, and the product stays below the limit of int.
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>((i * 7919) % 256);
  for (const std::string& text : {deep, entities, junk}) {
    PageInput input;
    // The document goes in as a variable, so the page's own parser never sees it and only xml2list
    // has to cope with it.
    input.variables = {{"doc", text}};
    const testing_support::PageRun run = runner_.RunText("${xml2list(doc)}", input);
    if (run.exception) {
      EXPECT_EQ(run.Code()[0], 'H') << run.Code();
    }
    // The nested and the self-containing documents must fail; the junk bytes may fail or give a
    // value. The message shows 40 characters, as a document can be ten megabytes long.
    EXPECT_TRUE(run.exception || text == junk) << text.substr(0, 40);
  }
}

}  // namespace
