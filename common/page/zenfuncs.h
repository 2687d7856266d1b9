// ZenFuncs: the registry of built-in functions. Function tables (rows in
// static data) are registered under an optional scope name; a call by name
// chooses the first overload whose argument count and types fit, runs it
// under a profiling timer and annotates the errors it raises. Also here: the
// check of option arguments against option tables, the small readers of
// option values the built-ins use, and the rendering of a value as nested
// HTML lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/cache/profile.h"

class GRequestLink;

// A built-in: writes its answer into result and returns true; failures are
// raised as GFuncExc.
using ZenFunction = bool (*)(ZenItem& result, ZenItem& args);

// The number of argument type codes a row holds.
inline constexpr int kFuncTypeSlots = 8;

// One overload of a function table; a table ends with a row whose name is
// null. count -1 takes any number of arguments; otherwise types[i] is the
// type code argument i must have (-1 any type). A row without a function is
// passed over.
struct FuncTableRow {
  const char* name;
  ZenFunction function;
  int32_t count;
  int32_t types[kFuncTypeSlots];
};

// A family of built-ins as the engine registers it: the scope its functions
// are called under (null: none, else called as scope::name), its table of
// rows, and the title and one-line description that the reference of the
// built-ins gives it.
struct FuncFamily {
  const char* scope;
  const FuncTableRow* rows;
  const char* title;
  const char* description;
};

// One member allowed in an option argument; a table ends with a row whose
// name is null. The types accepted for its value are the non-zero codes (0
// marks an empty slot).
struct FuncOptionRow {
  const char* name;
  uint8_t required;
  int32_t types[kFuncTypeSlots];
};

// A registered overload: its upper-cased key ("SCOPE::NAME" or "NAME"), the
// row it was made of (its function, count and type codes), its signature
// text and the profile of its timed calls.
class FuncDef : public RefBase_TS, public GProfile {
 public:
  FuncDef(const GStr& key, const FuncTableRow& row);

  const GStr& GetKey() const { return key_; }
  // The table row the overload was registered from.
  const FuncTableRow& GetRow() const { return *row_; }
  ZenFunction GetFunction() const { return function_; }
  int GetCount() const { return count_; }
  // "KEY(...)" for any number of arguments, else "KEY(" and the type names
  // of the arguments separated by "," ("any" for -1, "???" for an unknown
  // code) and ")".
  const GStr& GetSignature() const { return signature_; }
  // Whether the overload takes these arguments (a list item; no payload:
  // no arguments counted as -1).
  bool Accepts(const ZenItem& args) const;

 private:
  GStr key_;
  const FuncTableRow* row_;
  ZenFunction function_;
  int count_;
  const int32_t* types_;
  GStr signature_;
};

// A function's name as the registry looks it up: the upper-cased key and
// its hash, made once where a call is compiled rather than for each call.
class ZenFuncKey {
 public:
  ZenFuncKey() = default;
  explicit ZenFuncKey(const GStr& name);

  const GStr& Key() const { return key_; }
  uint32_t Hash() const { return hash_; }

 private:
  GStr key_;
  uint32_t hash_ = 0;
};

// Built once (registration runs under the engine's lock), then only read:
// calls need no lock. Overloads of one key stay in registration order.
class ZenFuncs {
 public:
  // An empty registry that then registers first_table without a scope.
  explicit ZenFuncs(const FuncTableRow* first_table);
  ~ZenFuncs();
  ZenFuncs(const ZenFuncs&) = delete;
  ZenFuncs& operator=(const ZenFuncs&) = delete;

  // Registers every row of table (up to its null row) under scope_name
  // (null: no scope). A repeated key and signature is registered too; only
  // the first can be chosen.
  void RegisterScope(const char* scope_name, const FuncTableRow* table);

  // Calls the overload of that name (any case) that fits args. A variadic
  // overload met first is called at once, untimed and unannotated. A fitting
  // fixed overload runs under its profile timer (every call counted and
  // timed by the performance counter); a GFuncExc leaving it gets the parameter "func"
  // (the name as given) and the detail "Function arguments:" with args as
  // HTML lists; a std::exception is logged with the script position. Both
  // are thrown on. False when no overload fits.
  bool Call(const GStr& name, ZenItem& result, ZenItem& args) const;
  // The same with name's key made beforehand.
  bool Call(const ZenFuncKey& key, const GStr& name, ZenItem& result, ZenItem& args) const;

  // Every overload of that name (any case) in registration order; none for
  // an unknown name.
  std::vector<refptr<FuncDef>> GetOverloads(const GStr& name) const;
  // The signatures of every overload of that name, joined by ", "; empty
  // for an unknown name.
  GStr GetSignatures(const GStr& name) const;
  // Every registered overload, those of one key in registration order.
  std::vector<refptr<FuncDef>> GetDefinitions() const;

  // Writes the sysinfo page of the registered functions, sorted by the
  // request's variable "input::sort".
  void ListFunctions(GRequestLink* request) const;

  int Count() const { return count_; }
  int BucketCount() const { return static_cast<int>(buckets_.size()); }

 private:
  struct Entry {
    uint32_t hash;
    refptr<FuncDef> def;
  };

  // The overloads of the upper-cased key in registration order (those of
  // other keys in the bucket are passed over by the caller).
  const std::vector<Entry>& Bucket(uint32_t hash) const { return buckets_[hash & (buckets_.size() - 1)]; }
  void Insert(refptr<FuncDef> def);
  void Grow();

  std::vector<std::vector<Entry>> buckets_;
  int count_ = 0;
};

// Checks an option argument (a hash, or a list of named values) of the
// built-in func against an option table: S047 "Required parameter missing"
// for a required option that is missing (or an option item without data),
// S048 "Unknown parameter" for a member the table does not know, S049
// "Invalid parameter type" for a value of a type the row does not list (an
// undef value of an optional member passes). Names compare without regard
// to case. Each error carries "func", "argname" and "paramname".
void ValidateFuncArgParams(const refptr<ZenItem>& options, const char* func, const char* argname,
                           const FuncOptionRow* table);

// The named member of an option value (a hash entry, or a list item found by
// name) as a truth value, number or text; the default when the value is
// null, has no data or lacks the member; false, 0 or "" for a member
// without data.
bool GetHashMemberBool(const refptr<ZenItem>& item, const char* name, bool fallback);
double GetHashMemberNumber(const refptr<ZenItem>& item, const char* name, double fallback);
GStr GetHashMemberString(const refptr<ZenItem>& item, const char* name, const GStr& fallback);

// How many levels of lists nested in a value ItemToHtmlList renders.
inline constexpr int kHtmlListLevels = 256;

// Appends value as nested HTML lists to out, indented by depth: for a list
// its items, for a hash its entries, each with its name, type and text
// (HTML-escaped) and a list nested one level deeper; any other value gives
// an empty list. A list nested deeper than kHtmlListLevels below value
// shows "..." in place of its items, so that no depth of nesting exhausts
// the stack (the error texts of the registry render arguments this way).
// Stops as soon as out holds more than limit bytes and returns false (out
// then ends in a partial rendering): a value that holds one list many times
// over cannot make a rendering grow without end.
bool ItemToHtmlList(const ZenItem& value, GStr& out, int depth, size_t limit = kMaxValueBytes);
