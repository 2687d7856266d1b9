// Helpers for the XML node tests: a tree whose file and name the test sets,
// a live engine, parsing into a fresh document node, and texts that describe
// a node tree or a raised parse error so that table rows compare as strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "platform/files.h"
#include "tests/base/engine_fixture.h"

// A tree without owner with a source name and a model name of the test's choice.
class TestTree : public XMLTree {
 public:
  explicit TestTree(const GStr& file = "test.xml", const GStr& name = GStr())
      : XMLTree(nullptr), file_(file), name_(name) {}
  GStr GetSourceName() const override { return file_; }
  GStr GetName() const override { return name_; }

 private:
  GStr file_;
  GStr name_;
};

// One node and its subtree as text: name, attributes in order and body, then
// the children in brackets, e.g. a{x=1,y=2}"body"[b,c]. Appends to text.
inline void AppendNodeText(const XMLNode& node, std::string& text) {
  text.append(node.GetName().view());
  if (node.GetAttrs().Count() > 0) {
    text += '{';
    for (int i = 0; i < node.GetAttrs().Count(); ++i) {
      const GVarNode* entry = node.GetAttrs().At(i);
      if (i) text += ',';
      text.append(entry->GetName().view()).append("=").append(entry->GetItem()->GetCStr().view());
    }
    text += '}';
  }
  if (!node.GetBody().IsEmpty()) text.append("\"").append(node.GetBody().view()).append("\"");
  if (node.ChildCount() > 0) {
    text += '[';
    for (int i = 0; i < node.ChildCount(); ++i) {
      if (i) text += ',';
      AppendNodeText(*node.GetChild(i), text);
    }
    text += ']';
  }
}

inline std::string NodeText(const XMLNode& node) {
  std::string text;
  AppendNodeText(node, text);
  return text;
}

// A list value as text: items as name=value in braces, unnamed ones as their
// value alone, other values as their text.
inline std::string ListText(const ZenItem& value) {
  if (!value.GetList()) return value.GetCStr().c_str();
  std::string text = "{";
  for (int i = 0; i < value.GetData()->ListCount(); ++i) {
    const refptr<ZenItem> item = value.GetListItem(i);
    if (i) text += ",";
    if (item->HasName()) text += std::string(item->GetName().view()) + "=";
    text += ListText(*item);
  }
  return text + "}";
}

// The code of a caught engine error and its parameters in a fixed order,
// e.g. "H004 begin=1 file=test.xml line=1 tag=</b> tagname=b type=a".
inline std::string ErrorText(GErrMsg& message) {
  static const char* const kParams[] = {"arg",  "begin",       "char",         "ent",    "errmsg",
                                        "file", "line",        "parent",       "parent_begin",
                                        "parent_type", "tag",  "tagname",      "type"};
  std::string text = message.GetCode().c_str();
  for (const char* name : kParams) {
    if (const refptr<ZenItem> value = message.GetParam(name)) {
      text += std::string(" ") + name + "=" + std::string(value->GetCStr().view());
    }
  }
  return text;
}

// An engine for the tests, and parsing into fresh trees.
class XmlTest : public EngineTest {
 protected:
  // Parses text into a new document node of tree_; returns the node tree as
  // NodeText of the document node, or the raised error as ErrorText.
  std::string Parse(const std::string& text) {
    return Outcome([&](XMLNode& root) { root.LoadText(text.c_str()); });
  }
  // The same through a file holding the bytes.
  std::string ParseFile(const std::string& bytes) {
    const std::string path = dir_ / "input.xml";
    testing_support::WriteFile(path, bytes);
    unsigned error = 0;
    platform::UniqueFile file = platform::OpenFile(path, "rb", &error);
    EXPECT_TRUE(file) << error;
    return Outcome([&](XMLNode& root) { root.Load(file.get()); });
  }
  std::string Outcome(const std::function<void(XMLNode&)>& load) {
    tree_ = new TestTree;
    tree_->SetRoot(std::make_unique<XMLNode>(tree_.get()));
    try {
      load(*tree_->GetRoot());
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      tree_->SetRoot(nullptr);
      return ErrorText(*e->GetMessage());
    }
    return NodeText(*tree_->GetRoot());
  }
  XMLNode& Root() { return *tree_->GetRoot(); }

  testing_support::TempDir dir_{"fennor_xml_"};
  refptr<TestTree> tree_;
};
