// QueuedFile: one file of a section's queue, from its detection until it
// leaves the queue.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"

struct QueuedFile {
  GStr name;                 // relative to the section directory, "\" between subdirectories
  bool active = true;        // waiting to be sent
  bool remove = false;       // dropped at the end of the current queue run
  int attempts = 0;          // sends made so far
  int64_t next_try = 0;      // seconds since 1970; 0 = none
  GStr content_type;         // empty until the first try
  int64_t mtime = 0;         // the file's modification time, seconds since 1970
  GStr temp_file;            // local copy of an FTP source download
  uint32_t udp_sequence = 0; // sequence number of the last datagram sent for the file
};
