// Page procedures: GProcArg (one declared argument), GProcedure (a named
// piece of page with its arguments, defaults, body and self-check) and
// GProcClass (the table of the procedures a page tree defines, made when the
// tree is prepared and shared, counted, by whoever calls into the page).
// GetFileProcClass finds the table of another page.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/profile.h"

class GPageModel;
class GPagePart;
class GPageTree;
class GPageRequest;
class GRequestLink;
class GScope;

// One declared argument of a procedure, never changed once made.
class GProcArg : public RefBase_TS {
 public:
  GProcArg(const GStr& name, const GStr& value, const GStr& assert_text, const GStr& msg, bool has_value)
      : name(name), value(value), assert_text(assert_text), msg(msg), has_value(has_value) {}

  const GStr name;
  // The default value as written (never expanded).
  const GStr value;
  // A bool expression the argument must satisfy (empty: none), and the
  // message of a failed assertion (empty: the standard one).
  const GStr assert_text;
  const GStr msg;
  // Whether the definition gave a value, even an empty one.
  const bool has_value;
};

// A procedure: made and sealed while a tree is prepared, then only read by
// every request that calls it (its profile changes under its own lock).
// model is the page model that defines it (not counted: the model outlives
// its trees and their procedures' callers hold the tree's table).
class GProcedure : public GProfile, public RefBase_TS {
 public:
  GProcedure(const GStr& name, GPageModel* model, int32_t line, bool strict);
  ~GProcedure() override;
  GProcedure(const GProcedure&) = delete;
  GProcedure& operator=(const GProcedure&) = delete;

  // Appends a declared argument.
  void AddArg(const GStr& name, const GStr& value, const GStr& assert_text, const GStr& msg, bool has_value);
  // Whether an argument of exactly that name is declared.
  bool HasArg(const GStr& name) const;
  // Takes the body (the zprocbody part, already detached from its tree
  // position).
  void SetBody(std::unique_ptr<GPagePart> body);
  // Builds the scope of default values: the procedure's name, each argument
  // with a value holding that value's text.
  void BuildDefaults();
  // The scope of one call: a copy of the defaults, strict when the
  // procedure is, or when the parameter "strict_varscopes" is set and not 0.
  refptr<GScope> CreateCallScope(GPageRequest& request) const;
  // Runs the body (checked first); nothing without body.
  void GenerateOutput(GPageRequest& request) const;

  // The checksum of the contents: 4951 when strict, else 36014, XOR the low
  // 16 bits of the line and the name's hash, XOR per argument the hashes of
  // its texts and 16962 when it has a value.
  uint16_t Checksum() const;
  // Seals the body's parts, then keeps the header's hash, the checksum and
  // a backup of the header.
  void Seal();
  // Compares the sealed procedure with what it kept and reports a
  // difference as memory corruption (W012, the engine marked failed); then
  // checks every part of the body.
  void CheckSanity() const;

  const GStr& GetName() const { return name_; }
  GPageModel* GetModel() const { return model_; }
  int32_t GetLine() const { return line_; }
  bool IsStrict() const { return strict_; }
  const std::deque<refptr<GProcArg>>& GetArgs() const { return args_; }
  const GPagePart* GetBody() const { return body_.get(); }

 private:
  // The header (the fields the self-check guards) as a byte image.
  GStr HeaderImage() const;

  GStr name_;
  GPageModel* model_;
  int32_t line_;
  std::unique_ptr<GPagePart> body_;
  refptr<GScope> defaults_;
  bool strict_;
  std::deque<refptr<GProcArg>> args_;
  uint16_t header_hash_ = 0;
  uint16_t checksum_ = 0;
  std::unique_ptr<GStr> backup_;
};

// The procedures of one prepared tree by their (lower-case) names, compared
// exactly. Filled while the tree is prepared, then only read; owner is the
// model whose tree made the table (not counted).
class GProcClass : public RefBase_TS {
 public:
  explicit GProcClass(GPageModel* owner);
  ~GProcClass() override;
  GProcClass(const GProcClass&) = delete;
  GProcClass& operator=(const GProcClass&) = delete;

  GPageModel* GetOwner() const { return owner_; }
  // Stores the procedure under its name; a name already there is W009.
  void AddProcedure(GProcedure* procedure);
  // The procedure of exactly that name, or null.
  refptr<GProcedure> FindProcedure(const GStr& name) const;
  size_t Count() const { return procedures_.Count(); }
  // Calls visit(procedure) for each procedure, in table order.
  template <class Visit>
  void ForEachProcedure(Visit visit) const {
    procedures_.ForEach([&visit](const GStr&, const refptr<GProcedure>& procedure) { visit(*procedure); });
  }
  // Writes the sysinfo table of the procedures and their profiles, sorted
  // by the keys of "input::sort" (at most four letters; "n" when empty).
  void Display(GRequestLink* request) const;
  // Whether a comes before b under the sort keys: n name (without regard
  // to case), a average, f fastest, s slowest, k kernel, u user, w database
  // wait, z total time, o runs, r runs and client-cache hits; a lower-case
  // letter orders names alphabetically and figures from the largest, an
  // upper-case letter the other way; equal values go to the next letter.
  static bool ProfileLess(const GProcedure& a, const GProcedure& b, const GStr& keys);

 private:
  GPageModel* owner_;
  StringHashMap<refptr<GProcedure>> procedures_;
};

// The procedure table of the page file (an application path) in language:
// the stored error of its model (a parse error, H015) is raised first. With
// an importer, the file's model records it as a user, so that a change of
// the file expires the importer too. Takes the file's model's build lock
// only for its own build and variant, never while holding another.
// The variant tree that holds the table is handed out in tree when given:
// the table's procedures need their tree alive while they run; the file's
// model in model when given: the tree points at it, and the cache may drop
// it as soon as this returns.
refptr<GProcClass> GetFileProcClass(const GStr& file, GPageModel* importer, const char* language,
                                    refptr<GPageTree>* tree = nullptr, refptr<GPageModel>* model = nullptr);
