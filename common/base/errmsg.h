// GErrMsg: a coded error message. A category letter and a three-digit number
// ("%c%03d") select a row of that letter's message table, which gives the
// type, level, title and text templates; named parameters fill the templates
// when the title or text is first read. The templates are markup, and a
// parameter's text is escaped once as it goes in, so that the title and text
// are HTML that shows what the parameters hold.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

struct GErrTableRow;

// Application texts that replace the built-in title and text of a code.
// The engine object holds one when the application defines its own texts.
class GErrTextOverride {
 public:
  virtual ~GErrTextOverride() = default;
  // Fills title and text for the code in the running request's language and
  // returns true when the application has its own texts for it.
  virtual bool Find(char letter, int number, GStr& title, GStr& text) = 0;
};

class GErrMsg : public RefBase_TS {
 public:
  // Level names, indexed by level.
  static const char* LevelName(int level);

  // Looks the code up at once. A null location takes the calling thread's
  // current script position.
  GErrMsg(char letter, int number, const char* field = nullptr, const char* location = nullptr);
  ~GErrMsg() override;

  // Parameters; without overwrite an existing parameter is kept. Every store
  // makes the next read of title or text expand the templates again.
  void SetParam(const char* name, const GStr& value, bool overwrite = true);
  void SetParamInt(const char* name, long value, bool overwrite = true);
  void SetParamItem(const char* name, ZenItem* value, bool overwrite = true);
  // The parameter's value, or null.
  refptr<ZenItem> GetParam(const char* name) const;

  void AddDetail(const GStr& text);

  GStr GetCode() const;
  char GetLetter() const { return _letter; }
  int GetNumber() const { return _number; }
  int GetType() const { return _type; }
  int GetLevel() const { return _level; }
  bool IsFound() const { return _found != 0; }
  const GStr& GetField() const { return _field; }

  const GStr& GetTitle();
  const GStr& GetText();
  const GStr& GetTitleTemplate() const { return _title_template; }
  const GStr& GetTextTemplate() const { return _text_template; }
  const GStr& GetDetails() const { return _details; }
  // "<level> <code>: <title>\n<text>".
  GStr FullText();
  // The error as a script value: a list of code, type, level, field, error,
  // info, debug, location and attrs.
  refptr<ZenItem> AsItem();

  // The message tables. A table ends with a row whose title is null.
  static void RegisterTable(char letter, const GErrTableRow* rows);
  // Rows of the letter's table, -1 when none is registered.
  static int TableSize(char letter);

 private:
  void Lookup();
  void Format();

  unsigned char _formatted = 0;
  unsigned char _found = 0;
  char _letter;
  int _number;
  int _type = -1;
  int _level = -1;
  GStr _field;
  GStr _title_template;
  GStr _title;
  GStr _text_template;
  GStr _text;
  GStr _details;
  refptr<ZenItem> _params;  // a list of the named parameters
};
