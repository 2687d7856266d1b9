// The examples of the README and of docs/, read from the documents' own
// text and run as printed, so that a document and the engine cannot drift
// apart: each page example (a code line holding a page text and, after a
// run of blanks or on the line below, what it shows) runs through zmlrun
// in a copy of the example application with a database of its own; each
// zeval and zmlrun command line runs with its words as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/command_output.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExamplesSourceDir = FENNOR_SOURCE_DIR;

// The documents whose examples run.
const char* const kExampleDocuments[] = {"README.md", "docs/pages.md", "docs/builtins.md"};

// One code line of a document (indented by four blanks or more), with the
// line below it, and where it stands.
struct DocumentCodeLine {
  std::string document;
  int line = 0;
  std::string text;  // without its indentation
  size_t indent = 0;
  std::string next_text;  // the line below, without its indentation
  size_t next_indent = 0;
};

size_t IndentOf(std::string_view line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

std::string TrimmedRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<DocumentCodeLine> CodeLinesOf(const std::string& document) {
  const std::string text = testing_support::ReadFile((kExamplesSourceDir / document).string());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::vector<DocumentCodeLine> code;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t indent = IndentOf(lines[i]);
    if (indent < 4 || indent == lines[i].size()) continue;
    DocumentCodeLine line{document, static_cast<int>(i + 1), lines[i].substr(indent), indent, "", 0};
    if (i + 1 < lines.size()) {
      line.next_indent = IndentOf(lines[i + 1]);
      line.next_text = lines[i + 1].substr(std::min(line.next_indent, lines[i + 1].size()));
    }
    code.push_back(line);
  }
  return code;
}

// The words of a command line as the shell reads them: blanks part them,
// single quotes keep everything, double quotes keep all but a backslash's
// next character.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      // An unclosed quote keeps the rest of the line.
      const size_t close = std::min(line.find('\'', i + 1), line.size());
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// A page example: the page's text and what the document says it shows.
struct PageExample {
  std::string where;
  std::string page;
  std::string shown;
};

bool LooksLikePage(std::string_view text) {
  return text.find("${") != std::string_view::npos || text.find("<z") != std::string_view::npos;
}

// The page examples of a document: a code line holding a page text, then a
// run of three blanks or more and what it shows; or a page text alone on
// its line with what it shows alone on the line below, indented deeper.
std::vector<PageExample> PageExamplesOf(const std::string& document) {
  std::vector<PageExample> examples;
  for (const DocumentCodeLine& line : CodeLinesOf(document)) {
    if (line.text.rfind("build-run/", 0) == 0 || !LooksLikePage(line.text)) continue;
    const std::string where = line.document + ":" + std::to_string(line.line);
    const size_t gap = line.text.find("   ");
    if (gap != std::string::npos) {
      const size_t shown = line.text.find_first_not_of(' ', gap);
      examples.push_back({where, line.text.substr(0, gap), line.text.substr(shown)});
    } else if (line.next_indent >= line.indent + 20 && !line.next_text.empty() && !LooksLikePage(line.next_text)) {
      examples.push_back({where, line.text, line.next_text});
    }
  }
  return examples;
}

// What a page example asks of the run: the query's values after "for", the
// body after "with the body", an error's code and the parts of its text.
struct ExpectedShow {
  std::vector<std::string> query;
  std::optional<std::string> body;
  std::string error_code;
  std::vector<std::string> error_parts;
  std::string output;
};

bool IsErrorCode(std::string_view text) {
  return text.size() >= 4 && text[0] >= 'A' && text[0] <= 'Z' && std::isdigit(static_cast<unsigned char>(text[1])) &&
         std::isdigit(static_cast<unsigned char>(text[2])) && std::isdigit(static_cast<unsigned char>(text[3])) &&
         (text.size() == 4 || text[4] == ' ');
}

// Splits text at each of the separators, dropping empty parts.
std::vector<std::string> PartsOf(std::string text, const std::vector<std::string>& separators) {
  std::vector<std::string> parts{std::move(text)};
  for (const std::string& separator : separators) {
    std::vector<std::string> split;
    for (const std::string& part : parts) {
      size_t start = 0;
      for (size_t at; (at = part.find(separator, start)) != std::string::npos; start = at + separator.size()) {
        if (at > start) split.push_back(part.substr(start, at - start));
      }
      if (start < part.size()) split.push_back(part.substr(start));
    }
    parts = split;
  }
  return parts;
}

ExpectedShow ReadShown(std::string shown) {
  ExpectedShow expected;
  if (const size_t body = shown.rfind(" with the body "); body != std::string::npos) {
    expected.body = shown.substr(body + 15);
    shown.resize(body);
  } else if (const size_t query = shown.rfind(" for "); query != std::string::npos) {
    // Only name=value words make a query ("not valid for array" does not).
    const std::vector<std::string> words = ShellWords(shown.substr(query + 5));
    if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return w.find('=') != std::string::npos; })) {
      expected.query = words;
      shown.resize(query);
    }
  }
  if (IsErrorCode(shown)) {
    expected.error_code = shown.substr(0, 4);
    expected.error_parts = PartsOf(shown.size() > 5 ? shown.substr(5) : "", {" ... ", ": "});
  } else {
    expected.output = shown;
  }
  return expected;
}

