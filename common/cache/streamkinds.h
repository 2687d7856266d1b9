// The kinds of record of application data files that layers above the
// cache add: each registers the tag of its records and the factory that
// reads one into a new object, which enters the cache. The kinds of the
// cache itself are the reader's own table (appdata.cpp), which is searched
// first.
#pragma once

#include <iosfwd>

#include "common/base/refptr.h"

class GCacheObj;

// Reads a record (after its tag) into a new object.
using StreamFactory = refptr<GCacheObj> (*)(std::istream& in);

// Makes factory the reader of tag (compared without regard to case); a
// second registration of a tag replaces the first. tag must last as long
// as the program (a literal).
void RegisterStreamKind(const char* tag, StreamFactory factory);
