// The list, query and scope conversions: values as nested HTML lists (to
// the byte, escaped, marked escaped), lists as query text and back, the
// variables of a scope as a list or hash and back into a scope (missing,
// read-only and refusing scopes), and values nested far deeper or shared far
// more often than any page would build them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/reqscope.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "common/request/httpreq.h"
#include "tests/funcs/func_fixture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A list nested depth levels deep: each level holds the next one as "x",
// the innermost holds v = 1.
refptr<ZenItem> DeepList(int depth) { return testing_support::NestedList(depth + 1, "x", "v"); }

// The named values of a list as (dotted path, text) pairs, nested lists
// entered, sorted.
void CollectPairs(const ZenItem& list, const std::string& prefix, Pairs& pairs) {
  for (int i = 0; i < list.GetCountOrNone(); ++i) {
    const refptr<ZenItem> item = list.GetListItem(i);
    const std::string name = prefix + item->GetName().c_str();
    if (item->GetList()) {
      CollectPairs(*item, name + ".", pairs);
    } else {
      pairs.emplace_back(name, std::string(item->GetCStr().view()));
    }
  }
}
Pairs SortedPairs(const ZenItem& list) {
  Pairs pairs;
  CollectPairs(list, "", pairs);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ConvTest : public testing_support::FuncTest {
 protected:
  // Stores value as the variable name of the session's top scope.
  void Set(const char* name, ZenItem* value) { session_.Top().SetVar(name, value); }
};

TEST_F(ConvTest, HtmlListsAreRenderedToTheByteAndEscaped) {
  const refptr<ZenItem> binary = new ZenItem(ZenItemData::NewBinary("a\0b", 3));
  Set("bin", binary.get());
  struct Case {
    const char* expression;
    std::string html;
  };
  const Case cases[] = {
      {"list2html([x => 1, 'b'])", "<ul>\n  <li>x = <i>(number)</i>1\n  <li><i>(string)</i>b\n</ul>\n"},
      {"list2html([a => [b => [1]], 2])",
       "<ul>\n"
       "  <li>a = <i>(list)</i>\n"
       "  <ul>\n"
       "    <li>b = <i>(list)</i>\n"
       "    <ul>\n"
       "      <li><i>(number)</i>1\n"
       "    </ul>\n"
       "  </ul>\n"
       "  <li><i>(number)</i>2\n"
       "</ul>\n"},
      {"hash2html({'' => 'v'})", "<ul>\n  <li> = <i>(string)</i>v\n</ul>\n"},
      {"list2html({k => [u => nothing]})",
       "<ul>\n  <li>k = <i>(list)</i>\n  <ul>\n    <li>u = <i>(undef)</i>\n  </ul>\n</ul>\n"},
      {"list2html([b => bin])", "<ul>\n  <li>b = <i>(binary)</i>[3 bytes of binary data]\n</ul>\n"},
      {"list2html(['<b>&' => '<b>&'])", "<ul>\n  <li>&lt;b&gt;&amp; = <i>(string)</i>&lt;b&gt;&amp;\n</ul>\n"},
      {"list2html([h => {k => 1}])", "<ul>\n  <li>h = <i>(hash)</i>{hash(1/8)}\n</ul>\n"},
      {"list2html([])", "<ul>\n</ul>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.expression), GStr(("string: " + c.html).c_str())) << c.expression;
}

TEST_F(ConvTest, HtmlAndQueryTextsAreMarkedEscaped) {
  const refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("<b>"), "a", true);
  const refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  const std::pair<const char*, refptr<ZenItem>> calls[] = {
      {"list2html", list}, {"list2html", hash}, {"hash2html", hash}, {"list2query", list}};
  for (const auto& [name, argument] : calls) {
    const refptr<ZenItem> result = Call(name, {argument});
    ASSERT_EQ(result->Type(), ZEN_STRING) << name;
    EXPECT_TRUE(result->GetData()->Escaped()) << name;
  }
  EXPECT_FALSE(Call("query2list", {ZenItem::String("a=1")})->GetListItem(0)->GetData()->Escaped());
}

// Each list's query text, and the pairs Python's urllib.parse.parse_qsl
// (keep_blank_values=True) reads from that text, computed once with
// python3 and written here as UTF-8 bytes.
struct QueryCase {
  const char* list;
  const char* query;
  Pairs parsed;
};
const QueryCase kQueryCases[] = {
    {"[a => 1, b => [c => 2, d => 3]]", "a=1&b.c=2&b.d=3", {{"a", "1"}, {"b.c", "2"}, {"b.d", "3"}}},
    {"['x y' => 'a&b=c+d', p_1 => '50%.-~', e => '']",
     "x%20y=a%26b%3Dc%2Bd&p_1=50%25%2E%2D%7E&e=",
     {{"x y", "a&b=c+d"}, {"p_1", "50%.-~"}, {"e", ""}}},
    {"[name => '\xc3\xa9']", "name=%C3%A9", {{"name", "\xc3\xa9"}}},
    {"[h => {k => 1}, 7, [z => 1]]", "h=%7Bhash%281%2F8%29%7D", {{"h", "{hash(1/8)}"}}},
    {"[n => 1.5]", "n=1%2E5", {{"n", "1.5"}}},
    {"[1, 2]", "", {}},
    {"[]", "", {}},
};

TEST_F(ConvTest, ListsBecomeQueryTextThatQueryParsersReadBack) {
  for (const QueryCase& c : kQueryCases) {
    EXPECT_EQ(Eval(GStr("list2query(") + c.list + ")"), GStr("string: ") + c.query) << c.list;
    const refptr<ZenItem> back = Call("query2list", {ZenItem::String(c.query)});
    ASSERT_EQ(back->Type(), ZEN_LIST) << c.query;
    Pairs expected = c.parsed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedPairs(*back), expected) << c.query;
  }
}

TEST_F(ConvTest, QueryTextBecomesAListOfItsLastValues) {
  Expect({
      {"query2list('')", "list: ()"},
      {"query2list('a=1&A=2')", "list: (a => (string)2)"},
      {"query2list('a=1&&b=2')", "list: (a => (string)1)"},
      {"query2list('&&&a=%')", "list: ()"},
      {"query2list('a')", "list: (a => (string))"},
      {"query2list('q=a+b%21')", "list: (q => (string)a b!)"},
  });
}

TEST_F(ConvTest, LongQueryTextsAreRead) {
  std::string pairs;
  constexpr int kPairs = 100000;
  for (int i = 0; i < kPairs; ++i) pairs += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
  pairs.pop_back();
  const refptr<ZenItem> list = Call("query2list", {ZenItem::String(pairs.c_str())});
  ASSERT_EQ(list->GetCountOrNone(), kPairs);
  EXPECT_EQ(list->GetNamedItem("n99999")->GetCStr(), "99999");
  EXPECT_EQ(list->GetNamedItem("n0")->GetCStr(), "0");

  std::string empties;
  while (empties.size() < 10000000) empties += "&&&a=%";
  EXPECT_EQ(Call("query2list", {ZenItem::String(empties.c_str())})->GetCountOrNone(), 0);
}

TEST_F(ConvTest, ScopesBecomeListsAndHashesAndBack) {
  Expect({{"a = 1", "undef: "}, {"b = [c => 'x']", "undef: "}});
  const GStr page_list = Eval("scope2list('page')");
  EXPECT_TRUE(page_list == "list: (a => (number)1, b => (list)(c => (string)x))" ||
              page_list == "list: (b => (list)(c => (string)x), a => (number)1)")
      << page_list.c_str();
  EXPECT_EQ(Eval("scope2list()"), page_list) << "the top scope";
  EXPECT_EQ(Eval("scope2list('.')"), page_list);
  EXPECT_EQ(Eval("scope2hash('page')"), "hash: {hash(2/8)}");

  Push(refptr<GScope>(new GScope("target", GStr(), false, false)));
  Expect({
      {"list2scope(scope2list('page'), 'target')", "bool: true"},
      {"scope2list('target') == scope2list('page')", "bool: true"},
      {"target::b.c", "string: x"},
      {"list2scope([1, y => 2, [3]], 'target')", "bool: true"},
      {"target::y", "number: 2"},
      {"hash2scope({z => 'h'}, 'target')", "bool: true"},
      {"target::z", "string: h"},
      {"hash2scope(scope2hash('page'))", "bool: true"},
      {"target::a", "number: 1"},
      {"list2scope([w => 4])", "bool: true"},
      {"target::w", "number: 4"},
      {"list2scope([], 'target')", "bool: true"},
  });
}

TEST_F(ConvTest, MissingReadOnlyAndRefusingScopesGiveFalse) {
  GScope& read_only = Push(refptr<GScope>(new GScope("ro", GStr(), false, true)));
  Expect({
      {"scope2list('nosuch')", "list: ()"},
      {"scope2hash('nosuch')", "hash: {hash(0/8)}"},
      {"list2scope([x => 1], 'nosuch')", "bool: false"},
      {"hash2scope({x => 1}, 'nosuch')", "bool: false"},
      {"list2scope([], 'nosuch')", "bool: false"},
      {"list2scope([x => 1], 'ro')", "bool: false"},
      {"hash2scope({x => 1}, 'ro')", "bool: false"},
      {"list2scope([], 'ro')", "bool: true"},
      {"scope2list('ro')", "list: ()"},
  });
  // A writable alias of the read-only scope refuses as the scope does.
  Push(GScope::MakeAlias(&read_only, false, false));
  EXPECT_EQ(Eval("list2scope([x => 1], 'ro')"), "bool: false");
  EXPECT_EQ(Eval("scope2list('ro')"), "list: ()");

  // The request scope stores a few names and refuses the rest: storing
  // stops at the first refusal.
  Push(refptr<GScope>(new GReqScope(&session_.Request(), false)));
  const GStr language = Eval("request::language");
  EXPECT_EQ(Eval("list2scope([errorlevel => 2, nosuch => 1, language => 'xx'], 'request')"), "bool: false");
  EXPECT_EQ(Eval("request::errorlevel"), "number: 2");
  EXPECT_EQ(Eval("request::language"), language);
}

TEST_F(ConvTest, DeepListsConvertWithoutExhaustingTheStack) {
  constexpr int kDepth = 100000;
  const refptr<ZenItem> deep = DeepList(kDepth);

  // The query text names every level, however deep.
  std::string query;
  for (int i = 0; i < kDepth; ++i) query += "x.";
  query += "v=1";
  EXPECT_TRUE(Call("list2query", {deep})->GetCStr().view() == query);

  // The HTML lists stop kHtmlListLevels levels down, as does the rendering
  // of a failed call's arguments.
  const std::string html(Call("list2html", {deep})->GetCStr().view());
  GStr dump;
  EXPECT_TRUE(ItemToHtmlList(*deep, dump, 0));
  EXPECT_EQ(std::string(dump.view()), html);
  EXPECT_EQ(Occurrences(html, "<ul>\n"), static_cast<size_t>(kHtmlListLevels) + 1);
  EXPECT_EQ(Occurrences(html, "</ul>\n"), static_cast<size_t>(kHtmlListLevels) + 1);
  const std::string last_indent(2 * kHtmlListLevels, ' ');
  EXPECT_NE(html.find("\n" + last_indent + "  <li>x = <i>(list)</i>...\n" + last_indent + "</ul>\n"),
            std::string::npos);
  EXPECT_EQ(Occurrences(html, "..."), 1u);
}

TEST_F(ConvTest, ARenderingStopsAtItsLimit) {
  // One list held 64 times at each of 6 levels: 64^6 items in all.
  refptr<ZenItem> value = ZenItem::List();
  value->ListAdd(*ZenItem::String("leaf"), "l", true);
  for (int level = 0; level < 6; ++level) {
    const refptr<ZenItem> outer = ZenItem::List();
    for (int i = 0; i < 64; ++i) outer->ListAdd(*value, "s", true);
    value = outer;
  }
  constexpr size_t kLimit = 1 << 20;
  GStr out;
  EXPECT_FALSE(ItemToHtmlList(*value, out, 0, kLimit));
  EXPECT_GT(out.GetLength(), kLimit);
  EXPECT_LT(out.GetLength(), 2 * kLimit);
}

}  // namespace
