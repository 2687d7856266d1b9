// Reads the table of the built-ins' arguments and matches its forms to the
// registry's signatures.
#include "tools/builtin_arguments.h"

#include "platform/charclass.h"

namespace platform {
// The size stands apart from the bytes, so the text is read by its length and needs no terminator.
extern const unsigned char kBuiltinArguments[];
extern const size_t kBuiltinArgumentsSize;
}  // namespace platform

namespace {

// The text in single quotes followed by what is said of it, for the
// messages of the reader.
std::string Quoted(std::string_view text, std::string_view said) {
  std::string quoted;
  quoted.reserve(text.size() + said.size() + 2);
  quoted += '\'';
  quoted.append(text);
  quoted += '\'';
  quoted.append(said);
  return quoted;
}

// Whether c may stand in a name of a built-in or an argument.
bool IsNameChar(char c) { return charclass::IsAlnum(c) || c == '_' || c == ':'; }

bool IsName(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The pieces of text between the commas that stand outside quotes.
std::vector<std::string_view> SplitArguments(std::string_view text) {
  // The pieces are views into text and live no longer than it does. A comma inside quotes does not
  // split: a = ",", b gives the two pieces a = "," and b.
  std::vector<std::string_view> pieces;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      pieces.push_back(charclass::TrimBlanks(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest after the last comma is added even when it is empty. So "a," gives a second, empty
  // piece, which ReadArgument refuses, and an empty text gives one piece, not none.
  pieces.push_back(charclass::TrimBlanks(text.substr(start)));
  return pieces;
}

// One argument of a form line ("name", "name: type", "name = default",
// "name?", "name..."); the error when it is none of those.
std::string ReadArgument(std::string_view text, BuiltinArgument& argument) {
  // The default is cut off first, because it may itself hold ": " or end in "?". From "sep: string
  // = ': '" the default is "': '", and "sep: string" is left for the steps below.
  const size_t equals = text.find(" = ");
  if (equals != std::string_view::npos) {
    argument.default_value = std::string(charclass::TrimBlanks(text.substr(equals + 3)));
    argument.optional = true;
    if (argument.default_value.empty()) return "a default after '=' is missing";
    text = charclass::TrimBlanks(text.substr(0, equals));
  }
  // The marks stand after the type, so they go before the type is read; "rest: int..." would
  // otherwise have the type "int...".
  if (text.ends_with("...")) {
    argument.variadic = true;
    text.remove_suffix(3);
  } else if (text.ends_with("?")) {
    argument.optional = true;
    text.remove_suffix(1);
  }
  const size_t colon = text.find(": ");
  if (colon != std::string_view::npos) {
    argument.type = std::string(charclass::TrimBlanks(text.substr(colon + 2)));
    text = charclass::TrimBlanks(text.substr(0, colon));
    if (!IsName(argument.type)) return "the type '" + argument.type + "' is not a name";
  }
  argument.name = std::string(text);
  // IsName lets colons through for scoped names, so they are refused here separately.
  if (!IsName(argument.name) || argument.name.find(':') != std::string::npos) {
    return Quoted(argument.name, " is not an argument name");
  }
  return {};
}

// The form of a form line; the error when it has none.
std::string ReadForm(std::string_view line, BuiltinForm& form) {
  const size_t open = line.find('(');
  if (open == std::string_view::npos || !line.ends_with(")")) return "a form is name(arguments)";
  form.name = std::string(line.substr(0, open));
  if (!IsName(form.name)) return Quoted(form.name, " is not the name of a built-in");
  const std::string_view inside = charclass::TrimBlanks(line.substr(open + 1, line.size() - open - 2));
  // SplitArguments would give one empty piece for "now()", and that would be refused as an
  // argument.
  if (inside.empty()) return {};
  bool optional_seen = false;
  for (std::string_view piece : SplitArguments(inside)) {
    BuiltinArgument argument;
    const std::string error = ReadArgument(piece, argument);
    if (!error.empty()) return error;
    // Fits relies on this order: once one argument may be left out, so may those after it.
    if (optional_seen && !argument.optional) return Quoted(argument.name, " is required after an optional argument");
    // Fits looks for a variadic argument only at the front of the form, which is enough because it
    // has no neighbours.
    if (argument.variadic && inside.find(',') != std::string_view::npos) {
      return Quoted(argument.name + "...", " stands alone in its form");
    }
    // ReadMeaning finds an argument by its name, so a second one of the same name could not get a
    // meaning.
    for (const BuiltinArgument& before : form.arguments) {
      if (before.name == argument.name) return Quoted(argument.name, " is named twice");
    }
    optional_seen = optional_seen || argument.optional;
    form.arguments.push_back(std::move(argument));
  }
  return {};
}

// Gives the meaning of a line "arg: meaning" to its argument of form.
std::string ReadMeaning(std::string_view line, BuiltinForm& form) {
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return "an argument line is 'name: meaning'";
  const std::string_view name = line.substr(0, colon);
  const std::string_view meaning = charclass::TrimBlanks(line.substr(colon + 2));
  for (BuiltinArgument& argument : form.arguments) {
    if (argument.name != name) continue;
    // An empty meaning marks an argument that has not been described yet; the closing check of
    // ParseBuiltinArguments reads it the same way.
    if (!argument.meaning.empty()) return Quoted(name, " has two meanings");
    if (meaning.empty()) return Quoted(name, " has no meaning");
    argument.meaning = std::string(meaning);
    return {};
  }
  return Quoted(name, " is no argument of ") + form.name;
}

}  // namespace

// The name matches in any letter case, the types only exactly. For the form f(a, b: list, c = 20),
// "F(int,list)" fits: a takes any type, b matches and c may be left out. "F(int)" does not fit,
// since b is required.
bool BuiltinForm::Fits(std::string_view signature) const {
  const size_t open = signature.find('(');
  if (open == std::string_view::npos || !signature.ends_with(")")) return false;
  if (!charclass::EqualsNoCase(signature.substr(0, open), name)) return false;
  const std::string_view inside = signature.substr(open + 1, signature.size() - open - 2);
  const bool variadic = !arguments.empty() && arguments.front().variadic;
  if (inside == "...") return variadic;
  if (variadic) return false;
  std::vector<std::string_view> types;
  // An empty list must give no types; splitting it would give one empty type.
  if (!inside.empty()) types = SplitArguments(inside);
  if (types.size() > arguments.size()) return false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // The first argument without a type in the signature decides for the rest, as ReadForm allows
    // no required argument after an optional one.
    if (i >= types.size()) return arguments[i].optional;
    if (!arguments[i].type.empty() && arguments[i].type != types[i]) return false;
  }
  return true;
}

// Writes the notation that ReadArgument reads. A default already shows that the argument may be
// left out, so "?" is written only without one.
std::string BuiltinForm::Text() const {
  std::string text = name + "(";
  for (size_t i = 0; i < arguments.size(); ++i) {
    const BuiltinArgument& argument = arguments[i];
    if (i > 0) text += ", ";
    text += argument.name;
    if (!argument.type.empty()) text += ": " + argument.type;
    if (argument.variadic) text += "...";
    if (!argument.default_value.empty()) {
      text += " = " + argument.default_value;
    } else if (argument.optional) {
      text += "?";
    }
  }
  return text + ")";
}

// A bad line adds an error and reading goes on, so one pass collects the problems of the whole
// table. A form stays in the table even when its line is wrong, with the arguments accepted before
// the error.
BuiltinArgumentTable ParseBuiltinArguments(std::string_view text) {
  BuiltinArgumentTable table;
  size_t number = 0;
  BuiltinForm* form = nullptr;
  // Meanings follow their form line, so a form can be checked only when the next one starts or the
  // text ends. The error names the line of the form.
  auto finish = [&table](const BuiltinForm* done) {
    if (!done) return;
    for (const BuiltinArgument& argument : done->arguments) {
      if (argument.meaning.empty()) {
        table.errors.push_back("line " + std::to_string(done->line) + ": '" + argument.name + "' of " + done->name +
                               " has no meaning line");
      }
    }
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Skipped lines count too, so the numbers in the errors match the lines of the text.
    ++number;
    if (charclass::TrimBlanks(line).empty() || line.starts_with("#")) continue;
    std::string error;
    // A leading blank alone tells an argument line from a form line. front() needs a line that is
    // not empty, which the check above ensures.
    if (charclass::IsBlank(line.front())) {
      if (!form) {
        error = "an argument line stands before any form";
      } else {
        error = ReadMeaning(charclass::TrimBlanks(line), *form);
      }
    } else {
      // The previous form is checked before emplace_back, which may move the forms and leave the
      // old pointer dangling; form is then set anew.
      finish(form);
      table.forms.emplace_back();
      form = &table.forms.back();
      form->line = number;
      error = ReadForm(charclass::TrimBlanks(line), *form);
    }
    if (!error.empty()) table.errors.push_back("line " + std::to_string(number) + ": " + error);
  }
  finish(form);
  return table;
}

// The text is parsed once, at the first call, and later calls share the result. Errors in the
// table are not raised here but stay in its errors for the caller to look at.
const BuiltinArgumentTable& CompiledBuiltinArguments() {
  static const BuiltinArgumentTable table = ParseBuiltinArguments(
      std::string_view(reinterpret_cast<const char*>(platform::kBuiltinArguments), platform::kBuiltinArgumentsSize));
  return table;
}