// A copy of the example application in dir's "examples/app", the
// database its registry names made from its schema (a fresh copy of it for
// each run), and the environment that makes the example's registry and
// data sources the ones a command reads.
class ExampleFolder {
 public:
  ExampleFolder()
      : registry_("FENNOR_REGISTRY", (kExamplesSourceDir / "examples/registry.reg").string()),
        odbc_system_("ODBCSYSINI", (kExamplesSourceDir / "examples/odbc").string()),
        odbc_ini_("ODBCINI", (kExamplesSourceDir / "examples/odbc/odbc.ini").string()) {
    fs::create_directories(dir_ / "examples/data");
    fs::copy(kExamplesSourceDir / "examples/app", dir_ / "examples/app", fs::copy_options::recursive);
    testing_support::ProgramOptions make;
    make.input = dir_ / "examples/app/schema.sql";
    made_ = testing_support::ProgramSucceeds({"sqlite3", empty_database()}, make);
  }

  bool made() const { return made_; }
  const testing_support::TempDir& dir() const { return dir_; }
  std::string empty_database() const { return dir_ / "empty.db"; }
  std::string database() const { return dir_ / "examples/data/app.db"; }

  // Puts an empty database in place and runs the program with the
  // arguments in the folder; the output holds the standard error too unless
  // told otherwise.
  testing_support::ProgramRun Run(const std::vector<std::string>& arguments, bool with_errors = true) const {
    fs::remove(database() + "-wal");
    fs::remove(database() + "-shm");
    fs::copy_file(empty_database(), database(), fs::copy_options::overwrite_existing);
    testing_support::ProgramOptions options;
    options.folder = dir_.path();
    options.errors_in_output = with_errors;
    return testing_support::RunProgram(arguments, options);
  }

  // The names of the rows of the table imported.
  std::string ImportedNames() const {
    return testing_support::ProgramOutput({"sqlite3", database(), "SELECT quote(name) FROM imported"});
  }

 private:
  testing_support::TempDir dir_{"fennor docs 'examples' "};
  testing_support::ScopedEnv registry_;
  testing_support::ScopedEnv odbc_system_;
  testing_support::ScopedEnv odbc_ini_;
  bool made_ = false;
};

TEST(DocumentExamplesTest, EveryPageExampleShowsWhatItsDocumentSays) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string page = "examples/app/public/example.zml";
  for (const char* document : kExampleDocuments) {
    const std::vector<PageExample> examples = PageExamplesOf(document);
    // Each document holds page examples: a change of their form that hid
    // them from this test would show here.
    EXPECT_FALSE(examples.empty()) << document;
    for (const PageExample& example : examples) {
      SCOPED_TRACE(example.where + ": " + example.page + "   " + example.shown);
      const ExpectedShow expected = ReadShown(example.shown);
      testing_support::WriteFile(folder.dir() / page, example.page);
      std::vector<std::string> arguments{FENNOR_ZMLRUN, "--app", "examples/app"};
      if (expected.body) {
        testing_support::WriteFile(folder.dir() / "body.txt", *expected.body);
        arguments.insert(arguments.end(), {"--body", "body.txt"});
      }
      arguments.push_back(page);
      arguments.insert(arguments.end(), expected.query.begin(), expected.query.end());
      const testing_support::ProgramRun run = folder.Run(arguments, !expected.error_code.empty());
      if (expected.error_code.empty()) {
        EXPECT_EQ(TrimmedRight(run.out), expected.output);
      } else {
        EXPECT_NE(run.out.find(expected.error_code), std::string::npos) << run.out;
        for (const std::string& part : expected.error_parts) EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
      }
    }
  }
}

// A command line of a document that runs one of the developer commands:
// its words up to a "#", and the text after it.
struct CommandExample {
  std::string where;
  std::vector<std::string> words;
  std::string shown;
};

std::vector<CommandExample> CommandExamplesOf(const std::string& program) {
  std::vector<CommandExample> commands;
  for (const char* document : kExampleDocuments) {
    for (const DocumentCodeLine& line : CodeLinesOf(document)) {
      if (line.text.rfind("build-run/tools/" + program + " ", 0) != 0) continue;
      std::string command = line.text;
      std::string shown;
      // The comment begins at a "#" after a run of blanks.
      if (const size_t comment = command.find("   #"); comment != std::string::npos) {
        shown = command.substr(command.find('#', comment) + 1);
        shown = shown.substr(shown.find_first_not_of(' '));
        command.resize(comment);
      }
      std::vector<std::string> words = ShellWords(command);
      words.erase(words.begin());
      commands.push_back({line.document + ":" + std::to_string(line.line), words, shown});
    }
  }
  return commands;
}

