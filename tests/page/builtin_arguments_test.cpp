// The table of the built-ins' arguments: how a form line is read (its
// arguments, their types, defaults and meanings, and the mistakes it
// refuses), which registry signatures a form calls, and that the compiled
// table and the registry of an engine agree both ways, so that a built-in
// or a signature cannot be added, dropped or renamed without its row.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/host/global.h"
#include "common/page/zenfuncs.h"
#include "tests/page/page_runner.h"
#include "tools/builtin_arguments.h"

namespace {

// A table of one form, its argument lines given.
std::string OneFormTable(const std::string& form, const std::string& argument_lines) {
  return "# a comment\n\n" + form + "\n" + argument_lines;
}

// A form line is written back as the reference shows it, each argument
// keeping its name, type, default and meaning.
TEST(BuiltinArguments, FormLinesAreReadWithTheirArguments) {
  struct Case {
    const char* form;
    const char* lines;
    const char* text;
    std::vector<std::string> meanings;
  };
  const Case cases[] = {
      {"e()", "", "e()", {}},
      {"session_create(login, timeout = 20, set_cookie = true)",
       "  login: the user\n  timeout: minutes idle\n  set_cookie: whether the cookie is set\n",
       "session_create(login, timeout = 20, set_cookie = true)",
       {"the user", "minutes idle", "whether the cookie is set"}},
      {"split(text: string, separators: string, limit = 1024)", "  text: t\n  separators: s\n  limit: l\n",
       "split(text: string, separators: string, limit = 1024)", {"t", "s", "l"}},
      {"csv_encode(data, separator = \",\")", "  data: rows\n  separator: between fields, a, b\n",
       "csv_encode(data, separator = \",\")", {"rows", "between fields, a, b"}},
      {"assert(condition, message = 'a, b')", "  condition: c\n  message: m\n", "assert(condition, message = 'a, b')",
       {"c", "m"}},
      {"min(values...)", "\tvalues: the values compared\n", "min(values...)", {"the values compared"}},
      {"smtp::send(headers, body, attachments?)", "  headers: h\n  body: b\n  attachments: a\n",
       "smtp::send(headers, body, attachments?)", {"h", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const BuiltinArgumentTable table = ParseBuiltinArguments(OneFormTable(c.form, c.lines));
    EXPECT_TRUE(table.errors.empty()) << table.errors.front();
    ASSERT_EQ(table.forms.size(), 1u);
    EXPECT_EQ(table.forms[0].Text(), c.text);
    EXPECT_EQ(table.forms[0].line, 3u);
    ASSERT_EQ(table.forms[0].arguments.size(), c.meanings.size());
    for (size_t i = 0; i < c.meanings.size(); ++i) EXPECT_EQ(table.forms[0].arguments[i].meaning, c.meanings[i]);
  }
}

// A line the table cannot use is named with its number and what is wrong,
// so that a mistaken row is never written into the reference unnoticed.
TEST(BuiltinArguments, MistakenLinesAreNamed) {
  struct Case {
    const char* table;
    const char* error;
  };
  const Case cases[] = {
      {"f(a)\n", "line 1: 'a' of f has no meaning line"},
      {"f(a)\n  b: no such\n  a: x\n", "line 2: 'b' is no argument of f"},
      {"f(a)\n  a: x\n  a: y\n", "line 3: 'a' has two meanings"},
      {"f(a)\n  a:\n", "line 2: an argument line is 'name: meaning'"},
      {"f(a = 1, b)\n  a: x\n  b: y\n", "line 1: 'b' is required after an optional argument"},
      {"f(a, a)\n  a: x\n", "line 1: 'a' is named twice"},
      {"f(a, b...)\n  a: x\n  b: y\n", "line 1: 'b...' stands alone in its form"},
      {"f(a =)\n", "line 1: 'a =' is not an argument name"},
      {"f(a: list of, b)\n", "line 1: the type 'list of' is not a name"},
      {"f a\n", "line 1: a form is name(arguments)"},
      {"f-g()\n", "line 1: 'f-g' is not the name of a built-in"},
      {"  a: x\nf()\n", "line 1: an argument line stands before any form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const BuiltinArgumentTable table = ParseBuiltinArguments(c.table);
    ASSERT_FALSE(table.errors.empty());
    EXPECT_EQ(table.errors.front(), c.error);
  }
}

// A form calls the signatures whose argument count it allows and whose
// types it names; a variadic form only the registry's "...".
TEST(BuiltinArguments, AFormFitsTheSignaturesItCalls) {
  const BuiltinArgumentTable table = ParseBuiltinArguments(
      "index(items: list, value, start = 0)\n  items: i\n  value: v\n  start: s\n"
      "min(values...)\n  values: v\n"
      "crypt::md5_hash(data)\n  data: d\n"
      "cache_dirty()\n");
  ASSERT_TRUE(table.errors.empty()) << table.errors.front();
  ASSERT_EQ(table.forms.size(), 4u);
  struct Case {
    size_t form;
    const char* signature;
    bool fits;
  };
  const Case cases[] = {
      {0, "INDEX(list,any)", true},        {0, "INDEX(list,any,number)", true},
      {0, "INDEX(string,string)", false},  {0, "INDEX(list)", false},
      {0, "INDEX(list,any,number,number)", false}, {0, "RINDEX(list,any)", false},
      {1, "MIN(...)", true},               {1, "MIN(number)", false},
      {1, "MIN()", false},                 {2, "CRYPT::MD5_HASH(binary)", true},
      {2, "MD5_HASH(binary)", false},      {2, "CRYPT::MD5_HASH(...)", false},
      {3, "CACHE_DIRTY()", true},          {3, "CACHE_DIRTY(string)", false},
      {0, "INDEX", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.forms[c.form].Fits(c.signature), c.fits) << table.forms[c.form].Text() << " and " << c.signature;
  }
}

// The compiled table reads without a mistake, every signature the registry
// of an engine holds is called by a form of it, and every form calls a
// signature there: a built-in added without its arguments, or a row naming
// a built-in or an argument count that does not exist, fails here.
TEST(BuiltinArguments, TheTableAndTheRegistryAgree) {
  const BuiltinArgumentTable& table = CompiledBuiltinArguments();
  for (const std::string& error : table.errors) ADD_FAILURE() << "common/host/builtin_arguments.txt " << error;
  testing_support::PageRunner runner;
  const std::vector<refptr<FuncDef>> definitions = runner.Engine().ZenFuncPtr()->GetDefinitions();
  ASSERT_GT(definitions.size(), 300u);
  std::set<std::string> without_form;
  std::vector<bool> called(table.forms.size(), false);
  for (const refptr<FuncDef>& def : definitions) {
    const std::string signature(def->GetSignature().view());
    bool fitted = false;
    for (size_t i = 0; i < table.forms.size(); ++i) {
      if (!table.forms[i].Fits(signature)) continue;
      fitted = true;
      called[i] = true;
    }
    if (!fitted) without_form.insert(signature);
  }
  for (const std::string& signature : without_form) {
    ADD_FAILURE() << signature << " has no form in common/host/builtin_arguments.txt";
  }
  for (size_t i = 0; i < table.forms.size(); ++i) {
    if (!called[i]) {
      ADD_FAILURE() << "line " << table.forms[i].line << " of common/host/builtin_arguments.txt, "
                    << table.forms[i].Text() << ", calls no signature of the registry";
    }
  }
}

}  // namespace
