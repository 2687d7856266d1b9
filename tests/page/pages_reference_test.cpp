// The page author's reference, docs/pages.md, against the engine itself:
// every tag class and every attribute each one takes is documented with its
// synonyms and default, and nothing documented is refused by its tag; every
// request:: variable is documented with whether it can be set, and nothing
// documented is unknown; every scope a served page can name is documented,
// and each one documented is there when a page names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/gstr.h"
#include "common/page/pagetree.h"
#include "common/page/reqscope.h"
#include "common/page/ztags.h"
#include "tests/base/engine_fixture.h"
#include "tests/request/served_app.h"
#include "tests/temp_dir.h"

namespace {

// One attribute line of the reference: its names (the first, then
// synonyms, lower-cased) and the default it states.
struct DocumentedAttribute {
  std::vector<std::string> names;
  std::optional<std::string> default_value;
};

// One line of a list of names (scopes, request variables): the name and
// the text in parentheses after it ("" without).
struct DocumentedName {
  std::string name;
  std::string remark;
};

// The reference read apart by its headings: "### <tag>" under "## Tags"
// (with "### Attributes every tag has"), and the lines of "## Scopes" and
// "## request:: variables". A documented line begins with "- `".
struct PagesReference {
  std::map<std::string, std::vector<DocumentedAttribute>> tags;
  std::vector<DocumentedAttribute> common;
  std::vector<DocumentedName> scopes;
  std::vector<DocumentedName> request_variables;
};

// A name lower-cased as the engine compares tag and attribute names.
std::string Lower(const std::string& text) {
  GStr lower(text.c_str());
  lower.MakeLower();
  return lower.c_str();
}

// The backticked names at the start of rest ("`a`, `b`"), consumed.
std::vector<std::string> TakeNames(std::string& rest) {
  std::vector<std::string> names;
  while (rest.starts_with("`")) {
    const size_t end = rest.find('`', 1);
    if (end == std::string::npos) break;
    names.push_back(rest.substr(1, end - 1));
    rest.erase(0, end + 1);
    if (!rest.starts_with(", `")) break;
    rest.erase(0, 2);
  }
  return names;
}

PagesReference ReadReference(const std::string& text) {
  PagesReference reference;
  std::istringstream lines(text);
  std::string section;
  std::vector<DocumentedAttribute>* attributes = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) {
      section = line.substr(3);
      attributes = nullptr;
      continue;
    }
    if (section == "Tags" && line.starts_with("### ")) {
      const std::string heading = line.substr(4);
      if (heading == "Attributes every tag has") {
        attributes = &reference.common;
      } else if (heading.starts_with("<") && heading.ends_with(">")) {
        attributes = &reference.tags[Lower(heading.substr(1, heading.size() - 2))];
      } else {
        ADD_FAILURE() << "a heading that names no tag: " << line;
        attributes = nullptr;
      }
      continue;
    }
    if (!line.starts_with("- `")) continue;
    std::string rest = line.substr(2);
    const std::vector<std::string> names = TakeNames(rest);
    if (names.empty()) {
      ADD_FAILURE() << "a line whose names do not close: " << line;
      continue;
    }
    std::string remark;
    if (rest.starts_with(" (")) {
      const size_t close = rest.find(')');
      remark = rest.substr(2, close == std::string::npos ? std::string::npos : close - 2);
    }
    if (section == "Tags" && attributes) {
      DocumentedAttribute attribute;
      for (const std::string& name : names) attribute.names.push_back(Lower(name));
      static const std::string kDefault = "default `";
      if (remark.starts_with(kDefault) && remark.ends_with("`")) {
        attribute.default_value = remark.substr(kDefault.size(), remark.size() - kDefault.size() - 1);
      } else if (!remark.empty()) {
        ADD_FAILURE() << "an attribute's parentheses state no default: " << line;
      }
      attributes->push_back(attribute);
    } else if (section == "Scopes") {
      reference.scopes.push_back({names[0], remark});
    } else if (section == "request:: variables") {
      reference.request_variables.push_back({names[0], remark});
    }
  }
  return reference;
}

