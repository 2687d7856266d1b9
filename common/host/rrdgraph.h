// RRDStats: the sysinfo pages below "/rrd/": an index page of the four
// statistics graphs for a chosen period, and each graph as a PNG that the
// rrdtool program draws from the statistics database "stats.rrd" in the log
// directory into a file of the graph's name there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/gstr.h"

class GHttpRequest;

// What a graph's name asks rrdtool for: its command line (one argument per
// entry, each as rrdtool receives it, never split again) and the file it
// writes.
struct RRDGraphPlan {
  GStr start;           // rrdtool's start text, as the name spells it ("-26h")
  int64_t span = 0;     // seconds the graph covers
  std::string output;   // the PNG file in the log directory
  std::vector<std::string> command;
};

// Plans the graph of the image name for the program and log directory at
// the engine time now (seconds). Returns the H015 description of a name or
// setting that draws nothing ("Illegal image!", "RRDtool or Log Dir
// missing!", "Unknown graph!"), else an empty text and the plan. A name must
// look like "<graph>-<count><unit>.png" (count decimal; unit "y", "mon",
// "d", anything else hours, any case) and hold neither "/" nor "\".
GStr PlanRRDGraph(const GStr& name, const std::string& program, const std::string& log_directory, int64_t now,
                  RRDGraphPlan* plan);

class RRDStats {
 public:
  // The page of the sub-path (which begins "/rrd/"): the name after its
  // second "/" ("index.html" when none); an empty name or one beginning
  // "index" gives the index, one beginning with a graph's name the graph;
  // anything else raises H015 "Invalid path!".
  static void Display(GHttpRequest& request, const GStr& sub_path);
  // The index page for the period of "input::s" ("-2h" when absent or not
  // one of the page's periods).
  static void DisplayIndex(GHttpRequest& request);
  // Draws the graph of the name (one at a time in the process) and sends
  // the file while it is still the one drawn. Failures raise H015: the
  // planning's text, rrdtool's error text, or the system's text for a file
  // that cannot be read.
  static void Image(GHttpRequest& request, const GStr& name);
};
