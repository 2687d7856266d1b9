// VarPath: reads a variable name given to the scope operations as the
// variable's own name (the head, before the first ".") and the path of
// components after it. Components are separated by "."; a backslash makes
// the next character part of the component ("\." is a dot inside a key,
// "\\" a backslash). The whole name is lower-cased first.
#pragma once

#include "common/base/gstr.h"

class VarPath {
 public:
  // One component of the path: its text with the escapes removed, and for a
  // text beginning with "#" (as written, not escaped) the list position of
  // the decimal number after it.
  struct Component {
    GStr text;
    bool is_position = false;
    int position = 0;
  };

  explicit VarPath(const GStr& name);

  const GStr& Head() const { return head_; }
  // Whether a path follows the head ("x." has one empty component).
  bool HasPath() const { return has_path_; }
  // Whether every component has been read.
  bool AtEnd() const { return at_end_; }
  // The unread rest of the path as written.
  GStr Rest() const { return name_.Mid(position_); }
  // Reads the next component; call only while not AtEnd.
  Component Next();

 private:
  GStr name_;
  GStr head_;
  size_t position_ = 0;
  bool has_path_ = false;
  bool at_end_ = true;
};
