// Golden test of the built-in message tables against
// tests/fixtures/message_tables.txt.
//
// Fixture format: one row per line, five fields separated by a tab:
//   CODE<TAB>type<TAB>level<TAB>title<TAB>text
// CODE is the letter and three digits (D000). In title and text a line feed
// is written as \n, a tab as \t, a backslash as \\ and any other byte may be
// written as \xHH (two hexadecimal digits).
// An empty text field is an empty text.
#include "common/base/errtables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct FixtureRow {
  std::string code;
  int type = 0;
  int level = 0;
  std::string title;
  std::string text;
};

std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) throw std::runtime_error("dangling backslash: " + field);
    switch (field[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        if (i + 2 >= field.size()) throw std::runtime_error("short \\x escape in: " + field);
        out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: throw std::runtime_error("unknown escape in: " + field);
    }
  }
  return out;
}

std::vector<FixtureRow> LoadFixture() {
  std::ifstream in(FENNOR_FIXTURES_DIR "/message_tables.txt", std::ios::binary);
  if (!in) throw std::runtime_error("cannot open message_tables.txt");
  std::vector<FixtureRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() != 5) throw std::runtime_error("malformed fixture line: " + line);
    FixtureRow row;
    row.code = fields[0];
    row.type = std::stoi(fields[1]);
    row.level = std::stoi(fields[2]);
    row.title = Unescape(fields[3]);
    row.text = Unescape(fields[4]);
    rows.push_back(row);
  }
  return rows;
}

const GErrTableRow* TableFor(char letter) {
  for (const GErrTable& table : kBuiltinErrTables) {
    if (table.letter == letter) return table.rows;
  }
  return nullptr;
}

int RowCount(const GErrTableRow* rows) {
  int n = 0;
  while (rows[n].title != nullptr) ++n;
  return n;
}

const char kOrder[] = "DSWCRHZ";

}  // namespace

TEST(BuiltinErrTables, RegistrationOrderAndRowCounts) {
  const struct {
    char letter;
    int rows;
  } kCases[] = {{'D', 40}, {'S', 56}, {'W', 38}, {'C', 21}, {'R', 17}, {'H', 27}, {'Z', 6}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].letter);
    const GErrTable& table = kBuiltinErrTables[i];
    EXPECT_EQ(table.letter, kCases[i].letter);
    ASSERT_NE(table.rows, nullptr);
    const int count = RowCount(table.rows);
    EXPECT_EQ(count, kCases[i].rows);
    const GErrTableRow& end = table.rows[count];
    EXPECT_EQ(end.type, -1);
    EXPECT_EQ(end.level, -1);
    EXPECT_EQ(end.text, nullptr);
  }
}

TEST(BuiltinErrTables, RowZeroIsPlaceholder) {
  for (const GErrTable& table : kBuiltinErrTables) {
    SCOPED_TRACE(table.letter);
    const GErrTableRow& zero = table.rows[0];
    ASSERT_NE(zero.title, nullptr);
    EXPECT_STREQ(zero.title, "No error!");
    EXPECT_STREQ(zero.text, "Error code zero is not a valid error.");
    EXPECT_EQ(zero.type, 2);
    EXPECT_EQ(zero.level, table.letter == 'Z' ? 1 : 2);
  }
}

TEST(BuiltinErrTables, EveryRowMatchesGoldenFixture) {
  const std::vector<FixtureRow> fixture = LoadFixture();
  std::map<char, int> next_number;
  for (const FixtureRow& want : fixture) {
    SCOPED_TRACE(want.code);
    ASSERT_EQ(want.code.size(), 4u);
    const char letter = want.code[0];
    ASSERT_NE(std::strchr(kOrder, letter), nullptr);
    const int number = std::stoi(want.code.substr(1));
    // The fixture lists each table's codes in order from 000 without gaps.
    ASSERT_EQ(number, next_number[letter]++);

    const GErrTableRow* rows = TableFor(letter);
    ASSERT_NE(rows, nullptr);
    ASSERT_LT(number, RowCount(rows));
    const GErrTableRow& got = rows[number];
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(std::string(got.title), want.title);
    ASSERT_NE(got.text, nullptr);
    EXPECT_EQ(std::string(got.text), want.text);
  }
  // Every table row is covered by the fixture.
  for (const GErrTable& table : kBuiltinErrTables) {
    SCOPED_TRACE(table.letter);
    EXPECT_EQ(next_number[table.letter], RowCount(table.rows));
  }
}

// Fixed points that do not depend on the fixture's escaping: line feeds, tabs,
// literal backslashes and embedded double quotes reach the stored text as
// single characters.
TEST(BuiltinErrTables, ControlCharactersAndQuotesAreStoredRaw) {
  const struct {
    char letter;
    int number;
    const char* fragment;
  } kCases[] = {
      {'W', 1, "Internal check '$expr' failed in ${location}."},
      {'H', 4, "'Parent is of type \\'&lt;' + (string)parent_type + '&gt;\\';<br>\n'"},
      {'H', 4, "', parent begins on line ' + (string)parent_begin : ''}\n"},
      {'S', 50, "errpos}:<br>\n\t${error}<br>\n"},
      {'Z', 2, "expand(\"Assert of condition '$cond' failed in file $file, line ${line}.\")}"},
      {'C', 1, "'$name': ${reason}.\nRunning as user: ${user}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.number));
    const GErrTableRow* rows = TableFor(c.letter);
    ASSERT_NE(rows, nullptr);
    ASSERT_LT(c.number, RowCount(rows));
    const std::string text = rows[c.number].text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
  }
  const std::string h004 = TableFor('H')[4].text;
  EXPECT_EQ(h004.back(), '\n');
  EXPECT_EQ(h004.find("\\\\"), std::string::npos);  // no doubled backslash
}
