// The examples of the README and of docs/, read from the documents' own
// text and run as printed, so that a document and the engine cannot drift
// apart: each page example (a code line holding a page text and, after a
// run of blanks or on the line below, what it shows) runs through zmlrun
// in a copy of the example application with a database of its own; each
// zeval and zmlrun command line runs with its words as written; a block of
// page text runs with the page the sentence after it names; the blocks and
// shell lines of other kinds are found by the text before them and do what
// that text says; each call shown inline with its result gives it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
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

std::string DocumentText(const std::string& document) {
  return testing_support::ReadFile((kExamplesSourceDir / document).string());
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::vector<DocumentCodeLine> CodeLinesOf(const std::string& document) {
  const std::vector<std::string> lines = LinesOf(DocumentText(document));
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

// A code block of a document: its code lines in a row (each without its
// indentation), the line it begins on, and the paragraph after it as one
// line (its lines joined by blanks).
struct DocumentBlock {
  std::string where;
  int line = 0;
  std::vector<std::string> lines;
  std::string after;
};

std::vector<DocumentBlock> BlocksOf(const std::string& document) {
  std::vector<DocumentBlock> blocks;
  for (const DocumentCodeLine& code : CodeLinesOf(document)) {
    if (blocks.empty() || blocks.back().line + static_cast<int>(blocks.back().lines.size()) != code.line) {
      blocks.push_back({document + ":" + std::to_string(code.line), code.line, {}, ""});
    }
    blocks.back().lines.push_back(code.text);
  }
  const std::vector<std::string> lines = LinesOf(DocumentText(document));
  for (DocumentBlock& block : blocks) {
    size_t i = static_cast<size_t>(block.line - 1) + block.lines.size();
    while (i < lines.size() && IndentOf(lines[i]) == lines[i].size()) ++i;
    for (; i < lines.size() && IndentOf(lines[i]) < lines[i].size(); ++i) {
      if (!block.after.empty()) block.after += ' ';
      block.after += lines[i].substr(IndentOf(lines[i]));
    }
  }
  return blocks;
}

// The number of the document's line that holds the anchor's first
// character, 0 when the document lacks it.
int LineOf(const std::string& document, std::string_view anchor) {
  const std::string text = DocumentText(document);
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return 0;
  return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// The first code block of the document after the anchor's text (an empty
// one when there is none).
DocumentBlock BlockAfter(const std::string& document, std::string_view anchor) {
  const int line = LineOf(document, anchor);
  for (const DocumentBlock& block : BlocksOf(document)) {
    if (line > 0 && block.line > line) return block;
  }
  return {};
}

// The texts between backquotes of the document after the anchor's text, in
// their order, each as one line.
std::vector<std::string> InlineCodeAfter(const std::string& document, std::string_view anchor) {
  const std::string text = DocumentText(document);
  std::vector<std::string> spans;
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return spans;
  for (size_t open = text.find('`', at); open != std::string::npos; open = text.find('`', open + 1)) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    spans.push_back(text.substr(open + 1, close - open - 1));
    std::replace(spans.back().begin(), spans.back().end(), '\n', ' ');
    open = close;
  }
  return spans;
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
  if (text.find("${") != std::string_view::npos || text.find("<z") != std::string_view::npos) return true;
  // A variable written as $name.
  for (size_t at = text.find('$'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('$', at + 1)) {
    if (std::isalpha(static_cast<unsigned char>(text[at + 1]))) return true;
  }
  return false;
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
  ExampleFolder() {
    fs::create_directories(dir_ / "examples/data");
    for (const char* part : {"examples/app", "examples/odbc", "examples/registry.reg"}) {
      fs::copy(kExamplesSourceDir / part, dir_ / part, fs::copy_options::recursive);
    }
    testing_support::ProgramOptions make;
    make.input = dir_ / "examples/app/schema.sql";
    made_ = testing_support::ProgramSucceeds({"sqlite3", empty_database()}, make);
  }

  bool made() const { return made_; }
  const testing_support::TempDir& dir() const { return dir_; }
  std::string empty_database() const { return dir_ / "empty.db"; }
  std::string database() const { return dir_ / "examples/data/app.db"; }

  // Puts an empty database in place.
  void FreshDatabase() const {
    for (const char* leftover : {"-wal", "-shm", "-journal"}) fs::remove(database() + leftover);
    fs::copy_file(empty_database(), database(), fs::copy_options::overwrite_existing);
  }

  // Runs the program with the arguments in the folder, on the database as
  // it is; the output holds the standard error too unless told otherwise.
  testing_support::ProgramRun RunHere(const std::vector<std::string>& arguments, bool with_errors = true) const {
    testing_support::ProgramOptions options;
    options.folder = dir_.path();
    options.errors_in_output = with_errors;
    return testing_support::RunProgram(arguments, options);
  }

  // Puts an empty database in place and runs the program.
  testing_support::ProgramRun Run(const std::vector<std::string>& arguments, bool with_errors = true) const {
    FreshDatabase();
    return RunHere(arguments, with_errors);
  }

  // Runs the page text as a page of the example through zmlrun with the
  // query, on the database as it is; with headers, the status line and the
  // headers come first. The standard error is left out.
  testing_support::ProgramRun RunPage(const std::string& page, const std::vector<std::string>& query,
                                      bool headers = false) const {
    testing_support::WriteFile(dir_ / "examples/app/public/example.zml", page);
    std::vector<std::string> arguments{FENNOR_ZMLRUN, "--app", "examples/app", "examples/app/public/example.zml"};
    if (headers) arguments.insert(arguments.begin() + 1, "--headers");
    arguments.insert(arguments.end(), query.begin(), query.end());
    return RunHere(arguments, false);
  }

  // What the sqlite3 command prints for the SQL on the database.
  std::string Sql(const std::string& sql) const {
    return testing_support::ProgramOutput({"sqlite3", database(), sql});
  }

  // The names of the rows of the table imported.
  std::string ImportedNames() const {
    return testing_support::ProgramOutput({"sqlite3", database(), "SELECT quote(name) FROM imported"});
  }

 private:
  testing_support::TempDir dir_{"fennor docs 'examples' "};
  testing_support::ScopedEnv registry_{"FENNOR_REGISTRY", dir_ / "examples/registry.reg"};
  testing_support::ScopedEnv odbc_system_{"ODBCSYSINI", dir_ / "examples/odbc"};
  testing_support::ScopedEnv odbc_ini_{"ODBCINI", dir_ / "examples/odbc/odbc.ini"};
  bool made_ = false;
};

// The status line of a run with --headers.
std::string StatusLineOf(const std::string& out) { return out.substr(0, out.find('\r')); }

// The body of a run with --headers.
std::string BodyOf(const std::string& out) {
  const size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : out.substr(end + 4);
}

// The lines as one text, each ended by a line break.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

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
    EXPECT_EQ(StatusLineOf(run.out), c.status_line) << run.out;
    EXPECT_EQ(folder.ImportedNames(), c.stored);
  }
}

// A code block of page text followed by a paragraph "Then `PAGE` writes
// "TEXT"": the block and PAGE, as one page, write TEXT.
TEST(DocumentExamplesTest, EveryPageBlockWritesWhatTheSentenceAfterItSays) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  int checked = 0;
  for (const char* document : kExampleDocuments) {
    for (const DocumentBlock& block : BlocksOf(document)) {
      if (block.after.rfind("Then `", 0) != 0) continue;
      SCOPED_TRACE(block.where + ": " + block.after);
      const std::vector<std::string> parts = PartsOf(block.after, {"`"});
      ASSERT_GE(parts.size(), 3u);
      ASSERT_EQ(parts[2].rfind(" writes \"", 0), 0u);
      const std::string shown = parts[2].substr(9, parts[2].rfind('"') - 9);
      folder.FreshDatabase();
      const testing_support::ProgramRun run = folder.RunPage(Joined(block.lines) + parts[1], {});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(TrimmedRight(run.out), shown);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The README's page that writes in a transaction and ends with an
// assertion: run with a file's name, it stores the name and answers 200;
// when the statement fails (the name is there already), the transaction is
// rolled back and the assertion answers 500 with its text. Without the
// assertion the page goes on after the failed statement, which it records,
// and answers 200 once it writes; having written nothing, it answers with
// the status the README gives.
TEST(DocumentExamplesTest, TheReadmesTransactionPageAnswers500WhenItsStatementFails) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const DocumentBlock block = BlockAfter("README.md", "**A page that writes checks `request::errorlevel`.**");
  ASSERT_EQ(block.lines.size(), 2u) << block.where;
  SCOPED_TRACE(block.where);
  folder.FreshDatabase();
  testing_support::ProgramRun run = folder.RunPage(Joined(block.lines), {"filename=a.txt"}, true);
  EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 200 OK") << run.out;
  EXPECT_EQ(folder.Sql("SELECT name FROM imported"), "a.txt\n");
  run = folder.RunPage(Joined(block.lines), {"filename=a.txt"}, true);
  EXPECT_EQ(StatusLineOf(run.out).rfind("HTTP/1.1 500 Z002 Assert failed: a.txt was not imported", 0), 0u) << run.out;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(folder.Sql("SELECT count(*) FROM imported"), "1\n");
  // The first line alone, and the page going on.
  std::vector<std::string> arguments{FENNOR_ZMLRUN, "--headers", "--app", "examples/app", "examples/app/public/example.zml",
                                     "filename=a.txt"};
  testing_support::WriteFile(folder.dir() / "examples/app/public/example.zml", block.lines[0] + "went on");
  run = folder.RunHere(arguments);
  EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 200 OK") << run.out;
  EXPECT_NE(run.out.find("went on"), std::string::npos);
  EXPECT_NE(run.out.find("D024: Error D024: Integrity constraint violation"), std::string::npos) << "recorded";
  const std::string readme = DocumentText("README.md");
  const size_t quoted = readme.find("answers \"500 ", readme.find("**A page that writes checks"));
  ASSERT_NE(quoted, std::string::npos);
  const std::string status = readme.substr(quoted + 9, readme.find('"', quoted + 9) - quoted - 9);
  testing_support::WriteFile(folder.dir() / "examples/app/public/example.zml", block.lines[0]);
  run = folder.RunHere(arguments);
  EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 " + status) << run.out;
}

// A write lock on an SQLite database held by a connection of the test's
// own, as another program's long transaction holds it: the journal mode
// the example's data source sets (which a connection can set only while no
// other holds a lock), then a transaction that has begun to write.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    held_ = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldWriteLock() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// The README's handler of D019 over the README's transaction page: a
// database locked by another program (SQLite's busy, native error 5)
// answers 503, which sends the file again; another ODBC error (the table
// missing) answers 500 with the database's text, which rejects it.
TEST(DocumentExamplesTest, TheReadmesOdbcErrorHandlerTellsALockedDatabaseFromAWrongStatement) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const DocumentBlock handler = BlockAfter("README.md", "other error answers 500, which the section rejects");
  ASSERT_FALSE(handler.lines.empty());
  ASSERT_EQ(handler.lines.back(), "<zhandler errcode=\"D019\" proc=\"odbc_error\"/>") << handler.where;
  const DocumentBlock writes = BlockAfter("README.md", "**A page that writes checks `request::errorlevel`.**");
  ASSERT_FALSE(writes.lines.empty());
  const std::string page = Joined(handler.lines) + writes.lines[0];
  SCOPED_TRACE(handler.where + " with " + writes.where);
  folder.FreshDatabase();
  {
    const HeldWriteLock lock(folder.database());
    ASSERT_TRUE(lock.held());
    const testing_support::ProgramRun run = folder.RunPage(page, {"filename=a.txt"}, true);
    EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 503 a.txt was not imported now (D019)") << run.out;
    EXPECT_EQ(run.exit_code, 1);
  }
  EXPECT_EQ(folder.Sql("SELECT count(*) FROM imported"), "0\n");
  folder.Sql("DROP TABLE imported");
  const testing_support::ProgramRun run = folder.RunPage(page, {"filename=a.txt"}, true);
  EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 500 a.txt was not imported: no such table: imported (1)") << run.out;
  EXPECT_EQ(run.exit_code, 1);
}

// The code lines of the document's section under the heading (up to the
// next heading of its level or above).
std::vector<DocumentCodeLine> SectionCodeLines(const std::string& document, const std::string& heading) {
  const int heading_line = LineOf(document, "\n" + heading + "\n") + 1;
  const size_t level = heading.find(' ');
  const std::vector<std::string> lines = LinesOf(DocumentText(document));
  // The section's last line is the one before the next heading of its
  // level or above.
  size_t end = static_cast<size_t>(heading_line);
  for (; end < lines.size(); ++end) {
    const size_t hashes = lines[end].find_first_not_of('#');
    if (hashes > 0 && hashes <= level && hashes < lines[end].size() && lines[end][hashes] == ' ') break;
  }
  std::vector<DocumentCodeLine> code;
  for (const DocumentCodeLine& line : CodeLinesOf(document)) {
    if (heading_line > 1 && line.line > heading_line && line.line <= static_cast<int>(end)) code.push_back(line);
  }
  return code;
}

// The code lines of the README's "Writing pages safely", each run as
// printed: the mail goes to the host the page names whatever the request
// says (the error of its connection names host and port); the directory
// object is looked for at the named server; a hostile value inside the
// quoted literal of a query reads no extra row and a number read from the
// request reads one row at most; a record's values are bound and stored as
// they came; the token is 16 random bytes in base64, new on each run.
TEST(DocumentExamplesTest, TheReadmesSafePagesRunAsPrinted) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const std::vector<DocumentCodeLine> lines = SectionCodeLines("README.md", "### Writing pages safely");
  const std::vector<std::string> kinds = {"${smtp::send(", "${com::adsgetobject(", "<zsql ", "${db_get_record(",
                                          "${db_create_record(", "${token = "};
  // Each code line of the section is one of these, each once.
  ASSERT_EQ(lines.size(), kinds.size());
  std::map<std::string, std::string> line_of;
  for (const DocumentCodeLine& line : lines) {
    const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const std::string& k) { return line.text.rfind(k, 0) == 0; });
    ASSERT_NE(kind, kinds.end()) << line.document << ":" << line.line << ": " << line.text;
    line_of[*kind] = line.text;
  }
  ASSERT_EQ(line_of.size(), kinds.size());
  folder.FreshDatabase();
  {
    SCOPED_TRACE(line_of["${smtp::send("]);
    const std::string& send = line_of["${smtp::send("];
    const size_t host = send.find("host => '") + 9;
    const std::string tried =
        "<zprocdef name=\"tried\"><zprocarg name=\"code\"/><zprocarg name=\"errmsg\"/><zprocarg name=\"arg\"/>"
        "<zprocbody>${errmsg::host}:${errmsg::port}</zprocbody></zprocdef><zhandler errcode=\"S023\" proc=\"tried\"/>";
    const testing_support::ProgramRun run =
        folder.RunPage(tried + send, {"host=127.0.0.1", "port=2525", "to=x@127.0.0.1", "id=1"});
    EXPECT_EQ(TrimmedRight(run.out), send.substr(host, send.find('\'', host) - host) + ":25");
  }
  {
    SCOPED_TRACE(line_of["${com::adsgetobject("]);
    const testing_support::ProgramRun run =
        folder.RunPage(line_of["${com::adsgetobject("], {"host=127.0.0.1", "path=LDAP://127.0.0.1/"});
    EXPECT_NE(run.out.find("Error S017: Error in com::adsgetobject"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Can't contact LDAP server"), std::string::npos) << run.out;
  }
  folder.Sql("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer VARCHAR(100));"
             "INSERT INTO orders (customer) VALUES ('Ann'), ('Bob'), ('O''Brien')");
  const struct {
    std::string kind;
    std::string query;
    std::string shown;
  } reads[] = {
      {"<zsql ", "who=Ann", "..."},
      {"<zsql ", "who=O'Brien", "..."},
      {"<zsql ", "who=x' OR '1'='1", ""},
      {"<zsql ", "who=x' OR customer LIKE '%", ""},
      {"${db_get_record(", "id=2", "(id =&gt; (number)2, customer =&gt; (string)Bob)"},
      {"${db_get_record(", "id=1 OR 1=1", "(id =&gt; (number)1, customer =&gt; (string)Ann)"},
      {"${db_get_record(", "id=7", "()"},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(line_of[read.kind] + " for " + read.query);
    const testing_support::ProgramRun run = folder.RunPage(line_of[read.kind], {read.query});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(TrimmedRight(run.out), read.shown);
  }
  {
    SCOPED_TRACE(line_of["${db_create_record("]);
    const testing_support::ProgramRun run = folder.RunPage(line_of["${db_create_record("], {"order.customer=x' OR '1'='1"});
    EXPECT_EQ(TrimmedRight(run.out), "true");
    EXPECT_EQ(folder.Sql("SELECT id, customer FROM orders WHERE id > 3"), "4|x' OR '1'='1\n");
  }
  {
    SCOPED_TRACE(line_of["${token = "]);
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) tokens.push_back(TrimmedRight(folder.RunPage(line_of["${token = "] + "$token", {}).out));
    for (const std::string& token : tokens) {
      EXPECT_EQ(token.size(), 24u) << token;
      EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos)
          << token;
    }
    EXPECT_NE(tokens[0], tokens[1]);
  }
}

