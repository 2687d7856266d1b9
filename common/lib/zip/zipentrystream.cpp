// Decrypting and inflating the data of one ZIP entry.
#include "common/lib/zip/zipentrystream.h"

#include <algorithm>
#include <cstring>

#include "common/lib/zip/zipreader.h"

namespace zip {

namespace {

// Turns the raw bytes of one entry into its plain data. Begin must succeed before Read is called;
// Read then pulls raw bytes through Refill, which decrypts them inside the input buffer, and
// copies or inflates them into the caller's. The buffer and the zlib state live on from entry to
// entry, while keys, positions, end flags and CRC start anew in each Begin.
constexpr size_t kZipEntryInputSize = 16384;
constexpr uint16_t kZipEntryStored = 0;
constexpr uint16_t kZipEntryDeflated = 8;

}  // namespace

ZipEntryStream::ZipEntryStream() : input_(new unsigned char[kZipEntryInputSize]) {}

// inflating_ records that inflateInit2 has succeeded, not that an entry is in progress, so it
// stays set between entries.
ZipEntryStream::~ZipEntryStream() {
  if (inflating_) inflateEnd(&inflater_);
}

uint32_t ZipEntryStream::Begin(const Entry& entry, const std::string* password, RawReader reader) {
  reader_ = std::move(reader);
  method_ = entry.method;
  keys_.reset();
  input_at_ = input_length_ = 0;
  raw_done_ = ended_ = false;
  crc_ = 0;
  if (method_ != kZipEntryStored && method_ != kZipEntryDeflated) return kZipFlateError;
  if (entry.encrypted) {
    if (password == nullptr) return kUnzipPassword;
    keys_.emplace(*password);
    unsigned char header[kZipEncryptionHeaderSize];
    size_t have = 0;
    while (have < sizeof header) {
      const int n = reader_(header + have, static_cast<unsigned>(sizeof header - have));
      if (n <= 0) return kUnzipPassword;
      have += static_cast<size_t>(n);
    }
    unsigned char last = 0;
    // Each plain byte moves the keys, so all 12 must pass through them: the entry's data are
    // decrypted from the state the header leaves.
    for (const unsigned char c : header) last = keys_->Decrypt(c);
    if (last != entry.check) return kUnzipPassword;
  }
  if (method_ == kZipEntryDeflated) {
    if (inflating_) {
      if (inflateReset(&inflater_) != Z_OK) return kZipFlateError;
    } else {
      // Negative window bits make zlib expect raw deflate data, with no zlib header or trailer
      // around them.
      if (inflateInit2(&inflater_, -15) != Z_OK) return kZipFlateError;
      inflating_ = true;
    }
  }
  return kZipOk;
}

bool ZipEntryStream::Refill() {
  const int n = reader_(input_.get(), static_cast<unsigned>(kZipEntryInputSize));
  if (n < 0) return false;
  input_at_ = 0;
  input_length_ = static_cast<size_t>(n);
  if (n == 0) raw_done_ = true;
  if (keys_)
    for (size_t i = 0; i < input_length_; ++i) input_[i] = keys_->Decrypt(input_[i]);
  return true;
}

uint32_t ZipEntryStream::Read(unsigned char* out, size_t size, size_t* got) {
  *got = 0;
  uint32_t result = kZipOk;
  while (*got < size && !ended_) {
    // Once raw_done_ is set, inflate still runs with no input, to hand out what it holds back.
    if (input_at_ == input_length_ && !raw_done_ && !Refill()) {
      result = kZipFlateError;
      break;
    }
    const size_t available = input_length_ - input_at_;
    if (method_ == kZipEntryStored) {
      const size_t n = std::min(size - *got, available);
      std::memcpy(out + *got, input_.get() + input_at_, n);
      input_at_ += n;
      *got += n;
      if (available == 0 && raw_done_) ended_ = true;
      continue;
    }
    inflater_.next_in = input_.get() + input_at_;
    inflater_.avail_in = static_cast<uInt>(available);
    const size_t room = std::min<size_t>(size - *got, 1u << 30);
    inflater_.next_out = out + *got;
    inflater_.avail_out = static_cast<uInt>(room);
    const int code = inflate(&inflater_, Z_NO_FLUSH);
    // With 100 bytes available and 30 left in avail_in, input_at_ moves on by 70.
    input_at_ += available - inflater_.avail_in;
    *got += room - inflater_.avail_out;
    if (code == Z_STREAM_END) {
      ended_ = true;
    } else if (code == Z_BUF_ERROR && raw_done_ && inflater_.avail_in == 0) {
      // The raw data ended inside the stream: the data end here.
      ended_ = true;
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
      result = kZipFlateError;
      break;
    }
  }
  // Bytes delivered before a failure are summed too.
  crc_ = static_cast<uint32_t>(crc32_z(crc_, out, *got));
  return result;
}

}  // namespace zip
