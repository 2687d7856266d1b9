// The families of the general tables: the order in which they are
// registered, and the title and one-line description of each.
#include "common/funcs/functables.h"

namespace {

// The families of the first general table, in its row order.
const FuncFamily kFirstGeneralTable[] = {
    {nullptr, kValueFunctions, "Values and variables",
     "Whether values are defined or set, their types, variables that exist or are deleted, keys, values and "
     "loop counters."},
    {nullptr, kNumberFunctions, "Numbers",
     "Display precision, whole parts and rounding, random integers, minimum and maximum, and mathematics."},
    {nullptr, kStringFunctions, "Texts",
     "Evaluation and expansion, case, white space, splitting and joining, length, parts, searching and "
     "replacing."},
    {nullptr, kListFunctions, "Lists", "Slices, sorting, mapping, filtering and duplicates."},
    {nullptr, kDateFunctions, "Dates and times",
     "Now, time zones, Unix time, the parts of a date, values from parts, output and the picture-driven "
     "readers."},
    {nullptr, kFormatFunctions, "Formatting and number readers",
     "Formatting, the strict readers of numbers, the IPv4 address test, characters, hexadecimal dumps and "
     "digests."},
    {nullptr, kConversionFunctions, "Conversions", "Lists and hashes to and from HTML, query text and scopes."},
    {nullptr, kCharsetFunctions, "Character sets and line ends",
     "Texts between the ANSI and OEM code pages, UTF-8 and UTF-16, and line ends."},
    {nullptr, kRegexpFunctions, "Regular expressions",
     "Regexp values, matching, and the regexp forms of the text built-ins."},
};

// The families of the second general table, in its row order.
const FuncFamily kSecondGeneralTable[] = {
    {nullptr, kCodecFunctions, "Encodings", "Base64, URL text and blobs, and back."},
    {nullptr, kJsonFunctions, "JSON", "Values as JSON text, and JSON text as values."},
    {nullptr, kCsvFunctions, "CSV", "Comma-separated text as rows, and rows as comma-separated text."},
    {nullptr, kNetFunctions, "Host names and addresses",
     "Forward and reverse lookups, internationalised domain names and host access lists."},
    {nullptr, kGuardFunctions, "Guards",
     "Guarded expansion, assertions, credential scrambling and the signing of header lines."},
    {nullptr, kRateFunctions, "Rates", "The engine-wide averaged rates."},
    {nullptr, kCacheFunctions, "Scopes and the cache",
     "Scope listings, dirty and expired objects, dependencies, cacheability and expiry of the output, cached "
     "objects, and XML as lists."},
    {nullptr, kErrorListFunctions, "Error lists",
     "Error categories and codes, formatted messages and rows added to the request's errors."},
    {nullptr, kControlFunctions, "Request, server and trace control",
     "The request's end, connection, times and statistics; the engine's health, load, memory and disk; "
     "sleeping; the trace and the error log."},
    {nullptr, kCallProcFunctions, "Procedure calls", "A page procedure called by a name known only at run time."},
    {nullptr, kClipboardFunctions, "The clipboard", "Text and HTML on the process's clipboard."},
    {nullptr, kHttpFunctions, "The HTTP exchange",
     "The request's headers, variables, query, posted fields and body; the response's status, headers, body, "
     "flushing and compression; content types."},
    {nullptr, kSessionFunctions, "Sessions, cookies and saved URLs",
     "Sessions made, attached, listed and ended; cookies; URLs saved and fetched."},
    {nullptr, kPasswdFunctions, "Passwords", "Password texts in the stored forms, and password checks."},
    {nullptr, kRightsFunctions, "Access rights",
     "Access letters, rights labels, groups and their members, and page paths."},
};

}  // namespace

// The span points into the constant arrays above, which live as long as the program, so a caller
// may keep it. Its length comes from the array itself: a family added to an array is picked up
// here without a count to adjust.
std::span<const FuncFamily> GeneralTableFamilies(int table) {
  if (table == 0) return kFirstGeneralTable;
  // Every value other than 0 ends here, not just 1, so there is no failure for a number out of
  // range: 2 or -1 also gives the second table.
  return kSecondGeneralTable;
}

// Walks the same lists that GeneralTableFamilies hands out, so a family has to stand in one of the
// two arrays to be registered; declaring its rows in the header is not enough. The titles and
// descriptions play no part in the registration.
void RegisterGeneralFunctions(ZenFuncs& registry) {
  // The order of this list and of the rows in each array is the order of registration. The first
  // table has 9 families and the second 15, which makes 24 calls: kValueFunctions comes first,
  // kRegexpFunctions ninth, kCodecFunctions tenth and kRightsFunctions last. Moving a family
  // within its array, or to the other one, changes that sequence.
  for (int table : {0, 1}) {
    // Each family's scope is null in both arrays, which is what registers its built-ins without a
    // scope. The row tables are declared without a bound, so their length is not known here and no
    // count goes along with the rows.
    for (const FuncFamily& family : GeneralTableFamilies(table)) registry.RegisterScope(family.scope, family.rows);
  }
}
