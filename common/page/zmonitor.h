// zmonitor: generates its body while holding a named, engine-wide mutex,
// or the shared or exclusive side of a named reader/writer lock.
#pragma once

#include "common/page/ztags.h"

// The locks are GCMutex objects ("mutex::" and the name), shared by every
// request of the engine. The mutex is recursive: a zmonitor of the same
// name inside the body (also through an included page) goes on.
class ZMonitor : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"name", "", 0},     {"timeout", "10", 0}, {"location", "", 13},
                                           {"maxqueue", "", 13}, {"mode", "mutex", 34}};
  static constexpr auto kMonitorTexts = WithTagTexts(kOwnTexts);
  enum { kName = std::size(kTexts), kTimeout, kLocation, kMaxQueue, kMode };

  // The name starts as the default name of the page, line and a random
  // number; a record read later replaces it.
  explicit ZMonitor(GPagePart* parent);
  ZMonitor(const ZMonitor& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Takes the lock within the timeout (seconds; negative counts as 0) and
  // generates the body holding it, recorded as its owner. Z003 when
  // maxqueue requests already wait for a held lock, Z001 when the wait
  // times out; a body that throws releases the lock.
  void GenerateOutput(GPageRequest& request) override;
};
