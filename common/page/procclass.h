// GProcClass: the table of the procedures a page tree defines, made when the
// tree is prepared and shared (counted) by whoever calls into the page.
#pragma once

#include "common/base/refptr.h"

class GPageModel;

// The table of one prepared tree; owner is the model whose tree made it
// (not counted: the tree that holds the table lives inside that model).
class GProcClass : public RefBase_TS {
 public:
  explicit GProcClass(GPageModel* owner);
  ~GProcClass() override;
  GProcClass(const GProcClass&) = delete;
  GProcClass& operator=(const GProcClass&) = delete;

  GPageModel* GetOwner() const { return owner_; }

 private:
  GPageModel* owner_;
};
