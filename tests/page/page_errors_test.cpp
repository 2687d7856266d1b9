// What a page author reads about a mistake, on the console of zmlrun and
// zeval and on the error page: the page by its path in the application,
// the line of the cause and what is wrong, in well-formed text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

// A page of the application's public folder with a mistake, and the texts
// that the console and the error page (or the page a handler writes) must
// hold about it; the other files of the public folder it uses, and how
// zmlrun ends.
struct Mistake {
  const char* page;
  const char* text;
  std::vector<const char*> console;
  std::vector<const char*> error_page;
  std::vector<std::pair<const char*, const char*>> files = {};
  int exit_code = 1;
};

TEST(PageErrors, EachMistakeNamesThePageTheLineAndWhatIsWrong) {
  const Mistake mistakes[] = {
      // The end of the file is where it was noticed; the cause is the tag
      // that opens on line 2.
      {"unclosed.zml",
       "before\n<zif cond=\"true\">\nnever closed\n",
       {"H006: Error H006: 500 Parse Error\nUnexpected end of file (file '/public/unclosed.zml', line 4)\n"
        "Current type is '<zif>';\nCurrent tag begins on line 2\n"},
       {"(file '/public/unclosed.zml', line 4)", "Current type is '&lt;zif&gt;';", "begins on line 2"}},
      {"nested.zml",
       "<zif cond=\"true\">\n<zrepeat count=\"1\">\nx\n</zrepeat>\n<zrepeat count=\"2\">\ny\n",
       {"file '/public/nested.zml', line 7)\nParent is of type '<zif>';\nCurrent type is '<zrepeat>';\n"
        "Current tag begins on line 5\n"},
       {"Parent is of type '&lt;zif&gt;';", "Current type is '&lt;zrepeat&gt;';"}},
      // A stray end tag at the start of a line is on that line, with no
      // parent where there is none.
      {"stray.zml",
       "a\n</zif>\nb\n",
       {"H004: Error H004: 500 Parse Error\nUnmatched endtag </zif> (zif) in file '/public/stray.zml', line 2\n"
        "Expected something like '</>'\nCurrent tag begins on line 1\n"},
       {"in file '/public/stray.zml', line 2<br>"}},
      {"crossed.zml",
       "<zif cond=\"true\">\n<zrepeat count=\"1\">\nx\n</zif>\n</zrepeat>\n",
       {"Unmatched endtag </zif> (zif) in file '/public/crossed.zml', line 4\nExpected something like '</zrepeat>'\n"
        "Parent is of type '<zif>';\nCurrent tag begins on line 2, parent begins on line 1\n"},
       {"Parent is of type '&lt;zif&gt;';<br>"}},
      {"variable.zml",
       "a\n${safe_expand('Hi $[ nobody ]!')}\n",
       {"S041: Error S041: No such variable in scope\n"
        "No variable 'nobody' in scope '.' in function 'safe_expand' in /public/variable.zml:2.\n"},
       {"No variable 'nobody' in scope '.' in function 'safe_expand' in /public/variable.zml:2."}},
      {"bracket.zml",
       "a\n\n${safe_expand('Hi $[name')}\n",
       {"S003: Error S003: Expression error - closing pair\n"
        "No closing pair for '[' in function 'safe_expand' in /public/bracket.zml:3.\n"},
       {"No closing pair for '[' in function 'safe_expand' in /public/bracket.zml:3."}},
      {"signature.zml",
       "a\n${length(1, 2, 3)}\n",
       {"Trying to call unknown function 'length(number,number,number)' in /public/signature.zml:2.\n"
        "Existing functions with the same name:\nLENGTH(string), LENGTH(list)"},
       {"Existing functions with the same name:<br>\nLENGTH(string), LENGTH(list)"}},
      {"redefined.zml",
       "a\n<zprocdef name=\"p\"><zprocbody>x</zprocbody></zprocdef>\n<zprocdef name=\"p\"><zprocbody>y</zprocbody></zprocdef>\n",
       {"W009: Error W009: Redefinition of procedure\n"
        "Redefinition of procedure 'p' in file '/public/redefined.zml', line 3.\n"},
       {"Redefinition of procedure 'p' in file '/public/redefined.zml', line 3."}},
      // The line inside the imported page's procedure, then the call.
      {"importer.zml",
       "<zimport file=\"lib/procs.zml\" prefix=\"lib\"/>\na\n<@lib.boom/>\n",
       {"S004: Error S004: Expression error\nExpression error in /public/lib/procs.zml:3\n"
        "from boom call at /public/importer.zml:3:\nCannot add number and undef\n"},
       {"Expression error in /public/lib/procs.zml:3&#10;from boom call at /public/importer.zml:3:<br>"},
       {{"lib/procs.zml", "<zprocdef name=\"boom\"><zprocbody>\ntext\n${1 + nothing}\n</zprocbody></zprocdef>\n"}}},
      // The inner monitor finds the lock held and no room to wait: its
      // handler reads the file and line the error names.
      {"busy.zml",
       "<zprocdef name=\"h\"><zprocarg name=\"code\"/><zprocarg name=\"errmsg\"/><zprocarg name=\"arg\"/>"
       "<zprocbody>[${errmsg::file}|${errmsg::line}]</zprocbody></zprocdef>\n<zhandler errcode=\"Z003\" proc=\"h\"/>\n"
       "<zmonitor name=\"busy\" maxqueue=\"0\">\n<zmonitor name=\"busy\" maxqueue=\"0\">\nnever\n</zmonitor>\n</zmonitor>\n",
       {},
       {"[/public/busy.zml|4]"},
       {},
       0},
      // An XML file the engine reads for the page: a module of interface
      // nodes.
      {"menu.zml",
       "a\n<zinclude file=\"ui/menu.zul/main\"/>\n",
       {"H004: Error H004: 500 Parse Error\nUnmatched endtag </menu> (menu) in file '/public/ui/menu.zul', line 4\n"
        "Expected something like '</broken>'\n"},
       {"in file '/public/ui/menu.zul', line 4<br>"},
       {{"ui/menu.zul", "<menu>\n<node id=\"main\" template=\"/public/t.zml\">\n<broken>\n</menu>\n"}}},
      // A code's message as a page formats it, and the variable that gives
      // the same position.
      {"position.zml",
       "a\n${error_format_msg('S041').location}|${request::location}\n",
       {},
       {"/public/position.zml:2|/public/position.zml:2"},
       {},
       0},
  };
  testing_support::TempDir dir("fennor page errors ' ");
  std::filesystem::create_directories(dir / "app/public");
  for (const Mistake& mistake : mistakes) {
    SCOPED_TRACE(mistake.page);
    const std::string page = dir / (std::string("app/public/") + mistake.page);
    testing_support::WriteFile(page, mistake.text);
    for (const auto& [name, text] : mistake.files) {
      const std::filesystem::path file = dir / (std::string("app/public/") + name);
      std::filesystem::create_directories(file.parent_path());
      testing_support::WriteFile(file, text);
    }
    const std::vector<std::string> command = {FENNOR_ZMLRUN, "--app", dir / "app", page};
    // The error page goes to the standard output, flushed before the
    // console's text of each error follows on the standard error.
    const testing_support::ProgramRun answer = testing_support::RunProgram(command);
    const testing_support::ProgramRun both = testing_support::RunProgram(command, {.errors_in_output = true});
    EXPECT_EQ(answer.exit_code, mistake.exit_code);
    ASSERT_EQ(both.out.substr(0, answer.out.size()), answer.out);
    const std::string console = both.out.substr(answer.out.size());
    for (const char* part : mistake.console) EXPECT_NE(console.find(part), std::string::npos) << part << "\n" << console;
    for (const char* part : mistake.error_page) {
      EXPECT_NE(answer.out.find(part), std::string::npos) << part << "\n" << answer.out;
    }
    // The page is named by its path in the application, never on disk: not
    // even the end of the folder's path (its random letters, which no
    // escaping of a page text changes) shows.
    EXPECT_EQ(both.out.find(dir.path()), std::string::npos) << both.out;
    EXPECT_EQ(both.out.find(dir.path().substr(dir.path().size() - 6) + "/app"), std::string::npos) << both.out;
  }
}

// zeval's marker around the failing token holds whole characters, so the
// console line stays well-formed UTF-8.
TEST(PageErrors, ZevalMarksWholeCharacters) {
  const struct {
    const char* expression;
    const char* marked;
  } cases[] = {
      {"1 + \xC3\xA9", "1 +  >> \xC3\xA9 << "},
      {"\xE2\x82\xAC\xE2\x82\xAC(1)", " >> \xE2\x82\xAC << \xE2\x82\xAC(1)"},
      {"'a' + \xF0\x9F\x98\x80", ">> \xF0\x9F\x98\x80 <<"},
  };
  for (const auto& c : cases) {
    const testing_support::ProgramRun run = testing_support::RunProgram({FENNOR_ZEVAL, c.expression});
    EXPECT_EQ(run.exit_code, 1) << c.expression;
    EXPECT_NE(run.out.find(c.marked), std::string::npos) << run.out;
    EXPECT_TRUE(codepage::IsWellFormedUtf8(run.out)) << run.out;
  }
}

}  // namespace