// Each zeval line prints what its comment shows.
TEST(DocumentExamplesTest, EveryZevalCommandPrintsWhatItsCommentShows) {
  const std::vector<CommandExample> commands = CommandExamplesOf("zeval");
  EXPECT_FALSE(commands.empty());
  for (const CommandExample& command : commands) {
    SCOPED_TRACE(command.where);
    std::vector<std::string> arguments{FENNOR_ZEVAL};
    arguments.insert(arguments.end(), command.words.begin(), command.words.end());
    const testing_support::ProgramRun run = testing_support::RunProgram(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(TrimmedRight(run.out), command.shown);
  }
}

// Each zmlrun line runs as printed in the project's folder (here a copy of
// the example's application): the pages it names that the example lacks
// hold a page of their own, the body it names a file of its own, and the
// command must succeed without storing a row that lacks its file's name.
TEST(DocumentExamplesTest, EveryZmlrunCommandRunsAsPrinted) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const std::vector<CommandExample> commands = CommandExamplesOf("zmlrun");
  EXPECT_FALSE(commands.empty());
  for (const CommandExample& command : commands) {
    SCOPED_TRACE(command.where);
    for (size_t i = 0; i < command.words.size(); ++i) {
      const std::string& word = command.words[i];
      if (word.size() > 4 && word.ends_with(".zml") && !fs::exists(folder.dir() / word)) {
        testing_support::WriteFile(folder.dir() / word, "${input::n}");
      }
      if (word == "--body") testing_support::WriteFile(folder.dir() / command.words[i + 1], "a,b\n");
    }
    std::vector<std::string> arguments{FENNOR_ZMLRUN};
    arguments.insert(arguments.end(), command.words.begin(), command.words.end());
    const testing_support::ProgramRun run = folder.Run(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    // A command that imports gives the file its name.
    EXPECT_EQ(testing_support::ProgramOutput({"sqlite3", folder.database(), "SELECT count(*) FROM imported WHERE name = ''"}),
              "0\n");
  }
}

// The README's error of the third line of a page, as the zmlrun command it
// names prints it: the page's line holding the text the README gives, the
// command's words as written, the lines of the code block that follows.
TEST(DocumentExamplesTest, TheReadmesErrorLocationIsWhatItsZmlrunCommandPrints) {
  const std::string readme = testing_support::ReadFile((kExamplesSourceDir / "README.md").string());
  const size_t sentence = readme.find("The third line of `");
  ASSERT_NE(sentence, std::string::npos);
  // The text up to the code block, as one line, and the block's lines.
  const size_t block = readme.find("\n\n", sentence);
  ASSERT_NE(block, std::string::npos);
  std::string prose = readme.substr(sentence, block - sentence);
  std::replace(prose.begin(), prose.end(), '\n', ' ');
  // Between backquotes: the page's path, what its third line holds, and
  // the command.
  std::vector<std::string> quoted = PartsOf(prose, {"`"});
  ASSERT_GE(quoted.size(), 6u) << prose;
  const std::string path = quoted[1].substr(1);
  const std::string line = quoted[3];
  std::vector<std::string> words = ShellWords(quoted[5]);
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words[0], "zmlrun");
  words[0] = FENNOR_ZMLRUN;
  std::string shown;
  for (const DocumentCodeLine& code : CodeLinesOf("README.md")) {
    if (code.line < std::count(readme.begin(), readme.begin() + static_cast<std::ptrdiff_t>(block), '\n') + 1) continue;
    shown += code.text + "\n";
    if (code.next_indent < 4 || code.next_text.empty()) break;
  }
  testing_support::TempDir dir("fennor docs 'location' ");
  fs::create_directories(fs::path(dir / path).parent_path());
  testing_support::WriteFile(dir / path, "\n\n" + line + "\n");
  testing_support::ProgramOptions options;
  options.folder = dir.path();
  options.errors_in_output = true;
  const testing_support::ProgramRun run = testing_support::RunProgram(words, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find(shown), std::string::npos) << "shown:\n" << shown << "printed:\n" << run.out;
}

// The example's import page stores a posted file under the name its query
// gives, and refuses a body whose query names no file with 400 and a text
// that says so, storing nothing: a row without its file's name is of no use.
TEST(DocumentExamplesTest, TheExampleImportPageRefusesAFileWithoutAName) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  testing_support::WriteFile(folder.dir() / "rows.csv", "a,b\n");
  const struct {
    std::vector<std::string> query;
    std::string status_line;
    std::string stored;
  } cases[] = {
      {{"filename=rows.csv"}, "HTTP/1.1 200 OK", "'rows.csv'\n"},
      {{}, "HTTP/1.1 400 The file was not imported: its name is missing (give it as filename= in the query)", ""},
      {{"filename="}, "HTTP/1.1 400 The file was not imported: its name is missing (give it as filename= in the query)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.empty() ? "(no query)" : c.query[0]);
    std::vector<std::string> arguments{FENNOR_ZMLRUN, "--headers", "--body", "rows.csv", "--type", "text/csv", "--app",
                                       "examples/app", "examples/app/public/import.zml"};
    arguments.insert(arguments.end(), c.query.begin(), c.query.end());
    const testing_support::ProgramRun run = folder.Run(arguments);
    EXPECT_EQ(run.out.substr(0, run.out.find('\r')), c.status_line) << run.out;
    EXPECT_EQ(folder.ImportedNames(), c.stored);
  }
}

}  // namespace
