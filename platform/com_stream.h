// The full byte stream interface of the component object model (IStream):
// reading and writing in order, seeking, sizing, copying, committing and
// locking, with the status record Stat fills. Objects that only take bytes
// answer the other members with E_NOTIMPL.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace platform {

inline constexpr Guid IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// What Stat tells about a stream.
struct STATSTG {
  char16_t* pwcsName;
  uint32_t type;
  uint64_t cbSize;
  uint32_t grfMode;
  uint32_t grfLocksSupported;
  Guid clsid;
  uint32_t grfStateBits;
};

// Where Seek counts from.
inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

// A stream of bytes with a position.
class IStream : public ISequentialStream {
 public:
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* target, uint64_t size, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) = 0;
  virtual HRESULT Stat(STATSTG* status, uint32_t flags) = 0;
  virtual HRESULT Clone(IStream** copy) = 0;

 protected:
  ~IStream() = default;
};

}  // namespace platform
