// The cache-stream record of XML nodes: name, line, attributes, body,
// expanded flag and the child records, written and read in a loop over the
// tree rather than one call per level.
#include <istream>
#include <ostream>

#include "common/base/exceptions.h"
#include "common/cache/cstream.h"
#include "common/cache/xmlnode.h"

namespace {

// Reads a marker; C005 with the detail "XMLNode::Read: Expected '<m>' got
// '<byte>'" when another byte (or none) comes.
void ExpectMarker(std::istream& stream, char expected) {
  const int got = ReadMarker(stream);
  if (got == expected) return;
  ThrowDataFileError(GStr::Printf("XMLNode::Read: Expected '%c' got '%s'", expected, MarkerText(got).c_str()));
}

}  // namespace

void XMLNode::WriteFields(std::ostream& stream) const {
  WriteTextField(stream, header_.name.c_str());
  WriteDecimal(stream, header_.line);
  WriteMarker(stream, 'B');
  attributes_.Write(stream);
  WriteMarker(stream, 'A');
  WriteTextField(stream, header_.body.c_str());
  WriteMarker(stream, header_.expanded ? 'T' : 'F');
  WriteDecimal(stream, static_cast<int64_t>(children_.size()));
  WriteMarker(stream, '<');
}

void XMLNode::Write(std::ostream& stream) const {
  // Each open node with the position of its next child to write.
  struct Step {
    const XMLNode* node;
    size_t next;
  };
  WriteFields(stream);
  std::vector<Step> open{{this, 0}};
  while (!open.empty()) {
    Step& step = open.back();
    if (step.next == step.node->children_.size()) {
      WriteMarker(stream, '>');
      open.pop_back();
      continue;
    }
    const XMLNode* child = step.node->children_[step.next++].get();
    child->WriteFields(stream);
    open.push_back({child, 0});
  }
}

int XMLNode::ReadFields(std::istream& stream) {
  ReadTextField(stream, header_.name);
  header_.line = ReadDecimal32(stream);
  ExpectMarker(stream, 'B');
  attributes_.Read(stream);
  ExpectMarker(stream, 'A');
  ReadTextField(stream, header_.body);
  header_.expanded = ReadMarker(stream) == 'T' ? 1 : 0;
  header_.access = ' ';
  header_.path.Empty();
  const int32_t count = ReadDecimal32(stream);
  if (count < 0) ThrowDataFileError(GStr::Printf("XMLNode::Read: Negative subnode-count: %d", count));
  ExpectMarker(stream, '<');
  return count;
}

void XMLNode::Read(std::istream& stream) {
  // Each open node with the number of its children still to read. Children
  // are made as they arrive, so a huge count allocates nothing ahead.
  struct Step {
    XMLNode* node;
    int32_t remaining;
  };
  stream.unsetf(std::ios::skipws);
  std::vector<Step> open{{this, ReadFields(stream)}};
  while (!open.empty()) {
    Step& step = open.back();
    if (step.remaining == 0) {
      ExpectMarker(stream, '>');
      step.node->RehashNode();
      open.pop_back();
      continue;
    }
    --step.remaining;
    XMLNode* parent = step.node;
    if (open.size() > static_cast<size_t>(kMaxDepth)) {
      ThrowDataFileError(GStr::Printf("XMLNode::Read: nesting deeper than %d", kMaxDepth));
    }
    parent->children_.push_back(std::make_unique<XMLNode>(parent, GStr()));
    XMLNode* child = parent->children_.back().get();
    const int32_t count = child->ReadFields(stream);
    open.push_back({child, count});
  }
}
