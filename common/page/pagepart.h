// GPagePart: a node of a parsed page (literal text, or a tag through the tag
// classes derived from it) with its self-check, and the page parser that
// builds the nodes from the tree's source. GPageSegment: one piece of a
// part's text as output preparation splits it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/gstr.h"
#include "common/base/tracer.h"
#include "common/page/pagethread.h"
#include "common/page/partcheckrun.h"
#include "common/page/zencompiled.h"

class DollarText;
class GCTranslation;
class GFatalExc;
class GPageModel;
class GPageRequest;
class GPageThreadLink;
class GPageTree;
class GThreadState;
class GTracer;
class GProcedure;
class GScopeStack;
class LeanProgram;
class ZTag;

// Whether c may start a tag's name after "<" or "</": z, Z or @.
inline bool IsTagNameStart(char c) { return c == 'z' || c == 'Z' || c == '@'; }
// The blanks a page line is indented and padded with: space and tab.
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// A piece of a part's text around one "$"-expression, with the compiled
// form of the expression when it is of the common kind.
struct GPageSegment {
  int32_t start = 0;
  int32_t end = 0;
  int32_t dollar_position = 0;
  int32_t expression_length = 0;
  int32_t line = -1;
  // A segment on its own line: the indentation and what follows the
  // expression up to and including the line feed, written around a value
  // that is not empty.
  GStr prefix;
  GStr suffix;
  // Another segment whose "$" opens its line: the indentation before it,
  // which the segment writes (starting where it starts) whether its value
  // is empty or not; before a value it is the line's indentation, kept at
  // the start of the response too (WriteIndentation).
  GStr indent;
  std::shared_ptr<const ZenCompiled> compiled;
  std::unique_ptr<GPageSegment> next;

  // The compiled expression's evaluation through scopes, a loop's lookups
  // and gate (see ZenCompiled::Evaluate), and with a value its text in
  // escape mode: made by ZenCompiled::OutputText (buffer holds kTextRoom
  // bytes), or, for a value OutputText leaves, into written as the text
  // evaluator writes it. Declined: the text evaluator must write the
  // segment; an error: the caller raises value.error as the text
  // evaluator's is raised. The caller's value and written hold what *text
  // may point into: they must outlive every use of *text.
  ZenCompiledOutcome CompiledText(const GScopeStack& scopes, int mode, ZenCompiledValue& value, char* buffer,
                                  GStr& written, std::string_view* text, GLoopLookups* lookups = nullptr,
                                  ZenCallGate* gate = nullptr) const {
    if (!compiled) return ZenCompiledOutcome::kDeclined;
    const ZenCompiledOutcome outcome = compiled->Evaluate(scopes, value, lookups, gate);
    if (outcome == ZenCompiledOutcome::kValue && !ZenCompiled::OutputText(value, mode, buffer, text)) {
      WriteValueText(value, mode, written, text);
    }
    return outcome;
  }

 private:
  // The value's text as the text evaluator writes a value (with its warning
  // for a type without a text form) into written, and *text on it.
  static void WriteValueText(const ZenCompiledValue& value, int mode, GStr& written, std::string_view* text);
};

// The end of a failed self-check of a page object (a part, a procedure):
// traces under scope_name, adds the script line and URL the thread serves
// to location, hands the report with the dumps of image and backup (only
// "(identical)" when failure is 2, a differing checksum) to the engine as
// an unrecoverable error and throws W012.
[[noreturn]] void ThrowPageCorruption(const char* scope_name, int failure, GStr location, const GStr& image,
                                      const GStr& backup);

// The deepest nesting of tags a page may have; parsing, reading a page's
// record and every pass over a tree recurse once per level.
constexpr int kMaxTagNesting = 1000;

class GPagePart {
 public:
  // The root of tree.
  explicit GPagePart(GPageTree* tree);
  // A new part under parent, beginning at the tree's current line.
  explicit GPagePart(GPagePart* parent);
  // A copy of source (text, tag name, lines, uid offset and a clone of every
  // child) under parent in tree.
  GPagePart(const GPagePart& source, GPagePart* parent, GPageTree* tree);
  GPagePart(const GPagePart&) = delete;
  GPagePart& operator=(const GPagePart&) = delete;
  virtual ~GPagePart();

