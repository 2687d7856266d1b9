// The rows of both general tables against the list of every name and
// signature they must hold, in row order (tests/fixtures/funcs/
// general_tables.txt): every name of both tables with its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/funcs/functables.h"
#include "common/page/zenfuncs.h"
#include "tests/funcs/func_fixture.h"
#include "tests/temp_dir.h"

namespace {

// One table's rows as signatures, "name(type,...)" with the name as the
// table writes it; and the names in their first row's order.
struct TableRows {
  std::vector<std::string> rows;
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> rows_of;

  void Add(const std::string& row) {
    const std::string name = row.substr(0, row.find('('));
    if (!rows_of.count(name)) names.push_back(name);
    rows_of[name].push_back(row);
    rows.push_back(row);
  }
};

// The tables of the list: lines "[A]" and "[B]" open them, "#" lines are
// comments.
std::map<std::string, TableRows> ReadList() {
  std::istringstream lines(
      testing_support::ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/funcs/general_tables.txt"));
  std::map<std::string, TableRows> tables;
  std::string table;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      table = line.substr(1, line.size() - 2);
      continue;
    }
    tables[table].Add(line);
  }
  return tables;
}

// The registered signature of a row, with the name as the row writes it.
std::string SignatureOf(const FuncTableRow& row) {
  GStr key(row.name);
  key.MakeUpper();
  const refptr<FuncDef> def = new FuncDef(key, row);
  return row.name + std::string(def->GetSignature().view().substr(key.GetLength()));
}

// The rows the registry registers for table (0 or 1), in row order.
TableRows RegisteredRows(int table) {
  TableRows rows;
  for (const FuncFamily& family : GeneralTableFamilies(table)) {
    for (const FuncTableRow* row = family.rows; row->name; ++row) {
      if (row->function) rows.Add(SignatureOf(*row));
    }
  }
  return rows;
}

std::string Joined(const std::vector<std::string>& rows, const char* separator) {
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : separator) + row;
  return text;
}

class GeneralTablesTest : public testing_support::FuncTest {
 protected:
  // Every name's rows reach the registry as the table has them.
  void ExpectRegistered(const TableRows& rows) {
    for (const std::string& name : rows.names) {
      // The registry writes the name upper-cased.
      std::vector<std::string> signatures;
      for (std::string row : rows.rows_of.at(name)) {
        for (size_t i = 0; i < name.size(); ++i) row[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(row[i])));
        signatures.push_back(row);
      }
      EXPECT_EQ(std::string(host_.ZenFuncPtr()->GetSignatures(name.c_str()).view()), Joined(signatures, ", ")) << name;
    }
  }
};

// Which rows of a name are tried first is what a call sees; where the
// names stand among each other is not, so their order is only shown.
void ExpectEveryRowOfEveryName(const TableRows& list, const TableRows& registered, const char* table) {
  EXPECT_EQ(registered.rows.size(), list.rows.size());
  std::vector<std::string> sorted_registered = registered.names;
  std::vector<std::string> sorted_listed = list.names;
  std::sort(sorted_registered.begin(), sorted_registered.end());
  std::sort(sorted_listed.begin(), sorted_listed.end());
  EXPECT_EQ(Joined(sorted_registered, ", "), Joined(sorted_listed, ", "));
  for (const std::string& name : list.names) {
    if (!registered.rows_of.count(name)) continue;
    EXPECT_EQ(Joined(registered.rows_of.at(name), " "), Joined(list.rows_of.at(name), " ")) << name;
  }
  if (registered.names != list.names) {
    std::printf("The %s table registers its names in another order: %s\n", table,
                Joined(registered.names, ", ").c_str());
  }
}

TEST_F(GeneralTablesTest, TheFirstTableHoldsEveryRowOfEveryName) {
  const TableRows list = ReadList().at("A");
  EXPECT_EQ(list.names.size(), 114u);
  EXPECT_EQ(list.rows.size(), 209u);
  ExpectEveryRowOfEveryName(list, RegisteredRows(0), "first");
  ExpectRegistered(list);
}

TEST_F(GeneralTablesTest, TheSecondTableHoldsEveryRowOfEveryName) {
  const TableRows list = ReadList().at("B");
  EXPECT_EQ(list.names.size(), 93u);
  EXPECT_EQ(list.rows.size(), 193u);
  ExpectEveryRowOfEveryName(list, RegisteredRows(1), "second");
  ExpectRegistered(list);
}

}  // namespace
