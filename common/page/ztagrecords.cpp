// The records of tags in the cache stream: the attribute texts of every tag
// class after the part's record, and the own fields of zprocarg, the call
// tag and zul; reading a zpage gives its tree the page's switches again.
#include <istream>
#include <ostream>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/cstream.h"
#include "common/cache/varnodelist.h"
#include "common/page/pagetree.h"
#include "common/page/zpage.h"
#include "common/page/zproc.h"
#include "common/page/zprocdef.h"
#include "common/page/ztags.h"
#include "common/page/zuitags.h"

// This is the lower-cased name from CreateByName, so a call tag gives its full "@" name and not
// "zproccall".
GStr ZTag::GetRecordClass() const { return tag_name_; }

void ZTag::Write(std::ostream& out) const {
  GPagePart::Write(out);
  // The texts go out in row order without their names. The order of a class's rows is therefore
  // part of the record format, and Read must follow it.
  for (const GStr& text : texts_) WriteTextField(out, text.view());
}

void ZTag::Read(std::istream& in) {
  GPagePart::Read(in);
  const int version = GetRecordVersion(in);
  for (size_t row = 0; row < rows_.size(); ++row) {
    // A row newer than the stream is not in it, and reading it would shift everything after it.
    // Its text stays as it was: in a record of version 25 the strict row of zprocdef, which has
    // minimum version 26, keeps its default.
    if (rows_[row].min_version <= version) ReadTextField(in, texts_[row]);
  }
}

void ZPage::Read(std::istream& in) {
  ZTag::Read(in);
  const auto switch_value = [this](size_t row) -> int16_t {
    const GStr& text = GetAttributeText(row);
    return text == "true" ? 1 : text == "false" ? -1 : 0;
  };
  // Zero means that the page did not set the switch, so the tree's present value is left alone.
  if (const int16_t strict = switch_value(kStrict)) tree_->SetStrict(strict);
  if (const int16_t strict_input = switch_value(kStrictInput)) tree_->SetStrictInput(strict_input);
  if (GetAttributeText(kAsyncPostdata) == "true") tree_->SetAsyncPostdata(true);
  if (GetAttributeText(kETags) == "true") tree_->SetETags(true);
}

void ZProcArg::Write(std::ostream& out) const {
  ZTag::Write(out);
  WriteMarker(out, has_value_ ? 'T' : 'F');
}

void ZProcArg::Read(std::istream& in) {
  ZTag::Read(in);
  const int flag = ReadMarker(in);
  if (flag != 'T' && flag != 'F') {
    ThrowDataFileError(GStr::Printf("ZProcArg::Read: Expected 'T' or 'F' got '%s'", MarkerText(flag).c_str()));
  }
  has_value_ = flag == 'T';
}

void ZProcCall::Write(std::ostream& out) const {
  ZTag::Write(out);
  WriteTextField(out, source_file_.view());
  WriteTextField(out, prefix_.view());
  WriteTextField(out, proc_name_.view());
  GVarNodeList arguments;
  for (const Argument& argument : arguments_) arguments.Append(argument.node);
  arguments.Write(out);
}

void ZProcCall::Read(std::istream& in) {
  ZTag::Read(in);
  ReadTextField(in, source_file_);
  ReadTextField(in, prefix_);
  ReadTextField(in, proc_name_);
  GVarNodeList arguments;
  arguments.Read(in);
  // The record replaces earlier arguments instead of adding to them.
  arguments_.clear();
  for (const refptr<GVarNode>& node : arguments) arguments_.push_back({node, true});
}

void Zul::Write(std::ostream& out) const {
  ZTag::Write(out);
  if (nodes_) {
    ZenItem::Serialize(out, *nodes_);
  } else {
    // Read expects an item in every case, so missing nodes are written as an empty one. After
    // reading, nodes_ is therefore an empty item and not null.
    ZenItem::Serialize(out, ZenItem());
  }
}

void Zul::Read(std::istream& in) {
  ZTag::Read(in);
  refptr<ZenItem> nodes = new ZenItem();
  ZenItem::Deserialize(in, *nodes);
  nodes_ = nodes;
}
