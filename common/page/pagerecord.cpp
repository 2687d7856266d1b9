// Page records in the cache stream: a page model's record (its base record
// and its default tree), the tree's record, and the nested records of parts
// with their child entries, which the tag factory turns back into tags.
#include <istream>
#include <ostream>

#include "common/base/exceptions.h"
#include "common/cache/cstream.h"
#include "common/page/pagepart.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/ztags.h"

namespace {

// The first data file version that knows zcache; older ones wrote its
// records under the name of zpage.
constexpr int kZCacheVersion = 27;

// A plain part's class name in child entries.
constexpr const char kPlainPartClass[] = "GPagePart";

// C005 for a marker other than expected; detail is a format that takes
// the marker read.
void ExpectMarker(std::istream& in, char expected, const char* detail) {
  const int marker = ReadMarker(in);
  if (marker != static_cast<unsigned char>(expected)) {
    ThrowDataFileError(GStr::Printf(detail, MarkerText(marker).c_str()));
  }
}

}  // namespace

GStr GPagePart::GetRecordClass() const { return GStr(kPlainPartClass); }

void GPagePart::Write(std::ostream& out) const {
  WriteDecimal(out, begin_line_);
  WriteMarker(out, '/');
  WriteDecimal(out, end_line_);
  WriteMarker(out, ':');
  WriteTextField(out, text_.view());
  WriteMarker(out, has_segments_ ? 'T' : 'F');
  WriteDecimal(out, static_cast<int64_t>(children_.size()));
  WriteMarker(out, '<');
  for (const auto& child : children_) WriteChild(out, *child);
  WriteMarker(out, '>');
}

void GPagePart::WriteChild(std::ostream& out, const GPagePart& part) {
  const GStr name = part.GetRecordClass();
  out.write(name.c_str(), static_cast<std::streamsize>(name.GetLength()));
  WriteMarker(out, ':');
  part.Write(out);
}

void GPagePart::Read(std::istream& in) {
  begin_line_ = ReadDecimal32(in);
  ExpectMarker(in, '/', "GPagePart::Read: Expected '/' got '%s'");
  end_line_ = ReadDecimal32(in);
  ExpectMarker(in, ':', "GPagePart::Read: Expected ':' got '%s'");
  ReadTextField(in, text_);
  const int flag = ReadMarker(in);
  if (flag != 'T' && flag != 'F') {
    ThrowDataFileError(GStr::Printf("GPagePart::Read: Expected 'T' or 'F' got '%s'", MarkerText(flag).c_str()));
  }
  has_segments_ = flag == 'T';
  const int32_t count = ReadDecimal32(in);
  if (!in.fail() && count < 0) ThrowDataFileError(GStr::Printf("GPagePart::Read: Negative subpart-count: %d", count));
  ExpectMarker(in, '<', "GPagePart::Read: Expected '<' got '%s'");
  // A parsed page nests its parts at most one level below its deepest tag
  // (a text or an empty tag inside it); a deeper record is damaged.
  if (count > 0 && parent_ && GetDepth() >= kMaxTagNesting + 1) {
    ThrowDataFileError(GStr::Printf("GPagePart::Read: Parts nested deeper than %d levels", kMaxTagNesting + 1));
  }
  // Children are read one by one, never reserved by the count: a count
  // larger than the record holds ends in a child that cannot be read.
  for (int32_t i = 0; i < count; ++i) children_.push_back(CreateFromStream(in, this, tree_));
  ExpectMarker(in, '>', "GPagePart::Read: Expected '>' got '%s'");
}

std::unique_ptr<GPagePart> GPagePart::CreateFromStream(std::istream& in, GPagePart* parent, GPageTree* tree) {
  GStr name;
  if (!ReadTag(in, name)) {
    ThrowDataFileError(GStr::Printf("GPagePart::CreateFromStream: Expected ':' after class name '%.128s'",
                                    name.c_str()));
  }
  if (GetRecordVersion(in) < kZCacheVersion && name.EqualsNoCase("zcache")) name = "zpage";
  std::unique_ptr<GPagePart> part;
  if (!parent) {
    // The root holds the page's top-level parts; no tag class can be it.
    if (ZTag::IsClassName(name.c_str())) {
      ThrowDataFileError(GStr::Printf("GPagePart::CreateFromStream: A tag cannot be the root: '%.128s'", name.c_str()));
    }
    part = std::make_unique<GPagePart>(tree);
  } else {
    part.reset(ZTag::CreateByName(parent, name.c_str()));
    if (!part) part = std::make_unique<GPagePart>(parent);
  }
  part->Read(in);
  return part;
}

void GPageTree::Write(std::ostream& out) const {
  WriteDecimal(out, line_counter_);
  WriteMarker(out, '/');
  WriteDecimal(out, translatable_nodes_);
  WriteMarker(out, '#');
  if (root_) {
    GPagePart::WriteChild(out, *root_);
  } else {
    GPagePart::WriteChild(out, GPagePart(const_cast<GPageTree*>(this)));
  }
  WriteMarker(out, '.');
}

void GPageTree::Read(std::istream& in) {
  line_counter_ = ReadDecimal32(in);
  int marker = ReadMarker(in);
  translatable_nodes_ = 0;
  if (marker == '/') {
    translatable_nodes_ = ReadDecimal32(in);
    marker = ReadMarker(in);
  }
  if (marker != '#') {
    ThrowDataFileError(GStr::Printf("GPageTree::Read: expected '#' got '%s'", MarkerText(marker).c_str()));
  }
  std::unique_ptr<GPagePart> root = GPagePart::CreateFromStream(in, nullptr, this);
  ExpectMarker(in, '.', "GPageTree::Read: expected '.' got '%s'");
  root_ = std::move(root);
}

void GPageModel::Write(std::ostream& out) {
  GCacheObj::Write(out);
  const refptr<GPageTree> tree = GetDefaultTree();
  if (tree) {
    tree->Write(out);
  } else {
    GPageTree(this).Write(out);
  }
}

void GPageModel::Read(std::istream& in) {
  GCacheObj::Read(in);
  const refptr<GPageTree> tree = new GPageTree(this);
  tree->Read(in);
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  default_tree_ = tree;
  DropVariants();
}

refptr<GCacheObj> GPageModel::CreateFromStream(std::istream& in) {
  refptr<GPageModel> model = new GPageModel(nullptr, nullptr);
  model->Read(in);
  return model.get();
}