const PagesReference& Reference() {
  static const PagesReference reference =
      ReadReference(testing_support::ReadFile(std::string(FENNOR_SOURCE_DIR) + "/docs/pages.md"));
  return reference;
}

// The names of a row of a tag class, lower-cased.
std::vector<std::string> TagRowNames(const ZTagText& row) {
  std::vector<std::string> names;
  std::istringstream words(row.names);
  for (std::string word; words >> word;) names.push_back(Lower(word));
  return names;
}

// The text of a documented line for a failure message.
std::string Spelled(const DocumentedAttribute& attribute) {
  std::string text;
  for (const std::string& name : attribute.names) text += (text.empty() ? "" : ", ") + name;
  if (attribute.default_value) text += " (default " + *attribute.default_value + ")";
  return text;
}

// Whether the documented line states the row: the same names and, when the
// row has a default, that default (a row without one states none).
bool States(const DocumentedAttribute& attribute, const ZTagText& row) {
  std::vector<std::string> documented = attribute.names;
  std::vector<std::string> names = TagRowNames(row);
  std::sort(documented.begin(), documented.end());
  std::sort(names.begin(), names.end());
  const std::string row_default = row.default_value;
  const bool default_matches =
      row_default.empty() ? !attribute.default_value : attribute.default_value == row_default;
  return documented == names && default_matches;
}

// Whether a row is one of the rows every tag has, with its default.
bool IsCommonRow(const ZTagText& row) {
  return std::any_of(std::begin(ZTag::kTexts), std::end(ZTag::kTexts), [&](const ZTagText& common) {
    return std::string(common.names) == row.names && std::string(common.default_value) == row.default_value;
  });
}

class PagesReferenceTagTest : public EngineTest {
 protected:
  PagesReferenceTagTest() : tree_(new GPageTree(GStr("/pages/reference.zml"))), root_(tree_.get()) {
    top_ = new GPagePart(&root_);
  }
  ~PagesReferenceTagTest() override { delete top_; }

  // A new tag of the class.
  std::unique_ptr<ZTag> Make(const std::string& tag) {
    std::unique_ptr<ZTag> made(ZTag::CreateByName(top_, tag.c_str()));
    EXPECT_NE(made, nullptr) << tag;
    return made;
  }

  // Whether the tag class takes name as the attribute of its row: a new tag
  // given name (with a value other than the row's default) holds the value
  // in that row. A tag that refuses the name (H008), ignores it or reads it
  // otherwise (a language, a call's argument) does not take it.
  bool Takes(const std::string& tag, size_t row, const std::string& name) {
    const std::unique_ptr<ZTag> made = Make(tag);
    if (!made) return false;
    const std::string value = std::string(made->GetRows()[row].default_value) == "true" ? "false" : "true";
    try {
      made->SetAttribute(name.c_str(), value.c_str());
    } catch (GFatalExc* error) {
      GExcHolder hold(error);
      error->Handled();
      return false;
    }
    return made->GetAttributeText(row) == value.c_str();
  }

  refptr<GPageTree> tree_;
  GPagePart root_;
  GPagePart* top_ = nullptr;
};

// The tag classes without heading and the headings that name no class,
// each as a line, in the calling process.
std::string UndocumentedTags() {
  std::string problems;
  for (const char* name : ZTag::ClassNames()) {
    if (!Reference().tags.contains(name)) problems += std::string("<") + name + "> is not documented\n";
  }
  for (const auto& [name, attributes] : Reference().tags) {
    if (!ZTag::IsClassName(name.c_str())) problems += "<" + name + "> is documented but is no tag\n";
  }
  return problems;
}

// Exits with 0 when every tag class has its heading and each heading names
// a class, else with 1 after the problems.
void ExitUnlessEveryTagIsDocumented() {
  const std::string problems = ZTag::ClassNames().empty() ? std::string("no tag classes\n") : UndocumentedTags();
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

// Every class of the tag table has its heading, and each heading names a
// class the factory makes. The table lives for the process, and tests of
// this binary add classes of their own to it: the check runs in a fresh
// process of the binary, whose table holds the engine's classes alone
// (the fixture's engine has added those it registers when it starts).
TEST_F(PagesReferenceTagTest, EveryTagIsDocumented) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitUnlessEveryTagIsDocumented(), ::testing::ExitedWithCode(0), "");
}

