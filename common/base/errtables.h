// The engine's built-in message tables: one table of rows per category
// letter (D, S, W, C, R, H, Z). A row's index is its code number; each table
// ends with a row whose title is null.
#pragma once

// One message row: type (0-3), level (0 Ok .. 4 Fatal), title and text
// templates in the page language.
struct GErrTableRow {
  int type;
  int level;
  const char* title;
  const char* text;
};

// A letter with its table, in the order the engine registers them.
struct GErrTable {
  char letter;
  const GErrTableRow* rows;
};

// The seven built-in tables in registration order: D, S, W, C, R, H, Z.
extern const GErrTable kBuiltinErrTables[7];

// Registers the seven built-in tables with GErrMsg. Safe to call more than
// once; the service calls it before raising its first coded error and the
// engine object when it is constructed.
void RegisterBuiltinMessageTables();
