// BracketScan: the bracket matching of the page language (MatchBracket) over
// a text that arrives in pieces, such as a tag that the page reader extends
// line by line until its closing ">" comes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Finds the character that closes the opening character a text begins with
// (" ' ( < [ {). A backslash escapes the next byte; brackets (not quotes)
// skip nested groups of their own kind (not "<") and quoted strings; inside
// "<" and "{" a "//" comment runs to the end of the line, and the closing
// character still ends the match there. A NUL byte ends the text.
//
// The groups, the comment, a pending backslash and a pending "/" are kept
// between pieces, so each byte is looked at once, and the answer is the same
// however the text is cut into pieces.
class BracketScan {
 public:
  // Scans the next piece of the text (the first piece begins with the
  // opening character). Returns the index of the closing character counted
  // from the opening one; 0 while it has not come (and for good once a NUL
  // byte ended the text); -1 when the first byte opens nothing. Once the
  // answer is not 0, further pieces leave it as it is.
  int Feed(std::string_view piece);
  // Feeds the C text up to and including its terminating NUL, which ends
  // the text (or, as the first byte, opens nothing); bytes after the
  // answer are not read.
  int FeedText(const char* text);

 private:
  // Takes the next byte; true when the answer is settled.
  bool Step(char c);
  // Takes the byte at position_ (past the opening character).
  void Take(char c);

  size_t position_ = 0;          // index of the next byte in the whole text
  char open_ = '\0';             // the innermost group's opening character
  std::vector<char> enclosing_;  // the opening characters of the outer groups
  bool in_comment_ = false;      // inside a "//" comment of the innermost group
  bool escaped_ = false;         // the previous byte was an escaping backslash
  bool slash_ = false;           // the previous byte was a "/" that a second one makes a comment
  bool ended_ = false;           // a NUL byte or the length limit ended the text
  int answer_ = 0;
};