// The attributes every tag has are documented once, each accepted by a
// plain tag; each tag's other attributes (its rows that differ from those)
// are documented under it with their synonyms and defaults; and each
// attribute documented under a tag is a row the tag takes by every name
// given.
TEST_F(PagesReferenceTagTest, EachTagsAttributesAreDocumentedAndAccepted) {
  for (size_t row = 0; row < std::size(ZTag::kTexts); ++row) {
    const ZTagText& common = ZTag::kTexts[row];
    const auto documented = std::find_if(Reference().common.begin(), Reference().common.end(),
                                         [&](const DocumentedAttribute& a) { return States(a, common); });
    EXPECT_NE(documented, Reference().common.end()) << common.names << " is not documented for every tag";
    for (const std::string& name : TagRowNames(common)) EXPECT_TRUE(Takes("ztag", row, name)) << name;
  }
  EXPECT_EQ(Reference().common.size(), std::size(ZTag::kTexts));

  for (const char* tag : ZTag::ClassNames()) {
    SCOPED_TRACE(std::string("<") + tag + ">");
    const auto found = Reference().tags.find(tag);
    if (found == Reference().tags.end()) continue;
    const std::vector<DocumentedAttribute>& documented = found->second;
    const std::unique_ptr<ZTag> made = Make(tag);
    if (!made) continue;
    const std::span<const ZTagText> rows = made->GetRows();
    std::set<size_t> stated;
    for (size_t row = 0; row < rows.size(); ++row) {
      const std::vector<std::string> names = TagRowNames(rows[row]);
      if (names.empty() || IsCommonRow(rows[row])) continue;
      bool taken = false;
      for (const std::string& name : names) taken = Takes(tag, row, name) || taken;
      if (!taken) continue;
      const auto line = std::find_if(documented.begin(), documented.end(),
                                     [&](const DocumentedAttribute& a) { return States(a, rows[row]); });
      EXPECT_NE(line, documented.end()) << rows[row].names << " (default '" << rows[row].default_value
                                        << "') is not documented as it is";
      if (line != documented.end()) stated.insert(static_cast<size_t>(line - documented.begin()));
    }
    for (size_t i = 0; i < documented.size(); ++i) {
      const DocumentedAttribute& attribute = documented[i];
      EXPECT_TRUE(stated.contains(i)) << Spelled(attribute) << " is documented but is no attribute row of the tag";
      for (const std::string& name : attribute.names) {
        bool taken = false;
        for (size_t row = 0; row < rows.size() && !taken; ++row) {
          const std::vector<std::string> names = TagRowNames(rows[row]);
          taken = std::find(names.begin(), names.end(), name) != names.end() && Takes(tag, row, name);
        }
        EXPECT_TRUE(taken) << name << " is documented but the tag does not take it";
      }
    }
  }
}

// The reference's request:: variables are the names the scope reads and
// writes: each read one documented with its type (or as undefined when it
// may be), each writable one marked so, and no other name.
TEST(PagesReferenceTest, EveryRequestVariableIsDocumented) {
  const std::vector<const char*> readable = GReqScope::ReadableNames();
  const std::vector<const char*> writable = GReqScope::WritableNames();
  ASSERT_FALSE(readable.empty());
  std::map<std::string, std::string> documented;
  for (const DocumentedName& variable : Reference().request_variables) {
    EXPECT_TRUE(documented.emplace(variable.name, variable.remark).second) << variable.name << " twice";
  }
  const auto holds = [](const std::vector<const char*>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  };
  for (const char* name : readable) EXPECT_TRUE(documented.contains(name)) << "request::" << name << " is not documented";
  for (const char* name : writable) EXPECT_TRUE(documented.contains(name)) << "request::" << name << " is not documented";
  for (const auto& [name, remark] : documented) {
    SCOPED_TRACE("request::" + name + " (" + remark + ")");
    EXPECT_TRUE(holds(readable, name) || holds(writable, name)) << "documented but no request:: variable";
    EXPECT_EQ(remark.find("writable") != std::string::npos, holds(writable, name));
    EXPECT_EQ(remark.find("writable only") != std::string::npos, !holds(readable, name));
  }
}

