// The application data file's stream buffer: unscrambling, inflating and
// scrambled writing over one raw and one data buffer of 8192 bytes each.
#include "common/cache/cstreambuf.h"

#include <cstring>

#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "platform/descriptors.h"

namespace {

// The source name that failed writes of this file report.
constexpr const char kCstreambufSource[] = "cstreambuf";

// Runs the ring over bytes, encoding (the byte is plain) or decoding (the
// byte is stored). The ring and index are worked on in local copies; from
// index 0 on, a whole turn of 32 bytes touches each slot once, so a turn is
// run slot by slot independently, which the compiler can vectorise.
template <bool kEncode>
void RunRingOver(unsigned char* bytes, size_t count, unsigned char* ring_state, uint16_t* index_state) {
  constexpr size_t kTurn = kWadKeySize;
  unsigned char ring[kTurn];
  std::memcpy(ring, ring_state, kTurn);
  size_t index = *index_state;
  // Either way the byte becomes ring XOR byte; the ring takes the plain one.
  const auto step = [&ring](unsigned char& byte, size_t slot) {
    const unsigned char out = static_cast<unsigned char>(ring[slot] ^ byte);
    ring[slot] = static_cast<unsigned char>(ring[slot] + (kEncode ? byte : out));
    byte = out;
  };
  size_t k = 0;
  for (; k < count && index != 0; ++k, index = (index + 1) % kTurn) step(bytes[k], index);
  for (; k + kTurn <= count; k += kTurn) {
    for (size_t slot = 0; slot < kTurn; ++slot) step(bytes[k + slot], slot);
  }
  for (; k < count; ++k, index = (index + 1) % kTurn) step(bytes[k], index);
  std::memcpy(ring_state, ring, kTurn);
  *index_state = static_cast<uint16_t>(index);
}

}  // namespace

cstreambuf::cstreambuf(int fd)
    : fd_(fd), raw_(std::make_unique<char[]>(kBufferSize)), data_(std::make_unique<char[]>(kBufferSize)) {
  setg(data_.get(), data_.get(), data_.get());
}

cstreambuf::~cstreambuf() {
  try {
    sync();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  } catch (...) {
  }
  std::memset(key_, 0, sizeof key_);
  EndInflate();
}

void cstreambuf::SetKey(const unsigned char (&material)[kWadKeySize]) { std::memcpy(key_, material, sizeof key_); }

void cstreambuf::ScrambleOn(Direction direction) {
  Synchronise();
  std::memcpy(ring_, key_, sizeof ring_);
  ring_index_ = 0;
  (direction == Direction::kReading ? read_scrambling_ : write_scrambling_) = true;
}

void cstreambuf::InflateOn() {
  Synchronise();
  EndInflate();
  zstream_ = z_stream{};
  const int err = inflateInit(&zstream_);
  if (err != Z_OK) ThrowDataFileError(GStr::Printf("zlib error %d", err));
  inflating_ = true;
  inflate_ended_ = false;
}

void cstreambuf::End() {
  Synchronise();
  std::memset(key_, 0, sizeof key_);
  read_scrambling_ = false;
  write_scrambling_ = false;
  EndInflate();
}

void cstreambuf::Synchronise() {
  if (sync() != 0) ThrowWinFuncError("_lseek", kCstreambufSource, __LINE__);
}

void cstreambuf::EndInflate() {
  if (!inflating_) return;
  inflateEnd(&zstream_);
  inflating_ = false;
}

cstreambuf::int_type cstreambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const size_t fresh = FillRaw();
    const size_t pending = raw_count_;
    size_t produced = 0;
    if (inflating_) {
      produced = InflateRaw(raw_count_ == 0);
    } else {
      std::memcpy(data_.get(), raw_.get(), raw_count_);
      produced = raw_count_;
      raw_count_ = 0;
    }
    if (produced > 0) {
      setg(data_.get(), data_.get(), data_.get() + produced);
      return traits_type::to_int_type(*gptr());
    }
    setg(data_.get(), data_.get(), data_.get());
    // Inflate may take input without giving output yet; go on while it
    // makes progress.
    if (!inflating_ || inflate_ended_ || (fresh == 0 && raw_count_ == pending)) return traits_type::eof();
  }
}

size_t cstreambuf::FillRaw() {
  const long got = platform::ReadSome(fd_, raw_.get() + raw_count_, kBufferSize - raw_count_);
  if (got <= 0) return 0;
  unsigned char* fresh = reinterpret_cast<unsigned char*>(raw_.get() + raw_count_);
  if (read_scrambling_) RunRing(fresh, static_cast<size_t>(got), false);
  raw_count_ += static_cast<size_t>(got);
  return static_cast<size_t>(got);
}

size_t cstreambuf::InflateRaw(bool finish) {
  if (inflate_ended_) {
    raw_count_ = 0;
    return 0;
  }
  zstream_.next_in = reinterpret_cast<Bytef*>(raw_.get());
  zstream_.avail_in = static_cast<uInt>(raw_count_);
  zstream_.next_out = reinterpret_cast<Bytef*>(data_.get());
  zstream_.avail_out = static_cast<uInt>(kBufferSize);
  const int err = inflate(&zstream_, finish ? Z_FINISH : Z_NO_FLUSH);
  const size_t produced = kBufferSize - zstream_.avail_out;
  // With Z_FINISH, zlib reports Z_BUF_ERROR for output still to come even
  // when this round made some; only a round without output is an error.
  if (err == Z_STREAM_END) {
    inflate_ended_ = true;
  } else if (err != Z_OK && !(err == Z_BUF_ERROR && produced > 0)) {
    ThrowDataFileError(GStr::Printf("zlib error %d", err));
  }
  std::memmove(raw_.get(), zstream_.next_in, zstream_.avail_in);
  raw_count_ = zstream_.avail_in;
  return produced;
}

cstreambuf::int_type cstreambuf::overflow(int_type c) {
  WriteOut();
  setp(data_.get(), data_.get() + kBufferSize);
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void cstreambuf::WriteOut() {
  if (!pbase() || pptr() == pbase()) return;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(pbase());
  size_t count = static_cast<size_t>(pptr() - pbase());
  setp(pbase(), epptr());
  if (write_scrambling_) RunRing(bytes, count, true);
  while (count > 0) {
    const long put = platform::WriteSome(fd_, bytes, count);
    if (put < 0) ThrowWinFuncError("_write", kCstreambufSource, __LINE__);
    bytes += put;
    count -= static_cast<size_t>(put);
  }
}

int cstreambuf::sync() {
  WriteOut();
  setp(nullptr, nullptr);
  const std::ptrdiff_t unread = egptr() - gptr();
  setg(data_.get(), data_.get(), data_.get());
  if (unread > 0 && !inflating_ && !platform::SeekBack(fd_, unread)) return -1;
  return 0;
}

void cstreambuf::RunRing(unsigned char* bytes, size_t count, bool encode) {
  if (encode) {
    RunRingOver<true>(bytes, count, ring_, &ring_index_);
  } else {
    RunRingOver<false>(bytes, count, ring_, &ring_index_);
  }
}
