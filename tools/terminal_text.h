// The engine's error texts are HTML, made for an error page; the developer
// commands print them to a terminal as plain text.
#pragma once

#include <string>
#include <string_view>

// The text of an HTML error text: line breaks ("<br>") as new lines, the
// marked failing text between ">>" and "<<", other tags dropped and the
// character references ("&#34;", "&lt;", ...) as the characters they name.
std::string TerminalText(std::string_view html);
