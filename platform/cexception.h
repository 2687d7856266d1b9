// CException: the exception of the platform's class library, thrown by
// pointer. It carries an error message and is released with Delete by the
// handler that catches it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace platform {

class CException {
 public:
  explicit CException(std::string message = std::string()) : message_(std::move(message)) {}
  virtual ~CException() = default;
  CException(const CException&) = delete;
  CException& operator=(const CException&) = delete;

  // Copies the message into buffer (at most size bytes with the
  // terminator); false, and an empty buffer, when there is none.
  bool GetErrorMessage(char* buffer, size_t size) const {
    if (!buffer || size == 0) return false;
    const size_t length = message_.size() < size - 1 ? message_.size() : size - 1;
    message_.copy(buffer, length);
    buffer[length] = '\0';
    return !message_.empty();
  }
  // Releases the exception.
  void Delete() { delete this; }

 private:
  std::string message_;
};

}  // namespace platform
