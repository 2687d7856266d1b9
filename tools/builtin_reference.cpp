// The reference of the built-ins from the engine's family tables and
// registry, and the marked region of the document that holds it.
#include "tools/builtin_reference.h"

#include <utility>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/host/global.h"
#include "common/host/librarytables.h"
#include "common/page/zenfuncs.h"
#include "tools/builtin_arguments.h"

namespace {

// Whether row is one of the rows of the table that starts at rows.
bool IsRowOf(const FuncTableRow* rows, const FuncTableRow& row) {
  for (const FuncTableRow* each = rows; each->name; ++each) {
    if (each == &row) return true;
  }
  return false;
}

// The name as a page calls it: scope::name for a scoped family.
std::string CalledName(const FuncFamily& family, const char* name) {
  std::string called;
  if (family.scope) called.append(family.scope).append("::");
  return called.append(name);
}

// Under a name's line, each form of the argument table that one of the
// signatures is a call of: the form, then a line for each argument with its
// meaning.
void AppendForms(const std::vector<std::string>& signatures, std::string& out) {
  for (const BuiltinForm& form : CompiledBuiltinArguments().forms) {
    bool fits = false;
    for (const std::string& signature : signatures) fits = fits || form.Fits(signature);
    if (!fits) continue;
    out.append("  - `").append(form.Text()).append("`\n");
    for (const BuiltinArgument& argument : form.arguments) {
      out.append("    - `").append(argument.name).append("`: ").append(argument.meaning).append("\n");
    }
  }
}

// The family's section: its title (and scope), its description, and a line
// for each of its names in the order of their first rows, with the
// signatures the registry gives for the family's rows of that name and,
// beneath it, the forms of the argument table those signatures call.
void AppendFamily(const ZenFuncs& registry, const FuncFamily& family, std::string& out) {
  out += "### ";
  out += family.title;
  if (family.scope) out.append(" (`").append(family.scope).append("::`)");
  out += "\n\n";
  out += family.description;
  out += "\n\n";
  std::vector<std::string> names;
  for (const FuncTableRow* row = family.rows; row->name; ++row) {
    const std::string called = CalledName(family, row->name);
    bool seen = false;
    for (const std::string& name : names) seen = seen || name == called;
    if (seen) continue;
    names.push_back(called);
    out.append("- `").append(called).append("`:");
    const char* separator = " ";
    std::vector<std::string> signatures;
    for (const refptr<FuncDef>& def : registry.GetOverloads(GStr(called.c_str()))) {
      if (!IsRowOf(family.rows, def->GetRow())) continue;
      signatures.emplace_back(def->GetSignature().view());
      out.append(separator).append("`").append(signatures.back()).append("`");
      separator = ", ";
    }
    out += "\n";
    AppendForms(signatures, out);
  }
  out += "\n";
}

}  // namespace

std::string BuiltinReference(const ZenFuncs& registry) {
  std::string out =
      "\nEach family below is a table of the engine, in the order the engine registers them. A name's "
      "signatures are its rows as the registry holds them (the name upper-cased, then the type of each "
      "argument: `any` takes every type, `...` any number of arguments). Beneath them stand the forms a page "
      "writes, with each argument's name and meaning: `name: type` where a form takes one type only, "
      "`name = value` an argument that may be left out and what it then is, `name?` one that may be left out, "
      "`name...` any number of them.\n\n";
  for (const FuncFamily& family : EngineFunctionFamilies()) AppendFamily(registry, family, out);
  return out;
}

std::string EngineBuiltinReference() {
  const refptr<GGlobal> engine = new GGlobal(nullptr, "zmlref");
  return BuiltinReference(*engine->ZenFuncPtr());
}

namespace {

// Where the region of a document starts (after its opening line) and ends
// (before its closing line); none when the lines are missing or misplaced.
std::optional<std::pair<size_t, size_t>> RegionBounds(std::string_view document) {
  const size_t begin = document.find(kReferenceBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t after = document.find('\n', begin);
  if (after == std::string_view::npos) return std::nullopt;
  const size_t end = document.find(kReferenceEnd, after);
  if (end == std::string_view::npos) return std::nullopt;
  return std::make_pair(after + 1, end);
}

}  // namespace

std::optional<std::string_view> GeneratedRegion(std::string_view document) {
  const auto bounds = RegionBounds(document);
  if (!bounds) return std::nullopt;
  return document.substr(bounds->first, bounds->second - bounds->first);
}

std::optional<std::string> WithGeneratedRegion(std::string_view document, std::string_view reference) {
  const auto bounds = RegionBounds(document);
  if (!bounds) return std::nullopt;
  std::string replaced(document.substr(0, bounds->first));
  replaced += reference;
  replaced += document.substr(bounds->second);
  return replaced;
}