// A page through the engine's real entry on an application of its own.
class PagesReferenceServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    ASSERT_TRUE(app_.Start(&failure)) << failure;
  }
  // The body the page text answers with.
  std::string Serve(const std::string& page) {
    const std::string path = "/public/page" + std::to_string(++pages_) + ".zml";
    app_.Write(path, page);
    const testing_support::ServerAnswer answer = app_.Get(path);
    EXPECT_EQ(answer.status, "200 OK") << page << "\n" << answer.body;
    return answer.body;
  }

  testing_support::ServedApp app_;
  int pages_ = 0;
};

// Each read request:: variable of a served page has the type the reference
// gives it, or is undefined where the reference says it may be.
TEST_F(PagesReferenceServedTest, RequestVariablesHaveTheirDocumentedTypes) {
  const std::map<std::string, std::string> kTypeWords = {
      {"number", "number"}, {"text", "string"}, {"binary", "binary"}, {"datetime", "datetime"}};
  for (const char* name : GReqScope::ReadableNames()) {
    const auto line = std::find_if(Reference().request_variables.begin(), Reference().request_variables.end(),
                                   [&](const DocumentedName& v) { return v.name == name; });
    if (line == Reference().request_variables.end()) continue;  // reported by the test above
    const std::string documented = line->remark.substr(0, line->remark.find(','));
    SCOPED_TRACE(std::string("request::") + name + " (" + documented + ")");
    ASSERT_TRUE(kTypeWords.contains(documented)) << "no type";
    const std::string type = Serve(std::string("${typeof(request::") + name + ")}");
    if (type != "undef") {
      EXPECT_EQ(type, kTypeWords.at(documented));
    }
  }
}

// The scopes a page can name by a fixed name, from where the engine makes
// them, each with a page that names it and shows whether it is there.
struct ScopeCase {
  const char* name;
  std::string page;
};

std::vector<ScopeCase> ScopeCases() {
  const auto on_every_page = [](const char* name) {
    return ScopeCase{name, std::string("${scope_exists('") + name + "')}"};
  };
  return {
      on_every_page("global"),  on_every_page("application"), on_every_page("session"),
      on_every_page("request"), on_every_page("input"),       on_every_page("param"),
      on_every_page("handler"), on_every_page("var"),
      // While a handler's procedure runs.
      {"errmsg",
       "<zprocdef name=\"h\"><zprocarg name=\"code\"/><zprocarg name=\"errmsg\"/><zprocarg name=\"arg\"/>"
       "<zprocbody>${scope_exists('errmsg')}</zprocbody></zprocdef><zhandler errcode=\"S004\" proc=\"h\"/>"
       "<ztag>${1 + 'x'}</ztag>"},
  };
}

// The scopes the reference lists are those a page can name, and each is
// there on a served page where the reference says (a name that is no scope
// is not).
TEST_F(PagesReferenceServedTest, EveryScopeIsDocumentedAndThere) {
  std::set<std::string> documented;
  for (const DocumentedName& scope : Reference().scopes) documented.insert(scope.name);
  std::set<std::string> known;
  for (const ScopeCase& c : ScopeCases()) {
    known.insert(c.name);
    EXPECT_TRUE(documented.contains(c.name)) << "the scope " << c.name << " is not documented";
    EXPECT_EQ(Serve(c.page), "true") << "the scope " << c.name << " is not there:\n" << c.page;
  }
  for (const std::string& name : documented) EXPECT_TRUE(known.contains(name)) << name << " is documented but no scope";
  EXPECT_EQ(Serve("${scope_exists('nosuchscope')}"), "false");
}

}  // namespace
