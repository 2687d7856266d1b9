// Page records: a parsed page with every tag class writes itself, reads back
// into the same tree and writes the same bytes again; a page read from an
// application data file runs as its source does; records of older format
// versions keep the defaults of the fields they lack; damaged and hostile
// records give C005; and the check sum of zul leaves its node list out.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cstream.h"
#include "common/host/global.h"
#include "common/page/pagepart.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/zprocdef.h"
#include "common/page/ztags.h"
#include "common/page/zuitags.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"
#include "tests/page/page_runner.h"

namespace {

using namespace std::string_literals;
using testing_support::PageInput;
using testing_support::PageRunner;
using testing_support::RaisedError;

// Every tag class the parser makes, each attribute set.
constexpr char kEveryTag[] =
    "<zprocdef name=\"greet\" strict=\"true\"><zprocarg name=\"who\" value=\"you\" assert=\"1==1\" msg=\"bad\"/>"
    "<zprocarg name=\"n\"/><zprocbody default_quoting=\"none\">Hi ${who}!</zprocbody></zprocdef>\n"
    "<zimport file=\"/lib.zml\" prefix=\"lib\"/>\n"
    "<zpage expires=\"+1h\" deps=\"/a\" cacheable=\"true\" compression=\"gzip\" strict=\"false\" "
    "strict_input=\"true\" logtag=\"tag\" async_postdata=\"true\" etags=\"true\" etag_timeout=\"5\"/>\n"
    "<ztag uid=\"4\" ignore_client_disconnect=\"true\" default_quoting=\"html\">plain</ztag>\n"
    "<zignore>ignored <b></zignore><zcomment any=\"thing\"/>\n"
    "<zif condition=\"1==1\" uid=\"5\">yes<zelse>no</zelse></zif>\n"
    "<zonchange usescope=\"page\" name=\"v\" value=\"1\">changed</zonchange>\n"
    "<zswitch><zcase cond=\"1==2\">two</zcase><zlang de en>lang</zlang></zswitch>\n"
    "<zscope newscope=\"s\" aliasedscope=\"\" strict=\"true\" readonly=\"false\">in scope</zscope>\n"
    "<zrepeat count=\"3\" initcond=\"true\" itercond=\"true\">r</zrepeat>\n"
    "<zrepeat hash=\"h\" keyvar=\"k\" valuevar=\"v\">h</zrepeat>\n"
    "<zwhile cond=\"false\">w</zwhile>\n"
    "<zsql query=\"select 1\" basename=\"b\" dbcontext=\"db\" startrow=\"2\" usetablenames=\"true\" "
    "isolation=\"serializable\" querytimeout=\"9\" deadlock_mode=\"1\">$b</zsql>\n"
    "<ztransaction dbcontext=\"db\" connstr=\"DSN=x\" pooling=\"true\" isolation=\"read\" "
    "use_current_transaction=\"false\" querytimeout=\"3\" deadlock_mode=\"2\" deadlock_priority=\"low\">t"
    "</ztransaction>\n"
    "<zhandler errcode=\"S027\" proc=\"greet\" src=\"/err.zml\" arg=\"x\"/>\n"
    "<@greet who=\"$name\" uid=\"6\"/><@lib.other/><@sub/file.zml/third a=\"1\"/>\n"
    "<zul target=\"nodes\"><a id=\"x\" label=\"L\"/><b>text<c/></b></zul>\n"
    "<zcapture target=\"cap\">c</zcapture><zcache key=\"k\" maxage=\"5\" ttl=\"6\" deps=\"/d\" vars=\"a b\">z</zcache>\n"
    "<zmonitor name=\"m\" timeout=\"2\" location=\"l\" maxqueue=\"3\" mode=\"readlock\">m</zmonitor>\n"
    "<zassert cond=\"1==1\" severity=\"warning\" msg=\"x\">a</zassert>\n"
    "<zinclude src=\"/inc.zml\"/><zgeneratenode nodes=\"nodes\"/>\n";

// Gives the dynamic class of the part: typeid on a reference to a polymorphic class looks through
// to the object, so a ZIf held as a GPagePart comes back as "ZIf". If demangling fails, the raw
// mangled name is returned, which still tells classes apart.
std::string ClassName(const GPagePart& part) {
  int status = 0;
  // With a null buffer, __cxa_demangle allocates the name with malloc, so it must go back through
  // std::free and not delete. On failure it returns null, which is why name is read only when
  // status is 0.
  char* name = abi::__cxa_demangle(typeid(part).name(), nullptr, nullptr, &status);
  std::string result = status == 0 ? name : typeid(part).name();
  // Freeing null does nothing, so the failure path needs no branch of its own.
  std::free(name);
  return result;
}

// What a record keeps of a part and its subtree: class, lines, text,
// has-segments flag, attribute texts and children. with_location adds the
// location (set by preparation).
void Dump(const GPagePart& part, std::string& out, bool with_location = false, int depth = 0) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + ClassName(part) + " " +
         std::to_string(part.GetBeginLine()) + "-" + std::to_string(part.GetEndLine()) + " [" +
         part.GetText().c_str() + "]";
  if (with_location) out += std::string(" @") + part.GetLocation().c_str();
  // The pointer form of dynamic_cast gives null for a plain GPagePart, so just the tags add
  // attribute texts. They are listed in row order without their names, so two texts that change
  // places make the dumps differ.
  if (const auto* tag = dynamic_cast<const ZTag*>(&part)) {
    for (const GStr& text : tag->GetAttributeTexts()) out += std::string(" '") + text.c_str() + "'";
  }
  out += "\n";
  // Parents come before their children and siblings keep their order, so two equal dumps mean
  // trees of the same shape.
  for (const auto& child : part.GetChildren()) Dump(*child, out, with_location, depth + 1);
}