// The README's shell lines, run as printed through bash in a copy of the
// example (the clone's folder), each doing what the text around it says:
// the query after a file was put into examples/import (posted here as the
// section posts it) lists its row; the replacement of a lost database
// removes the three leftovers and puts the schema's empty tables in place;
// the schema's load makes a missing database; the export of the example's
// environment lets zmlrun run the start page, which lists each imported
// file. Every shell line of the documents is one of these.
TEST(DocumentExamplesTest, TheReadmesShellLinesDoWhatItsTextSays) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  std::vector<std::string> ran;
  const auto shell = [&](const std::string& command) {
    ran.push_back(command);
    return folder.RunHere({"bash", "-c", command}, false);
  };
  const std::string tables = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name";
  const std::string schema_tables = "imported\nsession\n";
  // The section posts each file of examples/import with its name, time and
  // retry count in the query.
  const auto import_files = [&] {
    for (const fs::directory_entry& file : fs::directory_iterator(folder.dir() / "examples/import")) {
      const std::string name = file.path().filename().string();
      const testing_support::ProgramRun run = folder.RunHere(
          {FENNOR_ZMLRUN, "--body", "examples/import/" + name, "--app", "examples/app", "examples/app/public/import.zml",
           "filename=" + name, "mtime=20261217T100000", "retry=0"});
      EXPECT_EQ(run.exit_code, 0) << run.out;
    }
  };
  fs::create_directories(folder.dir() / "examples/import");
  {
    const std::vector<std::string> spans = InlineCodeAfter("README.md", "Try it, in a second terminal");
    ASSERT_GE(spans.size(), 2u);
    SCOPED_TRACE(spans[0] + ", then " + spans[1]);
    ASSERT_EQ(spans[0].rfind("echo ", 0), 0u);
    ASSERT_EQ(spans[1].rfind("sqlite3 ", 0), 0u);
    folder.FreshDatabase();
    EXPECT_EQ(shell(spans[0]).exit_code, 0);
    std::string rows;
    for (const fs::directory_entry& file : fs::directory_iterator(folder.dir() / "examples/import")) {
      rows += file.path().filename().string() + "|20261217T100000|0|" + testing_support::ReadFile(file.path()) + "\n";
    }
    ASSERT_NE(rows, "");
    import_files();
    const testing_support::ProgramRun run = shell(spans[1]);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, rows);
  }
  {
    const std::vector<std::string> spans =
        InlineCodeAfter("README.md", "new file under another name and move it into place");
    ASSERT_FALSE(spans.empty());
    SCOPED_TRACE(spans[0]);
    folder.FreshDatabase();
    folder.Sql("INSERT INTO imported (name) VALUES ('in the lost file')");
    for (const char* leftover : {"-wal", "-shm", "-journal"}) {
      testing_support::WriteFile(folder.database() + leftover, "left by the lost file");
    }
    EXPECT_EQ(shell(spans[0]).exit_code, 0);
    for (const char* left : {"-wal", "-shm", "-journal", ".new"}) EXPECT_FALSE(fs::exists(folder.database() + left)) << left;
    EXPECT_EQ(folder.Sql(tables), schema_tables);
    EXPECT_EQ(folder.Sql("SELECT count(*) FROM imported"), "0\n");
  }
  const std::string made_anchor = "once its database exists";
  {
    const std::vector<std::string> spans = InlineCodeAfter("README.md", made_anchor);
    ASSERT_FALSE(spans.empty());
    SCOPED_TRACE(spans[0]);
    folder.FreshDatabase();
    fs::remove(folder.database());
    EXPECT_EQ(shell(spans[0]).exit_code, 0);
    EXPECT_EQ(folder.Sql(tables), schema_tables);
  }
  {
    const DocumentBlock block = BlockAfter("README.md", made_anchor);
    SCOPED_TRACE(block.where);
    ASSERT_FALSE(block.lines.empty());
    ASSERT_EQ(block.lines[0].rfind("export ", 0), 0u);
    testing_support::WriteFile(folder.dir() / "examples/import/b.txt", "second");
    import_files();
    // The build folder of the run command, holding the zmlrun built here.
    fs::create_directories(folder.dir() / "build-run/tools");
    fs::create_symlink(FENNOR_ZMLRUN, folder.dir() / "build-run/tools/zmlrun");
    const testing_support::ScopedEnv no_registry("FENNOR_REGISTRY", nullptr);
    const testing_support::ScopedEnv no_odbc_system("ODBCSYSINI", nullptr);
    const testing_support::ScopedEnv no_odbc_ini("ODBCINI", nullptr);
    const testing_support::ProgramRun run = shell(Joined(block.lines));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    size_t rows = 0;
    for (size_t at = run.out.find("<tr><td>"); at != std::string::npos; at = run.out.find("<tr><td>", at + 1)) ++rows;
    EXPECT_EQ(rows, 2u) << run.out;
    for (const fs::directory_entry& file : fs::directory_iterator(folder.dir() / "examples/import")) {
      EXPECT_NE(run.out.find("<td>" + file.path().filename().string() + "</td>"), std::string::npos) << run.out;
    }
  }
  // Every shell line of the documents, inline or a code block's, ran.
  for (const char* document : kExampleDocuments) {
    std::vector<std::string> commands = InlineCodeAfter(document, "");
    for (const DocumentBlock& block : BlocksOf(document)) {
      if (block.lines[0].rfind("export ", 0) == 0) commands.push_back(Joined(block.lines));
    }
    for (const std::string& command : commands) {
      const bool shell_line = command.rfind("sqlite3 ", 0) == 0 || command.rfind("cd ", 0) == 0 ||
                              command.rfind("echo ", 0) == 0 || command.rfind("export ", 0) == 0;
      if (shell_line) {
        EXPECT_NE(std::find(ran.begin(), ran.end(), command), ran.end()) << document << ": " << command;
      }
    }
  }
}

