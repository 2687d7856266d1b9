// GDataBuffer: the engine's growable byte buffer, a chain of separately
// allocated blocks that grows at its end and shrinks at its front without
// ever moving stored bytes. GZipBuffer: a GDataBuffer whose Append
// compresses, producing one gzip member from raw deflate. OutputRedirect:
// a scoped guard that sends a request's output into a buffer.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "common/base/refptr.h"

class GRequestLink;

// A growable byte buffer shared through counted pointers. Bytes are read in
// chain order; blocks before the last may have unused space at their ends
// (after Reserve). Not thread-safe: one owner writes and reads at a time.
class GDataBuffer : public RefBase_TS {
 public:
  // Largest block, and so the largest single reservation.
  static constexpr int MAX_BLOCKSIZE = 1048576;

  // One block of the chain. Its storage never moves once allocated.
  class Block {
   public:
    // The readable bytes of the block and their number.
    const unsigned char* Bytes() const { return data_ + start_; }
    int Length() const { return used_ - start_; }
    // Bytes of storage (0 while none is allocated).
    int Capacity() const { return capacity_; }
    const Block* Next() const { return next_; }

   private:
    friend class GDataBuffer;
    friend class GZipBuffer;
    int capacity_ = 0;
    int used_ = 0;   // bytes filled from the start of the storage
    int start_ = 0;  // bytes at the front already consumed
    unsigned char* data_ = nullptr;
    Block* next_ = nullptr;
  };

  // block_size_hint below 1 gives 4096, else it is rounded up to a multiple
  // of 1024; at most MAX_BLOCKSIZE. An initial_capacity above 0 allocates
  // the first block at once, rounded up to block_size, at most MAX_BLOCKSIZE.
  explicit GDataBuffer(int initial_capacity = 0, int block_size_hint = 0);
  ~GDataBuffer() override;
  GDataBuffer(const GDataBuffer&) = delete;
  GDataBuffer& operator=(const GDataBuffer&) = delete;

  // Appends length bytes and returns the new total; with no data or a
  // length below 1 nothing happens and 0 is returned. mode is ignored here
  // (it is GZipBuffer's flush mode).
  virtual int Append(const void* data, int length, int mode = 0);

  // Writable space of at least size bytes at the end of the last block;
  // size becomes the free space actually there. A request above
  // MAX_BLOCKSIZE is a failed internal check. The space stays put until
  // Commit; nothing else may be appended in between.
  void* Reserve(int& size);

  // Marks size bytes of the last block's free space as used. The total is
  // not changed: such bytes are read block by block (WriteTo, FirstBlock).
  void Commit(int size);

  // Removes count bytes from the front; consuming more than the contents
  // leaves an empty buffer. Emptied blocks are freed, except the last one,
  // whose storage is kept. Bytes are never moved.
  void Consume(int count);

  // Copies up to length bytes from byte offset of the contents; returns the
  // number copied (0 when offset is at or past the end, or negative).
  int ReadAt(int offset, void* destination, int length) const;

  // Passes each non-empty block's bytes, in chain order, to request->Write.
  void WriteTo(GRequestLink* request) const;

  // Bytes appended and not yet consumed (Commit does not count).
  int GetTotal() const { return total_; }
  int GetBlockSize() const { return block_size_; }
  // The first block of the chain; there is always one.
  const Block* FirstBlock() const { return head_; }

 protected:
  // The last block of the chain.
  Block* LastBlock() const { return tail_; }
  // Gives block storage of capacity bytes (capped at MAX_BLOCKSIZE).
  static void Allocate(Block* block, long capacity);
  // Chains a new block without storage after the last one and returns it.
  Block* Chain();
  // Adds produced bytes to the block and the total.
  void AddUsed(Block* block, int bytes);

 private:
  Block* head_;
  Block* tail_;  // kept so that appends do not walk the whole chain
  int block_size_;
  int total_ = 0;
};

// A GDataBuffer holding one gzip member (RFC 1952): a 10-byte header, raw
// deflate of everything appended, and the CRC-32 and size trailer.
class GZipBuffer : public GDataBuffer {
 public:
  // level is the deflate level; size_hint the expected input length, which
  // sizes the first block (a multiple of 4096 above size_hint/4 + 13).
  GZipBuffer(int level, int size_hint);
  ~GZipBuffer() override;

  // Compresses length bytes; mode is the zlib flush value: Z_NO_FLUSH (0),
  // Z_SYNC_FLUSH (2, all so far becomes decodable) or Z_FINISH (4, ends the
  // member). Without data the call only flushes. The first call starts the
  // stream and writes the header; after that, data with a length below 1
  // changes nothing, nor does a finish after the finish. Anything
  // else after the finish, or after a zlib failure, is a failed internal
  // check. zlib failures raise W022 and end the stream. Returns 0.
  int Append(const void* data, int length, int mode = 0) override;

 private:
  enum State { kFresh = 0, kRunning = 1, kFinished = 2, kFailed = 3 };

  void Start();
  [[noreturn]] void Fail(const char* function, int code);

  z_stream stream_{};
  int level_;
  uint32_t crc_ = 0;
  int state_ = kFresh;
};

// Sends a request's output into a buffer until Restore or the end of the
// scope. The request must outlive the guard.
class OutputRedirect {
 public:
  OutputRedirect(GRequestLink* request, GDataBuffer* target);
  ~OutputRedirect();
  OutputRedirect(const OutputRedirect&) = delete;
  OutputRedirect& operator=(const OutputRedirect&) = delete;

  // Puts the previous output target back; later calls do nothing.
  void Restore();

 private:
  GRequestLink* request_;
  refptr<GDataBuffer> previous_;
};
