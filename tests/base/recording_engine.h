// An engine object that records the steps of its housekeeping passes, for
// the tests of the pass's schedule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/host/global.h"

// An engine that notes every step its passes run ("sessions" for a quick
// sweep, "sessions thorough" for a thorough one).
class RecordingEngine : public GGlobal {
 public:
  RecordingEngine() : GGlobal(nullptr, "test") {}

  void RunGCStep(GCStep step, bool thorough) override {
    static const std::map<GCStep, std::string> names = {
        {GCStep::kSessions, "sessions"}, {GCStep::kDNS, "dns"},     {GCStep::kRequestLog, "reqlog"},
        {GCStep::kQueryLog, "querylog"}, {GCStep::kRates, "rates"}, {GCStep::kCache, "cache"},
        {GCStep::kDBContexts, "dbcontexts"}};
    std::string name = names.at(step);
    if (step == GCStep::kSessions && thorough) name += " thorough";
    steps.push_back(name);
    GGlobal::RunGCStep(step, thorough);
  }

  std::vector<std::string> steps;
};