// The reference's page that answers a posted file with its own status and
// header, in a condition that writes nothing but what the page writes.
TEST(DocumentExamplesTest, TheBuiltinsReferencesAnswerSetsItsStatusAndHeader) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  const DocumentBlock block = BlockAfter("docs/builtins.md", "The page then sets the answer before any other output");
  ASSERT_EQ(block.lines.size(), 1u) << block.where;
  SCOPED_TRACE(block.where);
  const std::string page = block.lines[0];
  const size_t status = page.find("http_response('") + 15;
  const size_t header = page.find("http_setheader('") + 16;
  folder.FreshDatabase();
  const testing_support::ProgramRun run = folder.RunPage(page, {"filename=a.txt"}, true);
  EXPECT_EQ(StatusLineOf(run.out), "HTTP/1.1 " + page.substr(status, page.find('\'', status) - status)) << run.out;
  EXPECT_NE(run.out.find("\r\n" + page.substr(header, page.find('\'', header) - header) + ": a.txt\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(BodyOf(run.out), page.substr(page.find("\">") + 2, page.find("</zif>") - page.find("\">") - 2));
}

// The fenced blocks of the document: each one's language and its lines
// without the fence's indentation.
struct FencedBlock {
  std::string where;
  std::string language;
  std::string text;
};