  // A copy of this part of its own class under parent in tree.
  virtual GPagePart* Clone(GPagePart* parent, GPageTree* tree) const;
  // The part as a tag, or null for a plain part (asked on every step of
  // the generation walk, where a cast would cost more).
  virtual const ZTag* AsTag() const { return nullptr; }
  // Reads the part's body from the tree's source: the root reads the whole
  // page into one top-level part.
  virtual void Parse();
  // The uid and translation passes: the tags that carry a uid do the work;
  // a part visits its children. AssignUids copies input to output filling
  // empty uids and returns how many it numbered; RegisterUids stores the
  // texts of page in translation and returns how many changed;
  // ApplyTranslations puts the texts of language in place.
  virtual int AssignUids(std::FILE* input, std::FILE* output);
  virtual int RegisterUids(const GStr& page, GCTranslation& translation);
  virtual void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation);
  // The check sum of the part's contents that the self-check keeps.
  virtual uint16_t Checksum() const;

  // The record of the part in the cache stream: begin line, "/", end line,
  // ":", the text, "T" or "F" for has-segments, the number of children, "<",
  // a child entry per child and ">". Tag classes append their own fields.
  virtual void Write(std::ostream& out) const;
  // Reads that record into a part made for it (its children are appended);
  // a malformed record is C005 (the data file's error).
  virtual void Read(std::istream& in);
  // The name a child entry gives the part's class, which the tag factory
  // turns back into the class: "GPagePart" for a plain part.
  virtual GStr GetRecordClass() const;
  // A child entry: the class name of part, ":" and the part's record.
  static void WriteChild(std::ostream& out, const GPagePart& part);
  // Reads a child entry and returns the new part, made by the tag factory
  // from the class name (a name no class has gives a plain part): under
  // parent, or without parent the root part of tree. C005 for a class name
  // without ":" within kMaxTagLength bytes, a tag as the root, or parts
  // nested deeper than a parsed page can nest them.
  static std::unique_ptr<GPagePart> CreateFromStream(std::istream& in, GPagePart* parent, GPageTree* tree);
  // The quoting mode of "$"-expressions in this part, as written.
  virtual const GStr& GetDefaultQuoting() const;
  // Once per tree before its first request: the location text of each part
  // and the split of its text into "$"-segments (S003 for a bracket that
  // never closes); each part is sealed again afterwards.
  virtual void Prepare();
  // Runs before output generation; true when every child visited agreed.
  virtual bool Preprocess(GPageRequest& request);
  // Writes the children and then the own text into the request's output.
  // A child's error is offered to the request's error handling; accepted,
  // the next child runs.
  virtual void GenerateOutput(GPageRequest& request);

  // Whether the part and its subtree can take the lean walk: they hold only
  // plain text whose "$"-expressions are all compiled and written in a fixed
  // quoting, and zif and zelse tags with compiled conditions and without
  // ignore_client_disconnect. Nothing in such a subtree sets a variable or
  // waits. LeanBody asks it of the children and the own text.
  virtual bool IsLean() const;
  bool LeanBody() const;
  // The program a loop's passes over this body run (see LeanProgram):
  // compiled the first time it is asked (a prepared tree does not change),
  // given when the body is lean and the calling thread does not profile its
  // parts; else null, and the passes take the general walk.
  const LeanProgram* LeanProgramFor();

  // Writes the own text with its segments evaluated (through the thread's
  // page link when it is given).
  void WriteText(GPageRequest& request, GPageThreadLink* thread = nullptr);
  // Writes segment of the own text through the text evaluator in mode,
  // between the segment's prefix and suffix unless the value is empty.
  void WriteSegmentSlowly(GPageRequest& request, const GPageSegment& segment, int mode);
  // Evaluates the expression that text (just after a "$") begins, of length
  // characters (-1: found here), into output escaped with mode; returns the
  // characters consumed (0: no expression). warn traces values of types
  // that have no text form.
  int EvalSegment(GPageRequest& request, GStr& output, const char* text, int mode, int length, bool warn) const;
  // The text with each "$"-expression replaced by its value in mode (by
  // its prepared split when text is one of the part's own texts that has
  // one, see PreparedDollars).
  GStr Interpolate(GPageRequest& request, const GStr& text, int mode, bool warn) const;
  // The tracer of state's thread when it traces lines, else null.
  static GTracer* LineTracer(const GThreadState* state);
  // The prepared split of text when it is one of the part's own texts (a
  // tag's attribute texts), else null.
  virtual const DollarText* PreparedDollars(const GStr&) const { return nullptr; }
  // Where the part lies: a dot per level, the page name and the line.
  const GStr& GetLocation() const { return location_; }
  // Stores one attribute of a tag (value null when absent); a plain part
  // ignores it.
  virtual void SetAttribute(const char* name, const char* value);

  // The procedure this part runs in (its own or its nearest ancestor's),
  // or null.
  GProcedure* GetProcedure() const;
  // Makes the part the body of procedure: it leaves its parent (which
  // gives up its ownership first) and answers procedure for itself and
  // its descendants.
  void AttachToProcedure(GProcedure* procedure);
  // Offers error to the error-handler procedures that the page registered
  // in the request's "handler" scope, by the error's exact code and then
  // by patterns (S027, S02*, S0*, S*, *); true when a handler ran.
  bool CallHandler(GFatalExc* error, GPageRequest& request);
  // Splits a tag's attribute text, which lies at file offset in the source,
  // and stores each attribute with SetAttribute.
  void ParseAttributes(const GStr& attributes, long offset);

  // Keeps the header's hash, check sum and backup; SealTree seals every part
  // of the subtree, children first.
  void Seal();
  void SealTree();
  // Compares a sealed part with what it kept and reports a difference as
  // memory corruption (W012, the engine marked failed); parent names the
  // tag the part lies in. CheckTree checks every descendant.
  void CheckSanity(const GPagePart* parent) const;
  void CheckTree() const;
  // The self-check on the generation walk: during a run (PartCheckRun) the
  // first time the run reaches the part, since a sealed tree does not change
  // between passes and the run ends with CheckTree over the whole tree;
  // outside a run every time.
  void CheckOnEntry(const GPagePart* parent) const {
    const uint64_t run = PartCheckRun::Current();
    if (run == 0 || checked_run_.load(std::memory_order_relaxed) != run) CheckFirstInRun(parent, run);
  }

  const GStr& GetText() const { return text_; }
  const GStr& GetTagName() const { return tag_name_; }
  int32_t GetBeginLine() const { return begin_line_; }
  int32_t GetEndLine() const { return end_line_; }
  int32_t GetUidOffset() const { return uid_offset_; }
  GPagePart* GetParent() const { return parent_; }
  GPageModel* GetModel() const { return model_; }
  GPageTree* GetTree() const { return tree_; }
  const std::deque<std::unique_ptr<GPagePart>>& GetChildren() const { return children_; }
  // The part's nesting depth: 0 for the top-level part, 1 for a tag in
  // it, one more for each tag around it.
  int GetDepth() const;

 protected:
  // The lean program lays out the parts' texts and offers their errors.
  friend class LeanProgram;

  // The header (the fields the self-check guards) as a fixed byte image,
  // written over image's contents.
  void HeaderImage(std::string& image) const;
  // What every walk does as it enters child, a child of owner: the
  // thread's position at the child's first line, the trace line (when
  // line_tracer, the tracer of a thread that traces lines, is given) and the
  // child's self-check. Inline: the lean walk makes it for each child of
  // each pass.
  static void EnterChild(ScriptPosition& position, GTracer* line_tracer, const GPagePart* owner, GPagePart& child) {
    position.Set(&child, child.begin_line_);
    if (line_tracer) line_tracer->PrintLine(child.location_.c_str());
    child.CheckOnEntry(owner);
  }
  // Generates child with the bookkeeping of the generation walk: entering
  // it (EnterChild) and its ignore_client_disconnect rule around it.
  void GenerateChild(GPageRequest& request, GPagePart& child);
  // The same with the calling thread's page link and state already found
  // (a part's walk finds them once for all its children).
  void GenerateChild(GPageRequest& request, GPagePart& child, GPageThreadLink* thread, const GThreadState* state);
  // Offers the engine exception being handled (call only inside its catch)
  // to the request's error handling once: returns when the request accepted
  // it (the exception is dropped), rethrows otherwise.
  void OfferError(GPageRequest& request, GFatalExc* error);
  // Writes the own text (its errors offered as above) and checks the part
  // (CheckOnEntry).
  void WriteOwnText(GPageRequest& request, GPageThreadLink* thread = nullptr);
  // Whether every "$"-expression of the own text is compiled (or escaped)
  // and the quoting is fixed; whether every child IsLean.
  bool HasLeanText() const;
  bool HasLeanChildren() const;
  // Takes the children out of the part, in order.
  std::deque<std::unique_ptr<GPagePart>> TakeChildren() {
    std::deque<std::unique_ptr<GPagePart>> taken;
    taken.swap(children_);
    return taken;
  }
  // H006: the source ended inside this part.
  [[noreturn]] void ThrowEndOfFile() const;

  GStr text_;
  GPageSegment segments_;
  bool has_segments_ = false;
  GPagePart* parent_;
  GPageModel* model_;
  GProcedure* procedure_ = nullptr;
  GPageTree* tree_;
  GStr tag_name_;
  int32_t begin_line_ = 0;
  int32_t end_line_ = 0;
  int32_t uid_offset_ = -1;
  GStr location_;

 private:
  // CheckOnEntry's check, the first time in run (0: outside a run).
  void CheckFirstInRun(const GPagePart* parent, uint64_t run) const;
  // Handles a finished tag candidate; true when it closed this part.
  bool TakeCandidate(const GStr& candidate, int32_t start_line, long offset);
  void AddTextChild();

  uint16_t header_hash_ = 0;
  uint16_t checksum_ = 0;
  std::unique_ptr<GStr> backup_;
  // The last run that checked the part on entry (outside the header: runs
  // on several threads share the part).
  mutable std::atomic<uint64_t> checked_run_{0};
  // The escape mode that GetDefaultQuoting names, read on the first write
  // of the own text (kQuotingUnread; kQuotingExpanded when the quoting must
  // be expanded on each write). The quoting of a prepared tree does not
  // change.
  static constexpr int kQuotingUnread = -2;
  static constexpr int kQuotingExpanded = -1;
  mutable std::atomic<int> quoting_mode_{kQuotingUnread};
  // LeanProgramFor's program, compiled once (null: the body is not lean).
  std::once_flag lean_once_;
  std::unique_ptr<LeanProgram> lean_program_;
  std::deque<std::unique_ptr<GPagePart>> children_;
};
