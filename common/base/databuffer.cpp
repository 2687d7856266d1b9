// Chained byte buffers, gzip output built from raw deflate, and the output
// redirection guard.
#include "common/base/databuffer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/base/byteorder.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/enginelink.h"

namespace {

constexpr const char kDatabufferSource[] = "databuffer";

// value rounded up to a multiple of unit (unit > 0), computed without overflow.
long RoundUp(long value, long unit) { return (value + unit - 1) / unit * unit; }

// The smallest multiple of 4096 strictly above value, capped at the largest
// block.
long ZipBlockAbove(long value) { return std::min<long>((value / 4096 + 1) * 4096, GDataBuffer::MAX_BLOCKSIZE); }

}  // namespace

// ---- GDataBuffer ----

GDataBuffer::GDataBuffer(int initial_capacity, int block_size_hint) : head_(new Block), tail_(head_) {
  const long size = block_size_hint < 1 ? 4096 : RoundUp(block_size_hint, 1024);
  block_size_ = static_cast<int>(std::min<long>(size, MAX_BLOCKSIZE));
  if (initial_capacity > 0) Allocate(head_, RoundUp(initial_capacity, block_size_));
}

GDataBuffer::~GDataBuffer() {
  while (head_) {
    Block* next = head_->next_;
    delete[] head_->data_;
    delete head_;
    head_ = next;
  }
}

void GDataBuffer::Allocate(Block* block, long capacity) {
  block->capacity_ = static_cast<int>(std::min<long>(capacity, MAX_BLOCKSIZE));
  block->data_ = new unsigned char[static_cast<size_t>(block->capacity_)];
}

GDataBuffer::Block* GDataBuffer::Chain() {
  tail_->next_ = new Block;
  tail_ = tail_->next_;
  return tail_;
}

void GDataBuffer::AddUsed(Block* block, int bytes) {
  block->used_ += bytes;
  total_ += bytes;
}

int GDataBuffer::Append(const void* data, int length, int) {
  if (!data || length < 1) return 0;
  const auto* input = static_cast<const unsigned char*>(data);
  Block* block = LastBlock();
  for (;;) {
    if (!block->data_) Allocate(block, RoundUp(length, block_size_));
    const int room = block->capacity_ - block->used_;
    const int piece = std::min(room, length);
    std::memcpy(block->data_ + block->used_, input, static_cast<size_t>(piece));
    AddUsed(block, piece);
    input += piece;
    length -= piece;
    if (length == 0) return total_;
    block = Chain();
  }
}

void* GDataBuffer::Reserve(int& size) {
  const int wanted = std::max(size, 0);
  Block* block = LastBlock();
  for (;;) {
    if (!block->data_) {
      // A request of nothing still gets one block of storage.
      const long bytes = RoundUp(std::max(wanted, 1), block_size_);
      if (bytes > MAX_BLOCKSIZE) ThrowAssertFailure("node->bufsize <= MAX_BLOCKSIZE", kDatabufferSource, __LINE__);
      Allocate(block, bytes);
    }
    if (block->capacity_ - block->used_ >= wanted) break;
    block = Chain();
  }
  size = block->capacity_ - block->used_;
  return block->data_ + block->used_;
}

void GDataBuffer::Commit(int size) {
  Block* block = LastBlock();
  if (!block->data_) ThrowAssertFailure("node->data!=NULL", kDatabufferSource, __LINE__);
  if (size < 0 || block->capacity_ - block->used_ < size) ThrowAssertFailure("space >= size", kDatabufferSource, __LINE__);
  block->used_ += size;
}

// Consumed bytes are skipped by advancing the block's start rather than
// moving the rest of the block forward, so eating a large block in small
// steps costs nothing per step.
void GDataBuffer::Consume(int count) {
  while (count >= 1) {
    Block* block = head_;
    const int length = block->Length();
    if (count < length) {
      block->start_ += count;
      total_ = std::max(total_ - count, 0);
      return;
    }
    // Bytes that came through Commit are not in the total: never go below 0.
    total_ = std::max(total_ - length, 0);
    if (!block->next_) {
      block->used_ = block->start_ = 0;
      return;
    }
    head_ = block->next_;
    delete[] block->data_;
    delete block;
    count -= length;
  }
}