std::vector<FencedBlock> FencedBlocksOf(const std::string& document) {
  std::vector<FencedBlock> blocks;
  const std::vector<std::string> lines = LinesOf(DocumentText(document));
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t indent = IndentOf(lines[i]);
    if (lines[i].compare(indent, 3, "```") != 0) continue;
    FencedBlock block{document + ":" + std::to_string(i + 1), lines[i].substr(indent + 3), ""};
    for (++i; i < lines.size() && lines[i].compare(IndentOf(lines[i]), 3, "```") != 0; ++i) {
      block.text += lines[i].substr(std::min(indent, IndentOf(lines[i]))) + "\n";
    }
    blocks.push_back(block);
  }
  return blocks;
}

// Each fenced block of the documents is a type library of the program's
// XML format, which a page loads as its file.
TEST(DocumentExamplesTest, EveryTypeLibraryOfTheDocumentsLoads) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  folder.FreshDatabase();
  int loaded = 0;
  for (const char* document : kExampleDocuments) {
    for (const FencedBlock& block : FencedBlocksOf(document)) {
      SCOPED_TRACE(block.where);
      ASSERT_EQ(block.language, "xml");
      ASSERT_EQ(block.text.rfind("<typelib ", 0), 0u) << block.text;
      testing_support::WriteFile(folder.dir() / "library.xml", block.text);
      const testing_support::ProgramRun run = folder.RunPage("${com::loadtypelib('library.xml')}", {});
      EXPECT_EQ(TrimmedRight(run.out), "true") << run.out;
      ++loaded;
    }
  }
  EXPECT_GT(loaded, 0);
}

