// Service I/O sources: descriptors whose input runs a routine on a chosen
// thread, inside that thread's alertable waits.
//
// A source whose handler runs on the thread that creates it is watched by
// that thread's own waits (ApcQueue::WatchInput); any other is watched by
// one poller thread. Either way, when the descriptor becomes readable the
// source's handler is queued to the chosen thread's completion routine
// queue (platform/apc) and the descriptor is not watched again until the
// handler has run, so the handler reads what is there on the chosen thread
// only. This is how the service's directory watches and UDP sockets reach
// its main loop: their routines never interleave with a pass.
#pragma once

#include <functional>
#include <memory>

#include "platform/apc.h"

namespace platform {

class IoSource {
 public:
  using Handler = std::function<void()>;

  // Watches fd (not owned; it must stay open while the source lives) for
  // input; handler runs on thread. Null with the last error set when the
  // descriptor cannot be watched.
  static std::unique_ptr<IoSource> Watch(int fd, ApcThread thread, Handler handler);

  // Stops watching. A handler already posted but not yet run never runs:
  // destroy the source on the thread its handler runs on.
  ~IoSource();

  IoSource(const IoSource&) = delete;
  IoSource& operator=(const IoSource&) = delete;

  struct State;

 private:
  explicit IoSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace platform
