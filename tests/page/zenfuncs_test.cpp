// The function registry: registration keys and signatures, the choice of an
// overload, the annotation of errors, the bucket growth, the option check
// and option readers, values as HTML lists and the sysinfo function page.
#include "common/page/zenfuncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/zenregexp.h"
#include "common/funcs/functables.h"
#include "common/host/librarytables.h"
#include "common/host/global.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/threadtimes.h"
#include "tests/base/engine_fixture.h"

namespace {

// Built-ins of the test tables: each answers which one ran.
bool Named(ZenItem& result, const char* name) {
  // Every helper built on this returns true, so Call reports success and the text left in result
  // tells the test which row was chosen.
  result.SetString(name);
  return true;
}
bool OneString(ZenItem& result, ZenItem&) { return Named(result, "one string"); }
bool TwoStrings(ZenItem& result, ZenItem&) { return Named(result, "two strings"); }
bool AnyThenNumber(ZenItem& result, ZenItem&) { return Named(result, "any, number"); }
bool Nothing(ZenItem& result, ZenItem&) { return Named(result, "nothing"); }
bool Undef(ZenItem& result, ZenItem&) { return Named(result, "undef"); }
bool Variadic(ZenItem& result, ZenItem&) { return Named(result, "variadic"); }
bool Scoped(ZenItem& result, ZenItem&) { return Named(result, "scoped"); }
// A false return makes Call return false as well, so Ran shows "(none)" for a row that fitted and
// refused, just as for a name with no fitting row.
bool Refuses(ZenItem&, ZenItem&) { return false; }
// Throws a pointer to an engine exception with the message S004, the kind of failure Call adds the
// function name and the argument list to before it leaves.
bool RaisesFuncExc(ZenItem&, ZenItem&) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", "bad input");
  throw new GFuncExc(message.get());
}
// A standard exception instead of an engine one: it carries no GErrMsg that Call could annotate,
// so it takes the logging path.
bool RaisesStd(ZenItem&, ZenItem&) { throw std::runtime_error("boom"); }
// The 20 ms sleep gives this function a running time that stands out from functions that were not
// called, which the sorting test of the function page relies on.
bool Slow(ZenItem& result, ZenItem&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Named(result, "slow");
}

// As an argument type this accepts a value of whatever type and is printed as "any". The -1 in the
// count column of a row is a different thing: it marks a variadic row, printed as "(...)".
constexpr int kAny = -1;

// Rows of one name are tried from top to bottom, so their order is part of what is tested: the
// variadic "first" row hides the string row below it. The row without a name ends the table and is
// not counted, which leaves the 12 entries that the bucket test reckons with.
const FuncTableRow kGeneral[] = {
    {"pick", OneString, 1, {ZEN_STRING}},
    {"pick", TwoStrings, 2, {ZEN_STRING, ZEN_STRING}},
    {"pick", AnyThenNumber, 2, {kAny, ZEN_NUMBER}},
    {"pick", nullptr, 3, {kAny, kAny, kAny}},
    {"pick", Nothing, 0, {}},
    {"pick", Undef, 1, {ZEN_UNDEF}},
    {"first", Variadic, -1, {}},
    {"first", OneString, 1, {ZEN_STRING}},
    {"match", Refuses, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"odd", Refuses, 1, {42}},
    {"fails", RaisesFuncExc, 1, {kAny}},
    {"throws", RaisesStd, 0, {}},
    {nullptr, nullptr, 0, {}},
};

// The fixture registers this table under the scope "cfg", so its function answers to "cfg::get"
// and not to plain "get".
const FuncTableRow kScoped[] = {
    {"get", Scoped, 0, {}},
    {nullptr, nullptr, 0, {}},
};

// A list of the values, named by the names ("" for none).
refptr<ZenItem> Args(std::initializer_list<refptr<ZenItem>> values) {
  // ListAdd takes a reference to an item, so a null pointer cannot be passed on; it becomes a
  // default ZenItem, which is undef. Args({nullptr}) is therefore a call with one undef argument,
  // while Args({}) is a call with none.
  refptr<ZenItem> list = ZenItem::List();
  for (const refptr<ZenItem>& value : values) list->ListAdd(value ? *value : ZenItem(), "", true);
  return list;
}