// A call written inline with its result: "`f(...)` gives `RESULT`" (or
// "is"; a number or a date and time may stand without backquotes), the
// document's lines joined by blanks; the generated reference is left out.
struct InlineCall {
  std::string where;
  std::string call;
  std::string result;
};

bool IsCallText(const std::string& text) {
  const size_t paren = text.find('(');
  return paren != std::string::npos && paren > 0 && text.back() == ')' &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(paren), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
         });
}

std::vector<InlineCall> InlineCallsOf(const std::string& document) {
  std::string text = DocumentText(document);
  text.resize(std::min(text.size(), text.find("<!-- generated by zmlref: begin -->")));
  std::string joined;
  for (const std::string& line : LinesOf(text)) joined += line.substr(std::min(IndentOf(line), line.size())) + " ";
  std::vector<InlineCall> calls;
  for (const std::string verb : {"` gives ", "` is "}) {
    for (size_t at = joined.find(verb); at != std::string::npos; at = joined.find(verb, at + 1)) {
      const size_t open = joined.rfind('`', at - 1);
      if (open == std::string::npos || !IsCallText(joined.substr(open + 1, at - open - 1))) continue;
      const size_t result = at + verb.size();
      size_t end = std::string::npos;
      if (joined[result] == '`') {
        end = joined.find('`', result + 1);
      } else if (std::isdigit(static_cast<unsigned char>(joined[result]))) {
        // A number, or a date and time written with digits.
        end = joined.find_first_not_of("0123456789-: ", result);
        while (end != std::string::npos && std::string_view("-: ").find(joined[end - 1]) != std::string_view::npos) --end;
      }
      if (end == std::string::npos) continue;
      const size_t first = joined[result] == '`' ? result + 1 : result;
      const std::string call = joined.substr(open + 1, at - open - 1);
      calls.push_back({document + ": " + call, call, joined.substr(first, end - first)});
    }
  }
  return calls;
}

// Each call the documents show inline with its result gives that result,
// written as it is.
TEST(DocumentExamplesTest, EveryInlineCallGivesWhatItsDocumentSays) {
  ExampleFolder folder;
  ASSERT_TRUE(folder.made());
  folder.FreshDatabase();
  int checked = 0;
  for (const char* document : kExampleDocuments) {
    for (const InlineCall& call : InlineCallsOf(document)) {
      SCOPED_TRACE(call.where);
      const testing_support::ProgramRun run = folder.RunPage("${(none) " + call.call + "}", {});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, call.result);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
