// The registry file: the text form of the whole registry and its tree of
// keys and values.
//
// The file is UTF-8 text in the .reg export format:
//
//   Windows Registry Editor Version 5.00
//
//   ; a comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product]
//   "Text"="C:\\path with \"quotes\""
//   @=dword:0000002a
//   "Bytes"=hex:00,01,ff
//   "Expandable"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00
//   "Lines"=hex(7):61,00,00,00,62,00,00,00,00,00
//
// Hex lists may continue on the next line after a trailing "\". Values hold
// the bytes the registry calls hand out: texts in Windows-1252, whatever
// the process's ANSI code page, with their NUL bytes, and beside them the same texts as
// UTF-8, unchanged from the file, for the texts that name files,
// directories and keys; in the file, hex(1), hex(2) and hex(7) data are
// UTF-16LE as Windows exports them and quoted texts are UTF-8. Key and
// value names are UTF-8 bytes as the file spells them (a name a caller
// gives in Windows-1252 that is not UTF-8 is written to the file as UTF-8). HKEY_CLASSES_ROOT sections name
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. Writing keeps no comments or layout
// of a hand-written file; a file written here parses back to the same tree
// and writes again to the same bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Registry value types.
constexpr unsigned REG_NONE = 0;
constexpr unsigned REG_SZ = 1;
constexpr unsigned REG_EXPAND_SZ = 2;
constexpr unsigned REG_BINARY = 3;
constexpr unsigned REG_DWORD = 4;
constexpr unsigned REG_MULTI_SZ = 7;
constexpr unsigned REG_QWORD = 11;

// The form of a key or value name that names equal without regard to case
// share: the name read as UTF-8 (or, when it is not UTF-8, as Windows-1252),
// then, under a UTF-8 ANSI code page, folded as the file system folds names
// (lettercase::FoldedName: every letter by its Unicode case), under a
// single-byte one each character that Windows-1252 holds lower-cased by its
// table and others kept. So "Été" and "été" are one name, "中文" and "日本"
// two, and under UTF-8 "ΩΜΈΓΑ" and "ωμέγα" one.
std::string FoldedRegName(std::string_view name);

// The name of a value type ("REG_SZ", "REG_DWORD", ...; "type <number>"
// for one without a name).
std::string RegTypeName(unsigned type);

// The longest key name and value name, in bytes.
constexpr size_t kRegMaxKeyNameLength = 255;
constexpr size_t kRegMaxValueNameLength = 16383;
// Keys nest at most this deep below their root.
constexpr size_t kRegMaxKeyDepth = 512;

// One named value: its type and its bytes. The default value has the
// empty name.
struct RegValue {
  std::string name;
  unsigned type = REG_NONE;
  std::string data;
  std::string utf8;  // text types: the text as UTF-8 with its NULs; empty for others

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// One key: its name as first spelt, its values in the order they were added
// and its subkeys sorted without regard to case. Names are looked up
// without regard to case (FoldedRegName); values through an index by their
// folded name, so a key with many values reads in linear time.
class RegKeyNode {
 public:
  explicit RegKeyNode(std::string name);
  // A deep copy of the key and everything below it.
  RegKeyNode(const RegKeyNode& other);
  RegKeyNode(RegKeyNode&&) = default;
  RegKeyNode& operator=(const RegKeyNode&) = delete;

  const std::string& name() const { return name_; }

  // The subkey of that name, or null.
  const RegKeyNode* FindSubKey(std::string_view name) const;
  RegKeyNode* FindSubKey(std::string_view name);
  // The subkey of that name, added when missing; *added says which.
  RegKeyNode* AddSubKey(std::string_view name, bool* added = nullptr);
  // Removes the subkey and everything below it; false when there is none.
  bool RemoveSubKey(std::string_view name);
  const std::vector<std::unique_ptr<RegKeyNode>>& subkeys() const { return subkeys_; }

  // The value of that name, or null.
  const RegValue* FindValue(std::string_view name) const;
  // Replaces the value of that name in its place, or appends a new one. A
  // text type's UTF-8 form is utf8 when given, else made from data
  // (Windows-1252).
  void SetValue(std::string_view name, unsigned type, std::string data, std::string utf8 = std::string());
  // Removes the value; false when there is none.
  bool RemoveValue(std::string_view name);
  const std::vector<RegValue>& values() const { return values_; }

  // Same names (exact spelling), values and subkeys, all the way down.
  friend bool operator==(const RegKeyNode& a, const RegKeyNode& b);

 private:
  // Index of the first subkey whose folded name does not sort before folded.
  size_t LowerBound(std::string_view folded) const;
  // The position of the value of that name in values_, or values_.size().
  size_t ValuePosition(std::string_view name) const;

  std::string name_;
  std::string folded_;  // FoldedRegName(name_)
  std::vector<RegValue> values_;
  std::unordered_map<std::string, size_t> value_positions_;  // case-folded name -> position in values_
  std::vector<std::unique_ptr<RegKeyNode>> subkeys_;
};

// The roots held in the file.
enum class RegRoot { kLocalMachine, kCurrentUser };

// The whole registry: one tree per root.
struct RegTree {
  RegKeyNode local_machine{"HKEY_LOCAL_MACHINE"};
  RegKeyNode current_user{"HKEY_CURRENT_USER"};

  RegKeyNode& Root(RegRoot root) { return root == RegRoot::kLocalMachine ? local_machine : current_user; }
  const RegKeyNode& Root(RegRoot root) const {
    return root == RegRoot::kLocalMachine ? local_machine : current_user;
  }
  friend bool operator==(const RegTree& a, const RegTree& b) {
    return a.local_machine == b.local_machine && a.current_user == b.current_user;
  }
};

// Where and why a file is malformed: the 1-based line and the reason.
struct RegParseError {
  int line = 0;
  std::string reason;
};

// Parses the text of a registry file into tree (which must be empty). On a
// malformed text returns false and fills error.
bool ParseRegFile(std::string_view text, RegTree* tree, RegParseError* error);

// The text of a registry file holding tree.
std::string WriteRegFile(const RegTree& tree);

// Whether a name can be held by the file: within its length limit, no
// control characters other than tab, and for a key not empty and without a
// backslash.
bool IsValidRegName(std::string_view name, bool key_name);

}  // namespace platform
