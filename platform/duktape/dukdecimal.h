// The value of a decimal number text that the bundled script engine has
// read (its literals, Number(text), parseFloat, JSON), rounded once and
// correctly: the engine's own conversion rounds twice.
#pragma once

// The magnitude of the decimal number text [begin, end): an optional sign,
// digits with an optional point, an optional exponent (an exponent without
// digits is not one), nothing else; not zero. The nearest double, ties to
// the even one. Past a double's range the value is infinite when at_least_one
// says the number is at least 1, else 0.
double fennor_duk_decimal_value(const char* begin, const char* end, bool at_least_one);
