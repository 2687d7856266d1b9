// The XML model tests: a live engine with a temporary source directory,
// the stored exception of a cached object and a model's tree as comparable
// texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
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

  // The node tree of a model's current tree: "no tree", "no root" or the
  // root's NodeText.
  static std::string TreeText(const XMLModel& model) {
    const refptr<XMLTree> tree = model.GetTree();
    if (!tree) return "no tree";
    return tree->GetRoot() ? NodeText(*tree->GetRoot()) : "no root";
  }
};
