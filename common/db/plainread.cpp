// The scan of a statement's text for a plain read.
#include "common/db/plainread.h"

#include <algorithm>

#include "platform/charclass.h"

namespace {

// Words that make a query write or lock rows wherever they stand.
constexpr std::string_view kWritingWords[] = {"INTO", "FOR", "INSERT", "UPDATE", "DELETE", "MERGE", "TRUNCATE"};

// Words a plain read may follow by "(": keywords that open a subquery, a
// list or a window, and the functions that only compute a value.
constexpr std::string_view kWordsBeforeParenthesis[] = {
    "SELECT", "WITH",      "AS",         "FROM",      "JOIN",      "ON",       "USING",    "WHERE",      "AND",
    "OR",     "NOT",       "IN",         "EXISTS",    "ANY",       "ALL",      "SOME",     "VALUES",     "OVER",
    "FILTER", "WITHIN",    "BY",         "WHEN",      "THEN",      "ELSE",     "CASE",     "BETWEEN",    "HAVING",
    "LATERAL", "UNION",    "INTERSECT",  "EXCEPT",    "IS",        "LIKE",     "DISTINCT", "COUNT",      "SUM",
    "MIN",    "MAX",       "AVG",        "COALESCE",  "NULLIF",    "GREATEST", "LEAST",    "LOWER",      "UPPER",
    "LENGTH", "CHAR_LENGTH", "SUBSTR",   "SUBSTRING", "TRIM",      "LTRIM",    "RTRIM",    "CAST",       "ROUND",
    "TRUNC",  "ABS",       "FLOOR",      "CEIL",      "CEILING",   "MOD",      "CONCAT",   "REPLACE",    "POSITION",
    "EXTRACT", "DATE_TRUNC", "DATE_PART", "TO_CHAR",  "TO_DATE",   "TO_NUMBER", "TO_TIMESTAMP", "NOW",    "LEFT",
    "RIGHT",  "ROW_NUMBER", "RANK",      "DENSE_RANK", "STRING_AGG", "ARRAY_AGG", "NUMERIC", "DECIMAL",   "VARCHAR",
    "CHAR",   "CHARACTER", "TIMESTAMP",  "TIME",
};

// The pragmas that take an argument yet leave the connection's settings as
// they were: they read the schema or act on the file.
constexpr std::string_view kPragmasKeepingSettings[] = {
    "table_info",   "table_xinfo",       "table_list",      "index_info", "index_xinfo",
    "index_list",   "foreign_key_list",  "foreign_key_check", "integrity_check", "quick_check",
    "incremental_vacuum", "wal_checkpoint", "optimize",
};

// The statements that leave state in a server session beyond their
// transaction, by their first word: settings, prepared statements,
// listeners, loaded libraries, and an anonymous block, which may do any of
// these.
constexpr std::string_view kSessionStatements[] = {"SET", "RESET", "DISCARD", "PREPARE", "LISTEN", "LOAD", "DO"};

// The words after SET whose setting ends with the transaction.
constexpr std::string_view kTransactionSettings[] = {"LOCAL", "TRANSACTION", "CONSTRAINTS"};

// The words that may stand before TEMP or TEMPORARY where a temporary
// table is made: CREATE [GLOBAL | LOCAL] TEMP TABLE, SELECT ... INTO TEMP.
constexpr std::string_view kWordsBeforeTemporary[] = {"CREATE", "GLOBAL", "LOCAL", "INTO"};

// The function that changes a setting, for the session where its last
// argument is false.
constexpr std::string_view kSettingFunction = "set_config";

// The functions that change sequences, which take no session lock.
constexpr std::string_view kSequenceFunctions[] = {"NEXTVAL", "CURRVAL", "LASTVAL", "SETVAL"};

bool IsWordByte(char c) { return charclass::IsAlnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

template <size_t N>
bool Holds(const std::string_view (&words)[N], std::string_view word) {
  return std::any_of(std::begin(words), std::end(words),
                     [word](std::string_view listed) { return charclass::EqualsNoCase(listed, word); });
}

// Reads a text token by token, stepping over blanks and comments.
class SqlScan {
 public:
  explicit SqlScan(std::string_view text) : text_(text) {}

  // Steps over blanks and comments; false at an unterminated comment.
  bool SkipBlanks() {
    for (;;) {
      while (pos_ < text_.size() && charclass::IsSpace(text_[pos_])) ++pos_;
      if (text_.substr(pos_, 2) == "--") {
        // The server ends such a comment at a carriage return as at a line
        // feed: a statement after "--\r" is read, and so is a ";".
        const size_t end = text_.find_first_of("\r\n", pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else if (text_.substr(pos_, 2) == "/*") {
        // A comment inside a comment would need nesting rules of its own.
        const size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        if (text_.substr(pos_ + 2, end - pos_ - 2).find("/*") != std::string_view::npos) return false;
        pos_ = end + 2;
      } else {
        return true;
      }
    }
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  size_t Position() const { return pos_; }
  std::string_view Between(size_t start, size_t end) const { return text_.substr(start, end - start); }
  char Peek() const { return text_[pos_]; }
  void Step() { ++pos_; }
  // The word at the position.
  std::string_view TakeWord() {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsWordByte(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Steps over a literal or quoted identifier opened by quote at the
  // position; false when it does not end or holds a backslash.
  bool SkipQuoted(char quote) {
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') return false;
      if (text_[pos_] != quote) continue;
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) {
        ++pos_;
        continue;
      }
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool IsPlainRead(std::string_view sql) {
  SqlScan scan(sql);
  if (!scan.SkipBlanks()) return false;
  const std::string_view first = scan.TakeWord();
  if (!charclass::EqualsNoCase(first, "SELECT") && !charclass::EqualsNoCase(first, "WITH")) return false;
  // What stood before the position: a word (may call a function when "("
  // follows), a name after a dot, or anything else.
  enum class Before { kWord, kQualified, kOther } before = Before::kWord;
  std::string_view word = first;
  for (;;) {
    if (!scan.SkipBlanks()) return false;
    if (scan.AtEnd()) return true;
    const char c = scan.Peek();
    if (IsWordByte(c)) {
      word = scan.TakeWord();
      if (Holds(kWritingWords, word)) return false;
      before = Before::kWord;
      continue;
    }
    if (c == '(') {
      if (before == Before::kQualified ||
          (before == Before::kWord &&
           !Holds(kWordsBeforeParenthesis, word))) {
        return false;
      }
    } else if (c == '\'') {
      if (!scan.SkipQuoted('\'')) return false;
      before = Before::kOther;
      continue;
    } else if (c == '"') {
      // A quoted name followed by "(" calls a function.
      if (!scan.SkipQuoted('"')) return false;
      before = Before::kQualified;
      continue;
    } else if (c == ';') {
      scan.Step();
      if (!scan.SkipBlanks()) return false;
      return scan.AtEnd();
    } else if (c == '$' || c == '{') {
      return false;
    }
    const bool dot = c == '.';
    scan.Step();
    if (dot) {
      if (!scan.SkipBlanks()) return false;
      if (!scan.AtEnd() && IsWordByte(scan.Peek())) {
        // A name after a dot is a column or a function of a schema.
        word = scan.TakeWord();
        if (Holds(kWritingWords, word)) return false;
        before = Before::kQualified;
        continue;
      }
    }
    before = Before::kOther;
  }
}

bool MayChangeSqliteSettings(std::string_view sql) {
  SqlScan scan(sql);
  if (!scan.SkipBlanks()) return true;
  std::string_view first = scan.TakeWord();
  if (charclass::EqualsNoCase(first, "EXPLAIN")) {
    if (!scan.SkipBlanks()) return true;
    first = scan.TakeWord();
    if (charclass::EqualsNoCase(first, "QUERY")) {
      if (!scan.SkipBlanks()) return true;
      scan.TakeWord();  // PLAN
      if (!scan.SkipBlanks()) return true;
      first = scan.TakeWord();
    }
  }
  if (charclass::EqualsNoCase(first, "ATTACH") || charclass::EqualsNoCase(first, "DETACH")) return true;
  if (charclass::EqualsNoCase(first, "CREATE")) {
    // A temporary table stays with the connection.
    if (!scan.SkipBlanks()) return true;
    const std::string_view kind = scan.TakeWord();
    return charclass::EqualsNoCase(kind, "TEMP") || charclass::EqualsNoCase(kind, "TEMPORARY");
  }
  if (!charclass::EqualsNoCase(first, "PRAGMA")) return false;
  // PRAGMA [schema.]name, then a value, an argument, or nothing.
  if (!scan.SkipBlanks()) return true;
  std::string_view name = scan.TakeWord();
  if (!scan.SkipBlanks()) return true;
  if (!scan.AtEnd() && scan.Peek() == '.') {
    scan.Step();
    if (!scan.SkipBlanks()) return true;
    name = scan.TakeWord();
    if (!scan.SkipBlanks()) return true;
  }
  if (scan.AtEnd()) return false;
  if (scan.Peek() == ';') {
    scan.Step();
    if (!scan.SkipBlanks()) return true;
    return !scan.AtEnd();
  }
  return !Holds(kPragmasKeepingSettings, name);
}

bool MayTakeSessionLocks(std::string_view sql) {
  SqlScan scan(sql);
  // What stood before the position, as IsPlainRead reads it; after INTO a
  // name is a table's, and a "(" after it opens its column list.
  enum class Before { kWord, kQualified, kTable, kOther } before = Before::kOther;
  std::string_view word;
  for (;;) {
    if (!scan.SkipBlanks()) return true;
    if (scan.AtEnd()) return false;
    const char c = scan.Peek();
    if (IsWordByte(c)) {
      const bool table = before == Before::kWord && charclass::EqualsNoCase(word, "INTO");
      word = scan.TakeWord();
      before = table ? Before::kTable : Before::kWord;
      continue;
    }
    if (c == '(' && (before == Before::kQualified || (before == Before::kWord && !Holds(kWordsBeforeParenthesis, word) &&
                                                      !Holds(kSequenceFunctions, word)))) {
      return true;
    }
    if (c == '\'' || c == '"') {
      if (!scan.SkipQuoted(c)) return true;
      // A quoted name followed by "(" calls a function, unless it names
      // the table after INTO.
      const bool table = before == Before::kWord && charclass::EqualsNoCase(word, "INTO");
      before = c == '\'' ? Before::kOther : (table ? Before::kTable : Before::kQualified);
      continue;
    }
    if (c == '$' || c == '{') return true;
    scan.Step();
    if (c == '.') {
      if (!scan.SkipBlanks()) return true;
      if (!scan.AtEnd() && IsWordByte(scan.Peek())) {
        // A table's name after its schema's, or a function's.
        word = scan.TakeWord();
        if (before != Before::kTable) before = Before::kQualified;
        continue;
      }
    }
    before = Before::kOther;
  }
}

bool MayChangeServerSession(std::string_view sql) {
  SqlScan scan(sql);
  // Whether the position is at a statement's first word; the word before
  // the position (empty after anything but a word or a quoted name).
  bool start = true;
  std::string_view word;
  // The statement declares a cursor, which WITH HOLD keeps open after it.
  bool cursor = false;
  for (;;) {
    if (!scan.SkipBlanks()) return true;
    if (scan.AtEnd()) return false;
    const char c = scan.Peek();
    if (IsWordByte(c)) {
      const std::string_view next = scan.TakeWord();
      if (start) cursor = charclass::EqualsNoCase(next, "DECLARE");
      if (cursor && charclass::EqualsNoCase(next, "HOLD") && charclass::EqualsNoCase(word, "WITH")) return true;
      if (start && Holds(kSessionStatements, next)) {
        if (!charclass::EqualsNoCase(next, "SET")) return true;
        if (!scan.SkipBlanks()) return true;
        if (!Holds(kTransactionSettings, scan.TakeWord())) return true;
      }
      if ((charclass::EqualsNoCase(next, "TEMP") || charclass::EqualsNoCase(next, "TEMPORARY")) &&
          Holds(kWordsBeforeTemporary, word)) {
        return true;
      }
      start = false;
      word = next;
      continue;
    }
    if (c == '(' && charclass::EqualsNoCase(word, kSettingFunction)) return true;
    if (c == '\'' || c == '"') {
      const size_t open = scan.Position();
      if (!scan.SkipQuoted(c)) return true;
      // A quoted name is read as the name it quotes.
      word = c == '"' ? scan.Between(open + 1, scan.Position() - 1) : std::string_view();
      start = false;
      continue;
    }
    if (c == '$') return true;
    scan.Step();
    start = c == ';';
    word = {};
  }
}