// The overload a call of name with args ran, "(none)" when none fitted.
std::string Ran(const ZenFuncs& funcs, const char* name, const refptr<ZenItem>& args) {
  // The result is read only when Call returned true. A false return covers an unknown name,
  // arguments that fit no row, a fitting row without a function and a function that refused.
  ZenItem result;
  return funcs.Call(name, result, *args) ? std::string(result.GetCStr().view()) : "(none)";
}

// Gives each test its own registry with both tables, so entries added or timings gathered in one
// test do not show in the next.
class ZenFuncsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The table handed to the constructor is registered without a scope; the scoped one has to be
    // added by a second call.
    funcs_ = std::make_unique<ZenFuncs>(kGeneral);
    funcs_->RegisterScope("cfg", kScoped);
  }

  std::unique_ptr<ZenFuncs> funcs_;
};

// Covers the count and the types of the arguments, the order of rows, the case of names and the
// scope prefix. For ('a', 1) the row of two strings fails on its second type and the search goes
// on to (any, number); for ('a', true) no row of two arguments is left, so the call fails.
TEST_F(ZenFuncsTest, CallsChooseTheFirstFittingOverload) {
  refptr<ZenItem> regexp = new ZenItem;
  // The pattern matters little here. The value only has to be of type regexp, so that the types of
  // the "match" row fit and the "(none)" comes from the function's own refusal.
  regexp->SetRegexp("a", "");
  // The rows with a plain new ZenItem pass something that is not a list as the arguments. Such a
  // call fits no row with a fixed count, not even the one for zero arguments, but a variadic row
  // still takes it.
  const struct {
    const char* name;
    refptr<ZenItem> args;
    const char* ran;
  } cases[] = {
      {"pick", Args({ZenItem::String("a")}), "one string"},
      {"PICK", Args({ZenItem::String("a")}), "one string"},
      {"pIcK", Args({ZenItem::String("a"), ZenItem::String("b")}), "two strings"},
      {"pick", Args({ZenItem::Bool(true), ZenItem::Number(1)}), "any, number"},
      {"pick", Args({ZenItem::String("a"), ZenItem::Number(1)}), "any, number"},
      {"pick", Args({ZenItem::String("a"), ZenItem::Bool(true)}), "(none)"},
      {"pick", Args({ZenItem::String("a"), ZenItem::String("b"), ZenItem::String("c")}), "(none)"},
      {"pick", Args({}), "nothing"},
      {"pick", Args({nullptr}), "undef"},
      {"pick", Args({new ZenItem(new ZenItemData)}), "undef"},
      {"pick", new ZenItem, "(none)"},
      {"first", Args({ZenItem::String("a")}), "variadic"},
      {"first", new ZenItem, "variadic"},
      {"match", Args({ZenItem::String("a"), regexp}), "(none)"},
      {"get", Args({}), "(none)"},
      {"cfg::get", Args({}), "scoped"},
      {"CFG::GET", Args({}), "scoped"},
      {"missing", Args({}), "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ran(*funcs_, c.name, c.args), c.ran) << c.name;
}

TEST_F(ZenFuncsTest, RowsWithoutAFunctionArePassedOver) {
  // Both null rows would fit a call without arguments and stand before the real one, so the call
  // succeeds only if the search skips them instead of stopping there.
  const FuncTableRow rows[] = {
      {"x", nullptr, -1, {}},
      {"x", nullptr, 0, {}},
      {"x", Nothing, 0, {}},
      {nullptr, nullptr, 0, {}},
  };
  const ZenFuncs funcs(rows);
  EXPECT_EQ(Ran(funcs, "x", Args({})), "nothing");
  // Signatures are listed from the rows alone, so the two rows that cannot be called still appear,
  // in table order.
  EXPECT_EQ(funcs.GetSignatures("x"), "X(...), X(), X()");
}

TEST_F(ZenFuncsTest, SignaturesNameTheArgumentTypes) {
  // The name is put in upper case whatever the caller wrote, and the overloads follow in table
  // order, including the row of three arguments that has no function.
  EXPECT_EQ(funcs_->GetSignatures("Pick"),
            "PICK(string), PICK(string,string), PICK(any,number), PICK(any,any,any), PICK(), PICK(undef)");
  EXPECT_EQ(funcs_->GetSignatures("first"), "FIRST(...), FIRST(string)");
  EXPECT_EQ(funcs_->GetSignatures("match"), "MATCH(string,regexp)");
  // The number 42 is no known type and prints as three question marks. They are escaped in the
  // literal because two question marks before a closing parenthesis form a trigraph, which some
  // compilers would replace with a bracket.
  EXPECT_EQ(funcs_->GetSignatures("odd"), "ODD(\?\?\?)");
  EXPECT_EQ(funcs_->GetSignatures("cfg::get"), "CFG::GET()");
  // A name without its scope finds nothing, and an unknown name gives an empty string, not an
  // error.
  EXPECT_EQ(funcs_->GetSignatures("get"), "");
}

TEST_F(ZenFuncsTest, BucketsDoubleBeforeEntriesOutnumberThem) {
  // The count runs over rows, not over distinct names. One entry starts in 8 buckets; with the 12
  // of the general table there are 13, more than 8, so the buckets double to 16.
  ZenFuncs funcs(kScoped);
  EXPECT_EQ(funcs.Count(), 1);
  EXPECT_EQ(funcs.BucketCount(), 8);
  // A null scope registers the names plainly, as the constructor does, which is why "pick" is
  // found below without a prefix.
  funcs.RegisterScope(nullptr, kGeneral);
  EXPECT_EQ(funcs.Count(), 13);
  EXPECT_EQ(funcs.BucketCount(), 16);
  // Registering the same table again does not replace its entries: three rounds add 36 to the 13,
  // which makes 49. That exceeds 32, so the buckets go from 16 through 32 to 64.
  for (int i = 0; i < 3; ++i) funcs.RegisterScope("again", kGeneral);
  EXPECT_EQ(funcs.Count(), 49);
  EXPECT_EQ(funcs.BucketCount(), 64);
  // Looks up one plain and one scoped name after the growth, since every entry has to be reachable
  // in the larger bucket array too.
  EXPECT_EQ(Ran(funcs, "pick", Args({ZenItem::String("a"), ZenItem::String("b")})), "two strings");
  EXPECT_EQ(Ran(funcs, "again::first", Args({})), "variadic");
}

TEST_F(ZenFuncsTest, ErrorsLeaveAnnotatedOrLogged) {
  refptr<ZenItem> args = ZenItem::List();
  // The argument has a name and holds markup, so the expected details show both the label and the
  // escaping of the value.
  args->ListAdd(*ZenItem::String("<b>x</b>"), "label", true);
  ZenItem result;
  // The function is registered as "fails" but called as "Fails"; the error's func parameter keeps
  // the spelling of the caller.
  const refptr<GErrMsg> error = CaughtMessage([&] { funcs_->Call("Fails", result, *args); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "S004");
  EXPECT_EQ(error->GetParam("func")->GetCStr(), "Fails");
  // The details are HTML, so the value's angle brackets must come out as entities or the argument
  // would be rendered as markup.
  EXPECT_EQ(std::string(error->GetDetails().c_str()),
            "Function arguments:\n<ul>\n  <li>label = <i>(string)</i>&lt;b&gt;x&lt;/b&gt;\n</ul>\n");
  // The exception has to reach the caller with its type and text unchanged; the log entry is
  // written on the way and does not swallow it.
  bool caught = false;
  try {
    funcs_->Call("Throws", result, *Args({}));
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "boom";
  }
  EXPECT_TRUE(caught);
  // The entry is compared only up to "at ", because what follows is not fixed by this test.
  EXPECT_NE(ErrorLog().find("Caught std::exception 'std::runtime_error':\n\tboom\n\twhen calling function 'Throws'\n\tat "),
            std::string::npos)
      << ErrorLog();
}

// The arguments of a failed call may be as large as any value; the error
// shows their first 64 KB and marks the cut, for a text and a long list.
TEST_F(ZenFuncsTest, AFailedCallShowsOnlyTheStartOfLargeArguments) {
  refptr<ZenItem> long_text = ZenItem::List();
  // Each of the 8 Mi characters would grow to the four of "&lt;" when escaped, about 32 MiB of
  // details if the text were rendered in full.
  long_text->ListAdd(*ZenItem::String(GStr(std::string(8 << 20, '<'))), "t", true);
  refptr<ZenItem> long_list = ZenItem::List();
  refptr<ZenItem> items = ZenItem::List();
  // Here no single value is large; it is the number of lines, one for each of the 100000 items,
  // that has to be cut.
  for (int i = 0; i < 100000; ++i) items->ListAdd(*ZenItem::Number(i, 0), "", true);
  long_list->ListAdd(*items, "l", true);
  for (const refptr<ZenItem>& args : {long_text, long_list}) {
    ZenItem result;
    const refptr<GErrMsg> error = CaughtMessage([&] { funcs_->Call("Fails", result, *args); });
    ASSERT_TRUE(error);
    const std::string details = error->GetDetails().c_str();
    // The start of the details must be intact, so the cut takes from the end and leaves the
    // heading and the first list item.
    EXPECT_EQ(details.rfind("Function arguments:\n<ul>\n  <li>", 0), 0u) << details.substr(0, 80);
    // The limit is 65536 bytes. The 100 bytes above it leave room for the text around the argument
    // list and the mark of the cut, and the lower bound shows that the space up to the limit is
    // really used.
    EXPECT_LE(details.size(), 64u * 1024 + 100);
    EXPECT_GE(details.size(), 64u * 1024);
    EXPECT_EQ(details.substr(details.size() - 4), "...\n");
  }
}

TEST_F(ZenFuncsTest, TheEngineMakesOneRegistry) {
  // Asking twice must give the same pointer, otherwise functions and their timings would be spread
  // over several registries.
  ZenFuncs* funcs = global_->ZenFuncPtr();
  ASSERT_NE(funcs, nullptr);
  EXPECT_EQ(global_->ZenFuncPtr(), funcs);
  // It holds the general tables, then the library tables.
  ZenFuncs general(nullptr);
  // Builds a second registry by the same two calls in the same order, so the comparison needs no
  // fixed number that would change with each new built-in.
  RegisterGeneralFunctions(general);
  RegisterLibraryFunctions(general);
  // Without this check two empty registries would compare equal and the test would prove nothing.
  EXPECT_GT(general.Count(), 0);
  EXPECT_EQ(funcs->Count(), general.Count());
  EXPECT_EQ(funcs->BucketCount(), general.BucketCount());
  EXPECT_EQ(funcs->GetSignatures("keys"), general.GetSignatures("keys"));
  EXPECT_EQ(funcs->GetSignatures("Scope2List"), "SCOPE2LIST(), SCOPE2LIST(string)") << "the general tables";
}

// A nested list becomes a list of its own one level deeper, while a nested hash stays on one line
// as its text. Each entry shows its name, if it has one, then its type and value.
TEST(ItemToHtmlListTest, RendersNestedListsAndHashes) {
  refptr<ZenItem> inner = ZenItem::List();
  inner->ListAdd(*ZenItem::Number(1, 0), "", true);
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::String("v").get(), "");
  refptr<ZenItem> value = ZenItem::List();
  value->ListAdd(*inner, "in", true);
  value->ListAdd(ZenItem(), "", true);
  // Binary data is shown only by its length, so its bytes do not get into the page.
  value->ListAdd(ZenItem(ZenItemData::NewBinary("abc", 3)), "bin", true);
  value->ListAdd(*hash, "", true);
  GStr out;
  // The last argument is the depth of indentation, two spaces a level; the nested list is written
  // at the next level.
  ItemToHtmlList(*value, out, 0);
  // The text of the nested hash is taken from the hash itself, so this test does not depend on how
  // a hash is written as a string.
  EXPECT_EQ(std::string(out.c_str()),
            "<ul>\n"
            "  <li>in = <i>(list)</i>\n"
            "  <ul>\n"
            "    <li><i>(number)</i>1\n"
            "  </ul>\n"
            "  <li><i>(undef)</i>\n"
            "  <li>bin = <i>(binary)</i>[3 bytes of binary data]\n"
            "  <li><i>(hash)</i>" + std::string(hash->GetCStr().c_str()) + "\n"
            "</ul>\n");
  GStr entries;
  // A hash passed as the outermost value is listed entry by entry, unlike a nested one. Its only
  // key is the empty string, so nothing stands before the equals sign, and depth 1 indents the
  // outer tag by two spaces.
  ItemToHtmlList(*hash, entries, 1);
  EXPECT_EQ(std::string(entries.c_str()), "  <ul>\n    <li> = <i>(string)</i>v\n  </ul>\n");
  GStr scalar;
  // A value that is neither list nor hash has no entries, and the result is an empty list without
  // the value.
  ItemToHtmlList(*ZenItem::Number(3, 0), scalar, 0);
  EXPECT_EQ(std::string(scalar.c_str()), "<ul>\n</ul>\n");
}

TEST(ValueAccessorTest, BuiltInsReadTypedPayloads) {
  // The length is given apart from the bytes because a zero byte lies in the middle; counted as a
  // C string the data would end after "a".
  refptr<ZenItem> source = new ZenItem("src", ZenItemData::NewBinary("a\0b", 3));
  ZenItem target;
  // Sharing takes over the name and the pointer to the payload, so both items refer to one
  // ZenItemData until one of them is changed.
  target.ShareData(*source);
  EXPECT_EQ(target.GetName(), "src");
  EXPECT_EQ(target.GetData(), source->GetData());
  EXPECT_EQ(target.GetBinaryLength(), 3);
  EXPECT_EQ(std::string(target.GetBinaryData(), 3), std::string("a\0b", 3));
  // The typed getters do not convert: asked for a payload of another type they answer null, or 0
  // for the length, so callers can use them to test the type.
  EXPECT_EQ(ZenItem::String("abc")->GetBinaryData(), nullptr);
  EXPECT_EQ(ZenItem::String("abc")->GetBinaryLength(), 0);
  EXPECT_EQ(target.GetRegexp(), nullptr);
  // The target still shares its payload with source here. The change has to give it a payload of
  // its own, which the check of the source's type below confirms.
  target.SetRegexp("x+", "i");
  ASSERT_NE(target.GetRegexp(), nullptr);
  EXPECT_EQ(target.GetRegexp()->GetPattern(), "x+");
  EXPECT_EQ(source->Type(), ZEN_BINARY) << "the shared payload was copied before it changed";
  GDateTime when;
  when.Parse("2023-05-17 08:05:09");
  target.SetDateTime(when);
  EXPECT_EQ(target.Type(), ZEN_DATETIME);
  EXPECT_EQ(target.GetData()->GetDateTime()->GetSeconds(), when.GetSeconds());
}

// The 1 after the name marks a required option and 0 an optional one; the types that follow are
// alternatives, so "size" may be a number or a string. A row without a name ends the table.
const FuncOptionRow kOptions[] = {
    {"Mode", 1, {ZEN_STRING}},
    {"size", 0, {ZEN_NUMBER, ZEN_STRING}},
    {"flag", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

TEST_F(ZenFuncsTest, OptionArgumentsAreChecked) {
  // A null value becomes a member that exists but is undef, which the check treats differently
  // from a member that is missing.
  const auto hash = [](std::initializer_list<std::pair<const char*, refptr<ZenItem>>> entries) {
    refptr<ZenItem> item = new ZenItem(ZenItemData::NewHash());
    for (const auto& [key, value] : entries) item->HashSet(value ? value.get() : new ZenItem, key);
    return item;
  };
  // Options may also come as a list with named entries. The names differ in case from the table's
  // "Mode" and "size", and must match all the same.
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("fast"), "MODE", true);
  list->ListAdd(*ZenItem::Number(4, 0), "Size", true);
  // An empty code means that the check must pass. An undef value is accepted for the optional
  // "flag", but for the required "mode" it is a type error, S049, and not the S047 of a missing
  // option.
  const struct {
    const char* what;
    refptr<ZenItem> options;
    const char* code;
    const char* paramname;
    const char* paramtype;
  } cases[] = {
      {"all fine", hash({{"mode", ZenItem::String("a")}, {"SIZE", ZenItem::String("9")}}), "", "", ""},
      {"a list", list, "", "", ""},
      {"optional undef", hash({{"mode", ZenItem::String("a")}, {"flag", nullptr}}), "", "", ""},
      {"required missing", hash({{"size", ZenItem::Number(1, 0)}}), "S047", "Mode", ""},
      {"no option item", nullptr, "S047", "Mode", ""},
      {"unknown", hash({{"mode", ZenItem::String("a")}, {"colour", ZenItem::String("red")}}), "S048", "colour", ""},
      {"required undef", hash({{"mode", nullptr}}), "S049", "Mode", "undef"},
      {"wrong type", hash({{"mode", ZenItem::String("a")}, {"flag", ZenItem::Number(1, 0)}}), "S049", "flag",
       "number"},
  };
  for (const auto& c : cases) {
    GStr code;
    refptr<GErrMsg> error;
    try {
      ValidateFuncArgParams(c.options, "sendmail", "options", kOptions);
    } catch (GFatalExc* e) {
      // The exception is thrown as a pointer, so catching it does not end its life as it would for
      // an object thrown by value; the holder takes charge of it for this block.
      GExcHolder hold(e);
      e->Handled();
      // The message is counted by reference, so it can still be read after the catch block.
      error = e->GetMessage();
    }
    EXPECT_EQ(error ? error->GetCode() : GStr(), c.code) << c.what;
    if (!error) continue;
    EXPECT_EQ(error->GetParam("func")->GetCStr(), "sendmail") << c.what;
    EXPECT_EQ(error->GetParam("argname")->GetCStr(), "options") << c.what;
    // A known option is named as the table spells it, "Mode" for the given key "mode"; an unknown
    // one can only be named as the caller wrote it.
    EXPECT_EQ(error->GetParam("paramname")->GetCStr(), c.paramname) << c.what;
    // Only the type error S049 carries this parameter. For the others the pointer is null, which
    // counts as the empty text in the table.
    const refptr<ZenItem> type = error->GetParam("paramtype");
    EXPECT_EQ(type ? type->GetCStr() : GStr(), c.paramtype) << c.what;
  }
}

// The default stands in only for a member that is not there. A member that is present but undef is
// converted like any other value, to 0, an empty string or false.
TEST(HashMemberTest, MembersOrDefaults) {
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::Number(2.5, 1).get(), "n");
  hash->HashSet(ZenItem::String("yes").get(), "s");
  hash->HashSet(new ZenItem, "empty");
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Bool(true), "On", true);
  EXPECT_EQ(GetHashMemberNumber(hash, "n", 7), 2.5) << "a number, not truncated";
  EXPECT_EQ(GetHashMemberNumber(hash, "empty", 7), 0);
  EXPECT_EQ(GetHashMemberNumber(hash, "none", 7), 7);
  // No item at all and an item that is neither hash nor list both count as a missing member, so
  // callers need not check their options first.
  EXPECT_EQ(GetHashMemberNumber(nullptr, "n", 7), 7);
  EXPECT_EQ(GetHashMemberString(hash, "s", "d"), "yes");
  EXPECT_EQ(GetHashMemberString(hash, "empty", "d"), "");
  EXPECT_EQ(GetHashMemberString(new ZenItem, "s", "d"), "d");
  // Entries of a list are found by name, too, and without regard to case: "on" finds "On".
  EXPECT_TRUE(GetHashMemberBool(list, "on", false));
  // The default is true, so the false can only come from converting the undef member.
  EXPECT_FALSE(GetHashMemberBool(hash, "empty", true));
  EXPECT_TRUE(GetHashMemberBool(hash, "none", true));
}

// The rows stand in neither of the orders that the page is asked for, so a page that skipped the
// sorting would fail.
const FuncTableRow kPage[] = {
    {"beta", Nothing, 0, {}},
    {"alpha", Nothing, 1, {ZEN_STRING}},
    {"slow", Slow, 0, {}},
    {nullptr, nullptr, 0, {}},
};

TEST_F(ZenFuncsTest, FunctionPageSortsAndEncodesTheSortKey) {
  ZenFuncs funcs(kPage);
  ZenItem result;
  // One call before the page is made, so that "slow" has a running time of at least 20 ms while
  // the two other functions have none.
  ASSERT_TRUE(funcs.Call("slow", result, *Args({})));
  // Each page gets a new request, with the sort key supplied through an "input" scope as a
  // visitor's parameter would be; the registry and its timings stay the same between the pages.
  const auto page = [&](const char* sort) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetScriptName("/app");
    refptr<GScope> input = new GScope("input", "", false, false);
    input->SetVar("sort", ZenItem::String(sort).get());
    request->PushScope(input.get());
    funcs.ListFunctions(request.get());
    return std::string(request->GetOutput().c_str());
  };
  // With this key the function that ran comes first, and the two that did not are told apart by
  // the second letter, which puts ALPHA before BETA.
  const std::string sorted = page("Zn");
  EXPECT_NE(sorted.find("<title>Sysinfo: Registered Funtions</title>"), std::string::npos);
  EXPECT_NE(sorted.find("<a href=\"/app/sysinfo\">Sysinfo</a>: Registered Functions"), std::string::npos);
  EXPECT_NE(sorted.find("  Hash has 3 entries in 8 buckets.\n"), std::string::npos);
  const size_t slow = sorted.find("<tr><td>SLOW()</td>");
  const size_t alpha = sorted.find("<tr><td>ALPHA(string)</td>");
  const size_t beta = sorted.find("<tr><td>BETA()</td>");
  // One check is enough here: npos is the largest size_t, so a missing SLOW or ALPHA fails the
  // comparisons that follow.
  ASSERT_NE(beta, std::string::npos) << sorted;
  EXPECT_LT(slow, alpha);
  EXPECT_LT(alpha, beta);
  // The capital letter turns the order of names around: SLOW, BETA, ALPHA.
  const std::string by_name = page("N");
  EXPECT_LT(by_name.find("<tr><td>SLOW()</td>"), by_name.find("<tr><td>BETA()</td>"));
  EXPECT_LT(by_name.find("<tr><td>BETA()</td>"), by_name.find("<tr><td>ALPHA(string)</td>"));
  // The key begins with a quote and a closing bracket, which would end the link's attribute and
  // open a tag if it were copied into the page as it is.
  const std::string hostile = page("\"><x");
  EXPECT_EQ(hostile.find("\"><x"), std::string::npos) << hostile;
  // The link of this column puts its own letter before the first character of the current key.
  // That character is the quote, encoded as %22, and the rest of the key is dropped.
  EXPECT_NE(hostile.find("?sort=n%22\">Function"), std::string::npos) << hostile;
  // The page runs to its end, the note on the estimated times below the
  // table.
  EXPECT_NE(hostile.find("</table>\n<p>Kernel and User times are estimates"), std::string::npos) << hostile;
  EXPECT_TRUE(hostile.ends_with("</p>\n<br>\n<hr></body></html>\n")) << hostile;
}

