// GPageTree: the tree of parts a page source parses into, and the reader the
// parser draws the source from. This holds the reading state, the line
// counter, the uid counts, the root, the page's options, its procedure table
// and the files it imports; a model keeps its parsed default tree and a
// prepared copy of it per language (Clone), which requests run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/page/procclass.h"

class GPageModel;
class GPagePart;
class GPageRequest;
class GRequestLink;

// A prepared tree is shared read-only by every request that runs it; only
// the import map changes afterwards, under its own lock.
class GPageTree : public RefBase_TS {
 public:
  // A tree of model: its page name is the model's name, its file the
  // model's physical file.
  explicit GPageTree(GPageModel* model);
  // A tree without model of the page source named file (its file and its
  // page name), with no source open yet.
  explicit GPageTree(const GStr& file, GPageModel* model = nullptr);
  ~GPageTree() override;
  GPageTree(const GPageTree&) = delete;
  GPageTree& operator=(const GPageTree&) = delete;

  // Starts reading source (not owned; the caller closes it after parsing)
  // from its current position, which is taken as file offset 0 of the page.
  void SetSource(std::FILE* source);
  bool IsOpen() const { return source_ != nullptr; }
  // With strip set, text lines read outside a tag lose their indentation
  // and trailing white space (their line feed stays).
  void SetStripWhitespace(bool strip) { strip_whitespace_ = strip; }

  // Parses the open source into a new root (lines count from 1) and seals
  // the root; a failed parse leaves no root and lets the parse error through.
  void Parse();
  // Parses source (not owned) from its current position: a tree that has a
  // root already is a failed check ("_root==NULL"). The source is forgotten
  // afterwards, also when the parse fails.
  void Load(std::FILE* source);

  // The tree's record in the cache stream: the line count, "/", the count
  // of translatable nodes, "#", the root as a child entry and ".".
  void Write(std::ostream& out) const;
  // Reads that record into this tree, which has no root yet; a record
  // without the "/" and the count has 0 translatable nodes. The tree stays
  // unprepared. A malformed record is C005 and leaves no root.
  void Read(std::istream& in);

  // The variant of model for language (null or empty: "<default>", as for a
  // page without translatable texts): the one the model keeps, else a copy
  // of its default tree, translated when it has translatable texts, then
  // prepared and kept. Null without default tree. A failed preparation
  // keeps nothing, so that the next request tries again.
  static refptr<GPageTree> Clone(GPageModel& model, const char* language);

  // Prepares the root once (location texts and "$"-segments) with a new,
  // empty procedure table, then seals the whole tree; a failure leaves the
  // tree unprepared, so that the next attempt starts again.
  void Prepare();
  bool IsPrepared() const { return prepared_; }
  // Runs the page for request: the root is checked and preprocessed, then
  // generates its output while the request may go on; the whole tree is
  // checked afterwards, also when an engine exception leaves it. A run that
  // is not included switches the request's ETag on when the page asks for
  // ETags.
  void Run(GPageRequest& request, bool included = false);

  // Records that the page imports file under prefix; the same prefix again
  // with another file (compared without regard to case) is W008.
  void RegisterImportFile(const GStr& file, const GStr& prefix);
  // The file imported under prefix, or empty.
  GStr FindImportedFile(const GStr& prefix) const;
  // The procedure table of the file imported under prefix (null when the
  // prefix was never imported), in the language of the thread's request,
  // with this tree's model as the importer; an empty prefix gives the
  // tree's own table. The tree that holds the table goes into tree when
  // given, and for an imported table the imported file's model into model
  // (see GetFileProcClass).
  refptr<GProcClass> FindImportedClass(const GStr& prefix, refptr<GPageTree>* tree = nullptr,
                                       refptr<GPageModel>* model = nullptr);
  // The tree's own procedure table (null before Prepare).
  refptr<GProcClass> GetLocalProcs() const { return local_procs_; }
  // Adds a procedure to the tree's own table (which Prepare made).
  void AddProcedure(GProcedure* procedure);
  // Calls of the tree remember the procedures they resolved, which hold
  // their trees (possibly this one, or one whose calls hold this one).
  // When the model drops the tree, ReleaseCalls makes every call of its
  // parts and procedure bodies forget its resolution, so that no cycle of
  // trees outlives its models.
  void ReleaseCalls();
  // Writes the debug text to out: line and translatable counts, the local
  // procedures with their table, and the imports, each text HTML-escaped
  // (the text goes into sysinfo pages).
  void Dump(GRequestLink* out) const;

  // The page options a zpage tag sets: strict and strict_input are 0 when
  // not given, 1 for true and -1 for false.
  int16_t GetStrict() const { return strict_; }
  void SetStrict(int16_t strict) { strict_ = strict; }
  int16_t GetStrictInput() const { return strict_input_; }
  void SetStrictInput(int16_t strict_input) { strict_input_ = strict_input; }
  bool GetAsyncPostdata() const { return async_postdata_; }
  void SetAsyncPostdata(bool async_postdata) { async_postdata_ = async_postdata; }
  bool GetETags() const { return etags_; }
  void SetETags(bool etags) { etags_ = etags; }
  // The language the tree was translated for (empty: not translated).
  const GStr& GetLanguage() const { return language_; }

  // The next character of the source (0..255), or -1 at its end. inside_tag
  // tells whether the parser is inside a tag candidate.
  int ReadChar(bool inside_tag);
  // The file offset of the next character ReadChar hands out.
  long GetOffset() const { return buffer_offset_ + static_cast<long>(read_position_); }

  // The page's cache name (its path in the application), which every
  // message and location names: a page author knows the page by it, not by
  // its file on disk.
  const GStr& GetPageName() const { return page_name_; }
  GPageModel* GetModel() const { return model_; }
  GPagePart* GetRoot() const { return root_.get(); }
  int32_t GetLineCounter() const { return line_counter_; }
  int32_t GetTranslatableNodes() const { return translatable_nodes_; }
  void CountTranslatableNode() { ++translatable_nodes_; }
  int32_t GetHighestUid() const { return highest_uid_; }
  void RaiseHighestUid(int32_t uid) {
    if (uid > highest_uid_) highest_uid_ = uid;
  }

 private:
  // Reads the next source line (at most 511 bytes, carriage returns made
  // blanks) onto the buffer; false at the end of the source or on a read
  // error (logged), after which the source is forgotten.
  bool AppendLine();
  // Fills the empty buffer from the source (reading rules above).
  void Refill(bool inside_tag);

  GPageModel* model_;
  // The physical file, which only the operator's log line of a failed read
  // names.
  GStr file_;
  GStr page_name_;
  int32_t line_counter_ = 0;
  int32_t translatable_nodes_ = 0;
  int32_t highest_uid_ = 0;
  std::unique_ptr<GPagePart> root_;
  bool strip_whitespace_ = false;
  bool prepared_ = false;
  GStr language_;
  refptr<GProcClass> local_procs_;
  int16_t strict_ = 0;
  int16_t strict_input_ = 0;
  bool async_postdata_ = false;
  bool etags_ = false;
  // Guards imports_: prefix -> imported file.
  mutable std::mutex imports_lock_;
  StringHashMap<GStr> imports_;

  // Reading state.
  std::FILE* source_ = nullptr;
  std::string buffer_;
  size_t read_position_ = 0;
  long source_position_ = 0;  // file offset of the next byte of the source
  long buffer_offset_ = 0;    // file offset of the buffer's first byte
  long pending_offset_ = -1;  // once the byte at this offset is read ...
  int32_t pending_lines_ = 0;  // ... this many dropped lines count
};
