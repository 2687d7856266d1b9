// The table of the built-ins' arguments: for each form of a built-in, the
// name, type (where the form holds for one type only), default (where the
// argument may be left out) and one-line meaning of each argument. The
// table is the text of common/host/builtin_arguments.txt, compiled into the
// reference tool; this reads it and matches its forms to the signatures of
// the registry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One argument of a form.
struct BuiltinArgument {
  std::string name;
  std::string type;           // empty: the form takes any type the rows allow here
  std::string default_value;  // empty: none; an optional argument without a default says so in its meaning
  std::string meaning;
  bool optional = false;  // the rows also take the call without it (and without those after it)
  bool variadic = false;  // any number of arguments (the rows' "...")
};

// One form of a built-in: a line of the table and its argument lines.
struct BuiltinForm {
  std::string name;  // as a page calls it (scope::name for a scoped built-in)
  std::vector<BuiltinArgument> arguments;
  size_t line = 0;  // where the form stands in the table

  // Whether a row with this registry signature ("KEY(type,type)" or
  // "KEY(...)") is a call of this form.
  bool Fits(std::string_view signature) const;
  // The form as the reference writes it: name(a, b: list, c = 20, d...).
  std::string Text() const;
};

// The forms of a table, in its order, and what is wrong with its lines.
struct BuiltinArgumentTable {
  std::vector<BuiltinForm> forms;
  std::vector<std::string> errors;  // "line N: what is wrong"
};

// Reads the text of an argument table. A form line is
//   name(arg[: type][ = default], [arg...]) with optional arguments in [ ]
// and a line for each argument after it, indented, "arg: meaning"; lines
// starting with # and blank lines are skipped.
BuiltinArgumentTable ParseBuiltinArguments(std::string_view text);

// The table compiled into this program.
const BuiltinArgumentTable& CompiledBuiltinArguments();