// The two counters lead the dump because they belong to the tree and not to a part; comparing
// parts alone would not notice a wrong line counter.
std::string DumpOf(const GPageTree& tree, bool with_location = false) {
  std::string out = std::to_string(tree.GetLineCounter()) + " lines, " +
                    std::to_string(tree.GetTranslatableNodes()) + " translatable\n";
  Dump(*tree.GetRoot(), out, with_location);
  return out;
}

// The result is binary: records hold NUL bytes between their texts, so it must be handled as a
// std::string with its length and not as a C string.
std::string RecordOf(GCacheObj& obj) {
  std::ostringstream out;
  obj.Write(out);
  return out.str();
}

// The model a record reads into, as a data file of version gives it.
refptr<GPageModel> ReadModel(const std::string& bytes, int version = kNewestDataFileVersion) {
  // Formatted extraction skips white space by default. Texts in a record can begin with or consist
  // of it, such as the "\n" of a page's last line, so skipping is turned off before anything is
  // read.
  std::istringstream in(bytes);
  in >> std::noskipws;
  // The version travels with the stream and has to be set before reading begins, since it decides
  // which texts a tag entry is expected to hold. The default suits records that were just written.
  SetRecordVersion(in, version);
  refptr<GCacheObj> obj = GPageModel::CreateFromStream(in);
  // An object of another class turns into null here, which callers catch by testing the result.
  // The returned refptr is built before obj lets go of its reference.
  return dynamic_cast<GPageModel*>(obj.get());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own runner_ and the
// pages written by one test are not left in the runner of the next.
class PageRecordTest : public ::testing::Test {
 protected:
  // The path matters to the tests of damaged records: their expected messages begin with "C005
  // file=/apps/shop.wad: ".
  void SetUp() override { runner_.Engine().SetDataFile("/apps/shop.wad"); }

  // The parsed model of text as the page name.
  refptr<GPageModel> Parsed(const std::string& name, const std::string& text) {
    runner_.WriteFile(name, text);
    refptr<GPageModel> model = runner_.Model(name);
    // ASSERT macros need a function returning void, so this can only record the failure and go on.
    // The model may then still be null, which is why the every-tag test asserts again before it
    // dereferences.
    EXPECT_TRUE(model && model->GetDefaultTree()) << name;
    return model;
  }

  PageRunner runner_;
};

// Compares in two ways, because equal bytes alone would not show a tag that was read into the
// wrong class but writes the same record. The dump names the dynamic class of each part and so
// does show it.
TEST_F(PageRecordTest, EveryTagClassReadsBackIntoTheSameTreeAndWritesTheSameBytes) {
  const refptr<GPageModel> model = Parsed("/every.zml", kEveryTag);
  ASSERT_TRUE(model && model->GetDefaultTree());
  const std::string bytes = RecordOf(*model);
  const refptr<GPageModel> read = ReadModel(bytes);
  ASSERT_TRUE(read && read->GetDefaultTree());
  EXPECT_EQ(RecordOf(*read), bytes);
  EXPECT_EQ(read->GetName(), "/every.zml");

  const GPageTree& original = *model->GetDefaultTree();
  const GPageTree& copy = *read->GetDefaultTree();
  // Locations are left out here because the read tree is not yet prepared, as the next check
  // confirms; they are compared further down on prepared clones.
  EXPECT_EQ(DumpOf(copy), DumpOf(original));
  EXPECT_FALSE(copy.IsPrepared());
  // The class names the tag factory knows, every one met once at least.
  for (const char* name : {"ZProcDef", "ZProcArg", "ZProcBody", "ZImport", "ZPage", "ZTag", "ZIgnore", "ZComment",
                           "ZIf", "ZElse", "ZOnChange", "ZSwitch", "ZCase", "ZLang", "ZScope", "ZRepeat", "ZWhile",
                           "ZSql", "ZTransaction", "ZHandler", "ZProcCall", "Zul", "ZCapture", "ZCache",
                           "ZMonitor", "ZAssert", "ZInclude", "ZGenerateNode"}) {
    // The spaces on both sides make this a match of the whole class name, so "ZTag" is not found
    // inside a longer name. The leading two are there because a tag sits at least one level below
    // the root.
    EXPECT_NE(DumpOf(copy).find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  // zpage gave the read tree its switches again.
  EXPECT_EQ(copy.GetStrict(), -1);
  // These switches are numbers with a sign: strict="false" gave the -1 above, and
  // strict_input="true" gives 1 here.
  EXPECT_EQ(copy.GetStrictInput(), 1);
  EXPECT_TRUE(copy.GetAsyncPostdata());
  EXPECT_TRUE(copy.GetETags());
  // Tags read back carry their lower-cased class names; zul its node list.
  const GPagePart& top = *copy.GetRoot()->GetChildren()[0];
  // The root holds one part, and the page's outermost tags are the children of that part. The
  // zprocdef comes first because no text stands before it in kEveryTag.
  EXPECT_EQ(top.GetChildren()[0]->GetTagName(), "zprocdef");
  for (const auto& child : top.GetChildren()) {
    if (const auto* zul = dynamic_cast<const Zul*>(child.get())) {
      ASSERT_TRUE(zul->GetNodes());
      // The two nodes are a and b; c lies inside b and does not count at this level.
      EXPECT_EQ(zul->GetNodes()->GetData()->ListCount(), 2);
    } else if (ClassName(*child) == "ZProcCall") {
      EXPECT_EQ(child->GetTagName(), "zproccall");
    }
  }
  // Once prepared, the read tree has the locations of the source's, but
  // that the calls are named by their class.
  const refptr<GPageTree> prepared_original = GPageTree::Clone(*model, nullptr);
  const refptr<GPageTree> prepared_copy = GPageTree::Clone(*read, nullptr);
  ASSERT_TRUE(prepared_original && prepared_copy);
  std::string expected = DumpOf(*prepared_original, true);
  for (const std::string call : {"@greet", "@lib.other", "@sub/file.zml/third"}) {
    // Replaces the first occurrence, so each call name has to occur once in the dump. If one is
    // not there at all, find gives npos and replace throws std::out_of_range, which fails the
    // test.
    expected.replace(expected.find(call), call.size(), "zproccall");
  }
  EXPECT_EQ(DumpOf(*prepared_copy, true), expected);
}

TEST_F(PageRecordTest, APageOfADataFileRunsAsItsSourceDoes) {
  const std::string page =
      "<zprocdef name=\"greet\"><zprocarg name=\"who\" value=\"you\"/><zprocbody>Hi ${who}!</zprocbody></zprocdef>"
      "<zif cond=\"1==1\">yes<zelse>no</zelse></zif> <@greet who=\"$name\"/> <@greet/>"
      "<zrepeat count=\"2\">[$iter]</zrepeat><zul target=\"n\"><a label=\"L\"/></zul>${n[0]{'label'}}";
  const PageInput input{{{"name", "Ann"}}, {}, false, ""};
  runner_.WriteFile("/page.zml", page);
  const std::string expected = runner_.Run("/page.zml", input).Outcome();
  // The zif gives "yes", the first call takes who from the input as "Ann", the second falls back
  // to the default "you", the repeat counts from 1 to 2, and the label of the first node gives
  // "L". The zprocdef itself puts out nothing.
  EXPECT_EQ(expected, "yes Hi Ann! Hi you![1][2]L");

  testing_support::WadFile wad;
  wad.records = {testing_support::RecordOf("GPageModel", *runner_.Model("/page.zml"))};
  // This second runner is not given /page.zml as a file, so the page it runs can come only from
  // the record in the data file.
  PageRunner other;
  other.Engine().SetDataFile("/apps/shop.wad");
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  // The cache has to be filled before the page is run. Read gets the bare descriptor while fd
  // keeps ownership and closes it at the end of the test.
  other.Engine().GetCache()->Read(fd.get(), other.Engine());
  EXPECT_EQ(other.Run("/page.zml", input).Outcome(), expected);
  EXPECT_EQ(other.Model("/page.zml")->GetFile(), "") << "no source file behind the page";
}

// The base record of a model named "/old.zml".
const std::string kBase = "/old.zml"s + '\0' + "5:T" + '\0' + '\0';

// A tag entry as a data file of an older version wrote it: the part's
// record on line 1 without text or children, then the texts given.
std::string OldEntry(const std::string& name, const std::vector<std::string>& texts) {
  // For example, OldEntry("ztag", {"7"}) gives "ztag:1/1:", a NUL for the empty text, "F0<>", then
  // "7" and a NUL. The attribute texts follow the part's closing bracket.
  std::string entry = name + ":1/1:" + '\0' + "F0<>";
  // Each text ends with a NUL and no count is written, so the version alone tells a reader how
  // many to take. One text too many would swallow the brackets that follow.
  for (const std::string& text : texts) entry += text + '\0';
  return entry;
}

// The text of the row whose first name is name.
std::string TextOf(const ZTag& tag, const std::string& name) {
  // A row's names are separated by spaces, the first being the main one. For a row with a single
  // name, find gives npos and substr returns the whole string.
  for (size_t row = 0; row < tag.GetRows().size(); ++row) {
    const std::string names = tag.GetRows()[row].names;
    if (names.substr(0, names.find(' ')) == name) return tag.GetAttributeText(row).c_str();
  }
  // Differs from an empty text on purpose of the cases below: many expect "", and a row that does
  // not exist must not pass for one.
  return "(no row)";
}

TEST_F(PageRecordTest, RecordsOfOlderVersionsLackTheirNewerTextsWhichKeepTheirDefaults) {
  // Some cases stand on both sides of a format change. A zprocdef has three texts at version 25
  // and a fourth, strict, at 26; zrepeat gains hash, keyvar and valuevar at 28. The version can
  // also choose the class: the name zcache gives a ZPage at 21 and a ZCache at 27.
  const struct {
    int version;
    std::string entry;
    const char* type;
    // Pairs of a row's first name and the text expected after reading. A text the old entry lacks
    // is expected as the row's default, which need not be empty: mode becomes "mutex" and severity
    // "error".
    std::vector<std::pair<std::string, std::string>> texts;
  } cases[] = {
      {21, OldEntry("ztag", {"7"}), "ZTag", {{"uid", "7"}, {"ignore_client_disconnect", ""}, {"default_quoting", ""}}},
      {21, OldEntry("ZIf", {"3", "a==1"}), "ZIf", {{"uid", "3"}, {"ignore_client_disconnect", ""}, {"condition", "a==1"}}},
      {27, OldEntry("zrepeat", {"1", "true", "html", "s", "", "", "", "", "i", "0", "-1", "4", ""}), "ZRepeat",
       {{"ignore_client_disconnect", "true"}, {"default_quoting", "html"}, {"newscope", "s"}, {"itercond", "i"},
        {"maxrepeat", "-1"}, {"count", "4"}, {"hash", ""}, {"keyvar", ""}, {"valuevar", ""}}},
      {28, OldEntry("zrepeat", {"1", "", "", "", "", "", "", "", "", "0", "-1", "", "", "h", "k", "v"}), "ZRepeat",
       {{"hash", "h"}, {"keyvar", "k"}, {"valuevar", "v"}}},
      {25, OldEntry("zprocdef", {"", "", "p"}), "ZProcDef", {{"name", "p"}, {"strict", ""}}},
      {26, OldEntry("zprocdef", {"", "", "p", "true"}), "ZProcDef", {{"name", "p"}, {"strict", "true"}}},
      {21, OldEntry("zcache", {"", "+1h", "/dep", "true"}), "ZPage",
       {{"expires", "+1h"}, {"deps", "/dep"}, {"cacheable", "true"}, {"compression", ""}, {"strict", ""}}},
      {27, OldEntry("zpage", {"", "", "", "", "", "", "gzip", "true"}), "ZPage",
       {{"compression", "gzip"}, {"strict", "true"}, {"strict_input", ""}, {"logtag", ""}, {"etags", ""}}},
      {21, OldEntry("zcapture", {"1", "t"}), "ZCapture",
       {{"uid", "1"}, {"ignore_client_disconnect", "true"}, {"target", "t"}}},
      {27, OldEntry("zmonitor", {"", "", "", "n", "5", "here", "2"}), "ZMonitor",
       {{"name", "n"}, {"timeout", "5"}, {"location", "here"}, {"maxqueue", "2"}, {"mode", "mutex"}}},
      {22, OldEntry("zassert", {"", "", "c", "m"}), "ZAssert", {{"condition", "c"}, {"severity", "error"}, {"msg", "m"}}},
      {27, OldEntry("zcache", {"", "", "", "n", "k", "5", "6", "/d", "v"}), "ZCache",
       {{"name", "n"}, {"key", "k"}, {"ttl", "6"}, {"varlist", "v"}}},
      {23, OldEntry("ztransaction", {"", "", "db", "read", "false", "9"}), "ZTransaction",
       {{"dbcontext", "db"}, {"connstr", ""}, {"pooling", ""}, {"isolation", "read"}, {"querytimeout", "9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.entry.substr(0, c.entry.find(':')));
    const std::string record = kBase + "2/1#GPagePart:0/0:" + '\0' + "F1<GPagePart:1/1:" + '\0' +
                               "F1<" + c.entry + ">>.";
    const refptr<GPageModel> model = ReadModel(record, c.version);
    ASSERT_TRUE(model && model->GetDefaultTree());
    const GPagePart& tag = *model->GetDefaultTree()->GetRoot()->GetChildren()[0]->GetChildren()[0];
    EXPECT_NE(ClassName(tag).find(c.type), std::string::npos) << ClassName(tag);
    // The reference form of dynamic_cast throws std::bad_cast if the part is no tag, so a wrong
    // class cannot slip through as a row that was not found.
    for (const auto& [name, text] : c.texts) EXPECT_EQ(TextOf(dynamic_cast<const ZTag&>(tag), name), text) << name;
  }
  // A zprocdef without strict inherits its strictness; a zpage's strict of
  // version 27 is the tree's.
  const refptr<GPageModel> page = ReadModel(kBase + "1#GPagePart:0/0:" + '\0' + "F1<" +
                                                OldEntry("zpage", {"", "", "", "", "", "", "", "true"}) + ">.",
                                            27);
  ASSERT_TRUE(page && page->GetDefaultTree());
  EXPECT_EQ(page->GetDefaultTree()->GetStrict(), 1);
  EXPECT_EQ(page->GetDefaultTree()->GetTranslatableNodes(), 0) << "a record without the translatable count";
  EXPECT_EQ(page->GetDefaultTree()->GetLineCounter(), 1);
}

// The record of a page holding a part of every shape: tags with and without
// children, texts, a call with arguments and zul's node list.
std::string SampleRecord(PageRunner& runner) {
  // Keep this page small: the test below reads its record once for every shorter length and up to
  // eight times for each byte, so the cost grows with the square of its size.
  runner.WriteFile("/sample.zml",
                   "a\n<zif cond=\"x\" uid=\"2\">b<zelse/></zif><@p who=\"w\" n=\"1\"/>"
                   "<zprocdef name=\"p\"><zprocarg name=\"who\" value=\"v\"/><zprocbody>$who</zprocbody></zprocdef>"
                   "<zul target=\"t\"><a x=\"1\"/></zul>");
  return RecordOf(*runner.Model("/sample.zml"));
}

TEST_F(PageRecordTest, RecordsCutShortOrGarbledAtAnyByteFailWithTheDataFileError) {
  const std::string bytes = SampleRecord(runner_);
  // The undamaged record must read first; otherwise the failures below would prove nothing about
  // the cuts.
  ASSERT_TRUE(ReadModel(bytes));
  // Runs from the empty record up to the one that lacks just its final '.', which has to fail as
  // well.
  for (size_t length = 0; length < bytes.size(); ++length) {
    const std::string outcome = RaisedError([&] { ReadModel(bytes.substr(0, length)); });
    ASSERT_EQ(outcome.substr(0, 4), "C005") << "cut after " << length << " bytes: " << outcome;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    // The list holds the separators of the format, a digit, a sign, a letter, and '\xFF', which
    // equals -1 where char is signed and so could be mistaken for the end of the stream.
    for (const char garble : {'\0', ':', '<', '>', '9', '-', 'Z', '\xFF'}) {
      std::string damaged = bytes;
      if (damaged[at] == garble) continue;
      damaged[at] = garble;
      const std::string outcome = RaisedError([&] { ReadModel(damaged); });
      // A garbled byte may still leave a valid record, such as a '9' within a line number or a 'Z'
      // within a text, so "none" is accepted. What must not appear is an error of another kind.
      ASSERT_TRUE(outcome == "none" || outcome.substr(0, 4) == "C005") << "byte " << at << ": " << outcome;
    }
  }
}

TEST_F(PageRecordTest, HostileRecordsFailWithTheirDetailsAndNoHugeAllocationOrDeepRecursion) {
  const std::string base = kBase + "1/0#";
  // Stops right after the flag, so that each case can add a child count of its own.
  const std::string empty_root = "GPagePart:0/0:"s + '\0' + "F";
  std::string deep = base + empty_root + "1<";
  std::string closing = ">";
  // 5000 levels lie far beyond the limit of 1001 in the expected message. Reading stops there, so
  // it does not matter that the innermost part promises a child that does not follow.
  for (int level = 0; level < 5000; ++level) {
    deep += "GPagePart:1/1:"s + '\0' + "F1<";
    closing += ">";
  }
  std::string long_name = base + empty_root + "1<" + std::string(5000, 'z') + ":1/1:" + '\0' + "F0<>>.";
  // Each detail pins the place where reading stops. The count 2147483647 fits an int, so the
  // reader takes the one child present and fails on the empty class name after it, which shows
  // that the count is not believed in advance. 99999999999 does not fit: extraction fails and the
  // next character reads as ''. The long class name is given up after 128 characters.
  const struct {
    std::string record;
    std::string detail;
  } cases[] = {
      {deep + closing + ".", "GPagePart::Read: Parts nested deeper than 1001 levels"},
      {long_name, "GPagePart::CreateFromStream: Expected ':' after class name '" + std::string(128, 'z') + "'"},
      {base + empty_root + "-1<>.", "GPagePart::Read: Negative subpart-count: -1"},
      {base + empty_root + "2147483647<" + empty_root + "0<>", "GPagePart::CreateFromStream: Expected ':' after "
                                                               "class name ''"},
      {base + empty_root + "99999999999<>.", "GPagePart::Read: Expected '<' got ''"},
      {base + "zif:0/0:" + '\0' + "F0<>" + '\0' + '\0' + '\0' + '\0' + ".",
       "GPagePart::CreateFromStream: A tag cannot be the root: 'zif'"},
      {base + empty_root + "0<>!", "GPageTree::Read: expected '.' got '!'"},
      {kBase + "1/0!", "GPageTree::Read: expected '#' got '!'"},
      {base + "GPagePart:0!", "GPagePart::Read: Expected '/' got '!'"},
      {base + "GPagePart:0/0!", "GPagePart::Read: Expected ':' got '!'"},
      {base + "GPagePart:0/0:" + '\0' + "X0<>.", "GPagePart::Read: Expected 'T' or 'F' got 'X'"},
      {base + empty_root + "1<zprocarg:1/1:" + '\0' + "F0<>" + std::string(7, '\0') + "Q>.",
       "ZProcArg::Read: Expected 'T' or 'F' got 'Q'"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, file name included. The trace shows the first 80 bytes, since
    // the deepest record runs to many thousands.
    EXPECT_EQ(RaisedError([&] { ReadModel(c.record); }), "C005 file=/apps/shop.wad: " + c.detail)
        << c.record.substr(0, 80);
  }
  // As deep as a parsed page goes reads.
  std::string deepest = base + empty_root + "1<";
  // The root opens one bracket and this loop kMaxTagNesting + 1 more, so kMaxTagNesting + 2 have
  // to close after the innermost part, which brings its own "<>".
  for (int level = 0; level < kMaxTagNesting + 1; ++level) deepest += "GPagePart:1/1:"s + '\0' + "F1<";
  deepest += "GPagePart:1/1:"s + '\0' + "F0<>" + std::string(kMaxTagNesting + 2, '>') + ".";
  EXPECT_EQ(RaisedError([&] { ReadModel(deepest); }), "none");
}

TEST_F(PageRecordTest, ThePartsOfARecordAreWrittenAsTheirClassLinesTextFlagAndChildren) {
  const refptr<GPageModel> model = Parsed("/small.zml", "a<ztag uid=\"3\">b</ztag>\n");
  const std::string bytes = RecordOf(*model);
  // The model's base record ends with its third NUL, as in kBase, and the tree starts right behind
  // it. A further text in the base record would shift this.
  const std::string tree = bytes.substr(bytes.find('\0', bytes.find('\0', bytes.find('\0') + 1) + 1) + 1);
  // The text before the tag, "a", becomes a plain part of its own, while the "\n" after the last
  // tag stays with the enclosing part, which therefore has two children. The ztag ends with its
  // three texts: uid "3" and two empty ones.
  EXPECT_EQ(tree, "2/1#GPagePart:0/0:"s + '\0' + "F1<GPagePart:1/1:\n" + '\0' + "F2<GPagePart:1/1:a" + '\0' +
                      "F0<>ztag:1/1:b" + '\0' + "F0<>3" + '\0' + '\0' + '\0' + ">>.");
}

TEST_F(PageRecordTest, TheCheckSumOfZulLeavesItsNodeListOut) {
  const refptr<GPageModel> model = Parsed("/zul.zml", "<zul target=\"t\"><a/></zul>");
  const GPagePart& zul = *model->GetDefaultTree()->GetRoot()->GetChildren()[0]->GetChildren()[0];
  std::ostringstream base;
  // The qualified call bypasses the virtual Write of Zul and gives the tag's record without the
  // node list, so that the loop can append a list of its choice.
  static_cast<const ZTag&>(zul).ZTag::Write(base);
  std::vector<uint16_t> sums;
  for (const char* list : {"a", "b"}) {
    std::ostringstream nodes;
    ZenItem::Serialize(nodes, *ZenItem::String(list));
    // Puts a zul entry together by hand: class name and colon, the tag's own record, then the
    // serialized nodes. The two entries differ in nothing but the list.
    std::istringstream in("zul:" + base.str() + nodes.str());
    in >> std::noskipws;
    const std::unique_ptr<GPagePart> read = GPagePart::CreateFromStream(in, zul.GetParent(), zul.GetTree());
    // Makes sure that the two lists really arrived; if they had been dropped, equal sums would say
    // nothing.
    EXPECT_EQ(dynamic_cast<const Zul&>(*read).GetNodes()->GetCStr(), list);
    sums.push_back(read->Checksum());
  }
  EXPECT_EQ(sums[0], sums[1]);
  // The parsed tag holds a real node tree instead of a string, and its sum is still the same.
  EXPECT_EQ(sums[0], zul.Checksum());
}

}  // namespace