// Spends its first argument in milliseconds of the thread's CPU time, then
// sleeps its second.
bool BurnsThenSleeps(ZenItem& result, ZenItem& args) {
  // Converts milliseconds to nanoseconds: 30 gives 30000000.
  const int64_t burn = static_cast<int64_t>(args.GetListItem(0)->AsNumber()) * 1000000;
  const int64_t until = platform::ThreadCpuNanoseconds() + burn;
  // Waits on the thread's CPU clock and not on wall time, so time in which the thread is not
  // scheduled does not count and the full amount is spent. With 0 the loop ends at once.
  while (platform::ThreadCpuNanoseconds() < until) {
  }
  // The sleep adds to the elapsed time of the call but hardly to its CPU time, which sets the two
  // apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(args.GetListItem(1)->AsNumber()));
  result.SetBool(true);
  return true;
}

const FuncTableRow kWork[] = {
    {"work", BurnsThenSleeps, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};

// The figures of a row of the function page after its signature cell:
// requests, hit percentage, seconds saved, runs, then fastest, average,
// slowest, database wait, kernel and user (ms) and the total (s).
std::vector<double> RowFigures(const std::string& page, const std::string& signature) {
  std::vector<double> figures;
  const size_t row = page.find("<tr><td>" + signature + "</td>");
  // An empty vector means that the row was not found; the caller's check of the size reports it.
  if (row == std::string::npos) return figures;
  const size_t end = page.find("</tr>", row);
  // Cells of figures begin with "<td align" and the signature cell with a plain "<td>", so the
  // search skips the latter. It ends at the close of the row, or when nothing more is found, as
  // npos is not below end.
  for (size_t cell = page.find("<td align", row); cell < end; cell = page.find("<td align", cell + 1)) {
    // strtod reads from behind the tag's bracket and stops at the first character that is not part
    // of a number, so a unit or the closing tag does no harm.
    figures.push_back(std::strtod(page.c_str() + page.find('>', cell) + 1, nullptr));
  }
  return figures;
}

TEST_F(ZenFuncsTest, TimedCallsAreAllCountedAndTimedAndChargedCpuTimesInTheThreadsShares) {
  // The first call spends 30 ms of CPU time, two others sleep 5 ms each. The
  // thread's last request spent a quarter of its time in kernel mode and
  // half in user mode; every call is charged in those shares of its time,
  // and no call reads the thread's CPU times.
  constexpr uint32_t kCalls = 6;
  const uint32_t sleepers[] = {2, 4};
  // Sets the shares before the first call, because each call is charged by the shares in force
  // when it is timed.
  GProfileTimer::SetThreadCpuShares(0.25, 0.5);
  ZenFuncs funcs(kWork);
  // The thread's request, made (and its CPU times read) at the first ask.
  ASSERT_NE(GThread::Current(true)->GetRequestLink(), nullptr);
  // Taken after the thread's request exists, so the read made for that request is not counted
  // against the calls.
  const uint64_t reads = platform::ThreadTimesReads();
  for (uint32_t i = 0; i < kCalls; ++i) {
    const bool sleeps = std::find(std::begin(sleepers), std::end(sleepers), i) != std::end(sleepers);
    ZenItem result;
    // Call 0 gets (30, 0), calls 2 and 4 get (0, 5), and the rest get (0, 0) and return almost at
    // once.
    const refptr<ZenItem> args = Args({ZenItem::Number(i == 0 ? 30 : 0, 0), ZenItem::Number(sleeps ? 5 : 0, 0)});
    ASSERT_TRUE(funcs.Call("work", result, *args));
  }
  EXPECT_EQ(platform::ThreadTimesReads(), reads);
  // Changed before the page is made: the page must show the shares charged during the calls, a
  // quarter and a half, and not the ones in force now.
  GProfileTimer::SetThreadCpuShares(0, 1);
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  funcs.ListFunctions(request.get());
  const std::string page = request->GetOutput().c_str();
  const std::vector<double> figures = RowFigures(page, "WORK(number,number)");
  ASSERT_EQ(figures.size(), 11u) << page;
  const double requests = figures[0], runs = figures[3], fastest = figures[4], average = figures[5],
               slowest = figures[6], dbwait = figures[7], kernel = figures[8], user = figures[9], total = figures[10];
  EXPECT_EQ(requests, kCalls);
  EXPECT_EQ(runs, kCalls);
  // The parts add up to 30 + 5 + 5 = 40 ms, and the total is shown in seconds. Only lower bounds
  // are checked here, as a busy machine can make the calls take longer.
  EXPECT_GE(total, 0.040);
  EXPECT_GE(slowest, 30);
  EXPECT_LT(fastest, 5);
  // The total is shown to the millisecond, the others to hundredths.
  EXPECT_NEAR(average, total * 1000 / kCalls, 0.5 / kCalls + 0.01);
  EXPECT_EQ(dbwait, 0);
  // The shares are of the elapsed time, sleeps included: for an average of 6.67 ms the page shows
  // about 1.67 for kernel and 3.33 for user. The tolerance covers the rounding to hundredths.
  EXPECT_NEAR(kernel, average / 4, 0.01);
  EXPECT_NEAR(user, average / 2, 0.01);
}

}  // namespace
