// ZProcCall: the call of a page procedure, written as a tag "@name" (a
// procedure of the page itself), "@prefix.name" (of the page imported under
// prefix) or "@path/name" (of the page file at path, relative to the
// calling page). Every attribute but uid is an argument. Error handlers and
// the callproc built-in make call tags of their own and give them values
// with SetArgument.
//
// A call finds its procedure lazily and keeps it: for 10 seconds of engine
// time when pages come from source files, for ever with a data file; per
// language when the called page has translatable texts. Call tags belong to
// shared trees: the resolution is kept under the tag's own lock, outside
// the sealed header, and the lookup itself runs without that lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/base/zenhash.h"
#include "common/page/pmodel.h"
#include "common/page/ztags.h"

class GProcedure;
class GPageTree;

class ZProcCall : public ZTag {
 public:
  // Seconds a resolution lasts when pages come from source files.
  static constexpr int64_t kResolveSeconds = 10;
  // The resolved-until time that never passes (pages from a data file).
  static constexpr int64_t kResolvedForever = INT64_MAX;

  explicit ZProcCall(GPagePart* parent);
  // Copies the names and the arguments (sharing their values); nothing
  // resolved.
  ZProcCall(const ZProcCall& source, GPagePart* parent, GPageTree* tree);
  ~ZProcCall() override;

  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  uint16_t Checksum() const override;
  // The tag's record, then the source file, the prefix and the procedure
  // name, each ended by a NUL, and the arguments as a node list record.
  // Arguments read back are page texts, expanded at each call.
  void Write(std::ostream& out) const override;
  void Read(std::istream& in) override;
  GStr GetRecordClass() const override { return GStr("ZProcCall"); }
  // With a uid, the arguments (but one named exactly "uid") join the
  // tag's registered texts, each under its name; they are not counted.
  int RegisterUids(const GStr& page, GCTranslation& translation) override;
  // With a uid, every argument that has a translated text takes it as a
  // new string value; then the tag's own pass.
  void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) override;
  // uid (any case) is the tag's uid; any other attribute is an argument
  // holding its text, which is expanded in the caller's scopes at each
  // call.
  void SetAttribute(const char* name, const char* value) override;
  // Adds an argument holding value itself, never expanded; for uid (any
  // case) the value's text becomes the tag's uid instead.
  void SetArgument(const GStr& name, ZenItem* value);
  // Splits the tag name after "@": at the last "/" (else "\") into a file
  // (made absolute against the calling page) and a name, else at the last
  // "." into an import prefix and a name. A source file set before stays
  // when the name holds no separator.
  void Validate() override;
  // Resolves when due, binds and checks the arguments in a new call scope,
  // and runs the procedure in a call frame.
  void GenerateOutput(GPageRequest& request) override;

  // For the builders of call tags: the tag name ("@" and the procedure
  // name) and the source file (absolute) before Validate.
  void SetCallName(const GStr& name);
  void SetSourceFile(const GStr& file) { source_file_ = file; }
  void SetBeginLine(int32_t line) { begin_line_ = line; }

  const GStr& GetSourceFile() const { return source_file_; }
  const GStr& GetPrefix() const { return prefix_; }
  const GStr& GetProcName() const { return proc_name_; }

  // A procedure found for the call, with the tree whose table holds it
  // (the procedure's body needs its tree while it runs) and, when that tree
  // is another page's, the tree's model: the tree's parts and procedures
  // point at it, and the cache may drop it while the call keeps the tree.
  // The calling page's own model is not counted, so that a page calling
  // its own procedures holds no cycle through its model; calls between
  // pages form cycles that the models break when they drop their variants.
  struct Resolution {
    refptr<GProcedure> procedure;
    refptr<GPageTree> tree;
    refptr<GPageModel> model;
  };
  // The procedure for the request's language, resolved first when nothing
  // is resolved yet, the resolution ran out, or the language has none yet.
  Resolution GetProcedure(GPageRequest& request);
  // Finds the procedure anew (tag errors for every failure), stores it and
  // answers what it found; after ForgetResolution it stores nothing.
  Resolution ResolveProcedure(GPageRequest& request);
  // Forgets what was resolved, for good: the tree that holds the tag is
  // dropped. A request still running the tree resolves the tag at each call
  // from then on, and keeps no resolution: one stored after the drop (even
  // one found before it) would hold a cycle of trees that nothing breaks
  // any more.
  void ForgetResolution() const;

 private:
  struct Argument {
    refptr<GVarNode> node;
    // Whether the value is a text of the page source, to be expanded.
    bool from_source;
  };

  GStr source_file_;
  GStr prefix_;
  GStr proc_name_;
  std::deque<Argument> arguments_;

  // The resolution, guarded by lock_: a cache of the shared tag, which
  // changes while the tag itself stays as sealed.
  mutable std::mutex lock_;
  mutable bool resolved_ = false;
  // Set by ForgetResolution: no resolution is stored any more.
  mutable bool released_ = false;
  mutable int64_t resolved_until_ = 0;
  mutable Resolution procedure_;
  mutable std::unique_ptr<StringHashMap<Resolution>> per_language_;
};
