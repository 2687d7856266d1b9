// Test helper: holds the process-wide image lock on another thread from
// construction until the object goes.
#pragma once

#include <future>
#include <thread>

#include "common/base/image.h"

namespace testing_support {

class ImageLockHolder {
 public:
  ImageLockHolder() {
    std::promise<void> taken;
    std::future<void> ready = taken.get_future();
    thread_ = std::thread([this, &taken] {
      GImageLock lock("holder", 1);
      taken.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~ImageLockHolder() {
    release_.set_value();
    thread_.join();
  }
  ImageLockHolder(const ImageLockHolder&) = delete;
  ImageLockHolder& operator=(const ImageLockHolder&) = delete;

 private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace testing_support
