// The XML model tests: a live engine with a temporary source directory,
// the stored exception of a cached object and a model's tree as comparable
// texts.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/c_translation.h"
#include "common/cache/xmlmodel.h"
#include "tests/cache/source_fixture.h"
#include "tests/cache/xml_fixture.h"

// A kind that answers to the class name of the UI node definitions, which
// hold a copy per identity.
class ZulNodeObj : public CountingObj {
 public:
  using CountingObj::CountingObj;
  const char* ClassName() const override { return "GCZulNode"; }
  bool IsPerIdentity() const override { return true; }
  static GCacheObj* Make(const char* name, const char* extra) { return new ZulNodeObj(name, extra); }
};

class XmlModelTest : public SourceDirTest {
 protected:
  // The stored exception of obj: its code and the named parameters, or
  // "none".
  static std::string StoredError(const GCacheObj& obj, std::initializer_list<const char*> params) {
    try {
      obj.ThrowStoredException();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      std::string text = e->GetMessage()->GetCode().c_str();
      for (const char* param : params) {
        const refptr<ZenItem> value = e->GetMessage()->GetParam(param);
        text += std::string(" ") + param + "=" + (value ? value->GetCStr().c_str() : "-");
      }
      return text;
    }
    return "none";
  }

  // A translation object read from its record, with one German node of
  // "/m.xml" for each uid and its attribute name and text pairs.
  using TextsOfUid = std::pair<std::string, std::vector<std::string>>;
  static refptr<GCTranslation> GermanTexts(const std::vector<TextsOfUid>& nodes) {
    std::string record = std::string("translation\0" "7:T\0\0", 17) + std::to_string(nodes.size()) + "{";
    for (const auto& [uid, texts] : nodes) {
      record += "/m.xml/" + uid + ".de" + '\0' + "/m.xml" + '\0' + uid + '\0' + "de" + '\0';
      record += std::to_string(texts.size() / 2) + "{";
      for (const std::string& text : texts) record += text + '\0';
      record += "}";
    }
    std::istringstream in(record + "}");
    in >> std::noskipws;
    return static_cast<GCTranslation*>(GCTranslation::CreateFromStream(in).get());
  }

  // The node tree of a model's current tree: "no tree", "no root" or the
  // root's NodeText.
  static std::string TreeText(const XMLModel& model) {
    const refptr<XMLTree> tree = model.GetTree();
    if (!tree) return "no tree";
    return tree->GetRoot() ? NodeText(*tree->GetRoot()) : "no root";
  }
};