int GDataBuffer::ReadAt(int offset, void* destination, int length) const {
  if (offset < 0 || length < 1) return 0;
  const Block* block = head_;
  while (block && offset >= block->Length()) {
    offset -= block->Length();
    block = block->next_;
  }
  auto* out = static_cast<unsigned char*>(destination);
  int copied = 0;
  for (; block && copied < length; block = block->next_, offset = 0) {
    const int piece = std::min(length - copied, block->Length() - offset);
    std::memcpy(out + copied, block->Bytes() + offset, static_cast<size_t>(piece));
    copied += piece;
  }
  return copied;
}

void GDataBuffer::WriteTo(GRequestLink* request) const {
  for (const Block* block = head_; block; block = block->next_) {
    if (block->Length() > 0) request->Write(reinterpret_cast<const char*>(block->Bytes()), block->Length());
  }
}

// ---- GZipBuffer ----

GZipBuffer::GZipBuffer(int level, int size_hint)
    : GDataBuffer(static_cast<int>(ZipBlockAbove(size_hint < 1 ? 0 : size_hint / 4 + 13)), 4096), level_(level) {}

GZipBuffer::~GZipBuffer() {
  if (state_ == kRunning) deflateEnd(&stream_);
}

// Raises W022 for the zlib call and its result code. A running stream is
// ended first: the buffer cannot be used further.
void GZipBuffer::Fail(const char* function, int code) {
  refptr<GErrMsg> message = new GErrMsg('W', 22);
  message->SetParam("zlibfunc", function);
  message->SetParamInt("errcode", code);
  message->SetParam("error", stream_.msg ? stream_.msg : "(no message available)");
  if (state_ == kRunning) deflateEnd(&stream_);
  state_ = kFailed;
  throw new GFuncExc(message.get());
}

// Starts raw deflate (no zlib wrapper) and writes the gzip header: magic,
// method 8, no flags, the time, no extra flags, operating system 11.
void GZipBuffer::Start() {
  const int code = deflateInit2(&stream_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) Fail("deflateInit2", code);
  unsigned char header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0b};
  StoreLE32(header + 4, static_cast<uint32_t>(std::time(nullptr)));
  GDataBuffer::Append(header, sizeof header);
  state_ = kRunning;
}

int GZipBuffer::Append(const void* data, int length, int mode) {
  if (state_ == kFresh) Start();
  if ((data && length < 1) || (mode == Z_FINISH && state_ == kFinished)) return 0;
  if (state_ != kRunning) ThrowAssertFailure("_state==1", kDatabufferSource, __LINE__);
  if (data) crc_ = static_cast<uint32_t>(crc32(crc_, static_cast<const Bytef*>(data), static_cast<uInt>(length)));

  stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream_.avail_in = data ? static_cast<uInt>(length) : 0;
  int result;
  bool filled;
  do {
    Block* block = LastBlock();
    if (block->Capacity() > 0 && block->used_ == block->Capacity()) block = Chain();
    if (!block->data_) Allocate(block, ZipBlockAbove(stream_.avail_in / 4));
    const int room = block->Capacity() - block->used_;
    stream_.next_out = block->data_ + block->used_;
    stream_.avail_out = static_cast<uInt>(room);
    result = deflate(&stream_, mode);
    // No progress is possible after a flush with nothing new, or in
    // no-flush mode once all input is taken (the output block was filled
    // exactly, or the call brought no data): the call is complete.
    if (result == Z_BUF_ERROR && (mode == Z_SYNC_FLUSH || (mode != Z_FINISH && stream_.avail_in == 0))) {
      result = Z_OK;
    }
    if (result != Z_OK && result != Z_STREAM_END) Fail("deflate", result);
    AddUsed(block, room - static_cast<int>(stream_.avail_out));
    filled = stream_.avail_out == 0;
  } while (stream_.avail_in > 0 || filled);

  if (mode == Z_FINISH) {
    if (result != Z_STREAM_END) Fail("deflate", result);
    unsigned char trailer[8];
    StoreLE32(trailer, crc_);
    StoreLE32(trailer + 4, static_cast<uint32_t>(stream_.total_in));
    GDataBuffer::Append(trailer, sizeof trailer);
    deflateEnd(&stream_);
    state_ = kFinished;
  }
  return 0;
}

// ---- OutputRedirect ----

OutputRedirect::OutputRedirect(GRequestLink* request, GDataBuffer* target)
    : request_(request), previous_(request->SwapOutput(target)) {}

OutputRedirect::~OutputRedirect() { Restore(); }

void OutputRedirect::Restore() {
  if (!request_) return;
  request_->SwapOutput(previous_.get());
  request_ = nullptr;
  previous_.reset();
}
