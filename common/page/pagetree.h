// GPageTree: the tree of parts a page source parses into, and the reader the
// parser draws the source from. This holds the reading state, the line
// counter, the uid counts and the root; running a tree comes with the page
// models.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/base/gstr.h"

class GPageModel;
class GPagePart;
class GPageRequest;

class GPageTree {
 public:
  // A tree of the page source named file (the physical file that messages
  // name), with no source open yet.
  explicit GPageTree(const GStr& file, GPageModel* model = nullptr);
  ~GPageTree();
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

  // Prepares the root once (location texts and "$"-segments); a failure
  // leaves the tree unprepared, so that the next attempt starts again.
  void Prepare();
  bool IsPrepared() const { return prepared_; }
  // Runs the page for request: the root is checked and preprocessed, then
  // generates its output while the request may go on; the whole tree is
  // checked afterwards, also when an engine exception leaves it.
  void Run(GPageRequest& request);

  // The next character of the source (0..255), or -1 at its end. inside_tag
  // tells whether the parser is inside a tag candidate.
  int ReadChar(bool inside_tag);
  // The file offset of the next character ReadChar hands out.
  long GetOffset() const { return buffer_offset_ + static_cast<long>(read_position_); }

  const GStr& GetFile() const { return file_; }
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
  GStr file_;
  int32_t line_counter_ = 0;
  int32_t translatable_nodes_ = 0;
  int32_t highest_uid_ = 0;
  std::unique_ptr<GPagePart> root_;
  bool strip_whitespace_ = false;
  bool prepared_ = false;

  // Reading state.
  std::FILE* source_ = nullptr;
  std::string buffer_;
  size_t read_position_ = 0;
  long source_position_ = 0;  // file offset of the next byte of the source
  long buffer_offset_ = 0;    // file offset of the buffer's first byte
  long pending_offset_ = -1;  // once the byte at this offset is read ...
  int32_t pending_lines_ = 0;  // ... this many dropped lines count
};
