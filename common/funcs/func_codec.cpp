// The built-ins that encode values as Base64, as URL text and as blobs (the
// stream form of a value, any nesting included, in one binary) and decode
// them again.
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/valuelimit.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/files.h"

namespace {

// The size of the pieces in which an encoded blob is read back.
constexpr size_t kBlobReadPiece = 4096;
// The size of the buffer in front of the blob's temporary file.
constexpr size_t kBlobWriteBuffer = 65536;

// The temporary file of one blob_encode call: deleted when the call ends,
// whichever way it ends.
class BlobTempFile {
 public:
  explicit BlobTempFile(GStr path) : path_(std::move(path)) {}
  ~BlobTempFile() { platform::DeleteFile(path_.c_str()); }
  BlobTempFile(const BlobTempFile&) = delete;
  BlobTempFile& operator=(const BlobTempFile&) = delete;

  const GStr& Path() const { return path_; }

 private:
  GStr path_;
};

// The stream buffer through which a blob is written into its file: it
// refuses every byte that would take the file past the size limit of
// values, and every byte after a write the file refused, so that the
// stream fails and writing stops there.
class BlobFileBuf : public std::streambuf {
 public:
  explicit BlobFileBuf(std::FILE* file) : file_(file), buffer_(kBlobWriteBuffer) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  bool PassedLimit() const { return passed_limit_; }
  bool WriteFailed() const { return write_failed_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return Drain() && std::fflush(file_) == 0 ? 0 : -1; }

 private:
  // Writes the buffered bytes to the file; false once the limit is passed
  // or the file refuses a write.
  bool Drain() {
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    if (passed_limit_ || write_failed_) return false;
    if (written_ + pending > MaxValueBytes()) {
      passed_limit_ = true;
      return false;
    }
    if (pending && std::fwrite(pbase(), 1, pending, file_) != pending) {
      write_failed_ = true;
      return false;
    }
    written_ += pending;
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
  }

  std::FILE* file_;
  std::vector<char> buffer_;
  size_t written_ = 0;
  bool passed_limit_ = false;
  bool write_failed_ = false;
};

// Fails with R015 for a temporary file that could not be written or read.
[[noreturn]] void RaiseBlobFileError(const char* what) {
  FuncError('R', 15).Param("description", what).Raise();
}

// base64_encode(string), base64_encode(binary): Base64 with a line break
// after every 72 characters; a string counts up to its first NUL byte.
bool Base64EncodeValue(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  const GStr& bytes = value.GetData()->AsString();
  const size_t length = value.Type() == ZEN_BINARY ? bytes.GetLength() : std::char_traits<char>::length(bytes.c_str());
  // Four characters a started group of three, two more every 54 bytes.
  CheckValueBytes(static_cast<double>((length + 2) / 3 * 4 + length / 54 * 2));
  const GStr text = Base64Encode(bytes.c_str(), length, true);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// base64_decode(string): the decoded bytes as a binary; undef for a
// truncated group.
bool Base64DecodeValue(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  std::string buffer(text.GetLength(), '\0');
  size_t size = buffer.size();
  if (!Base64Decode(text.view(), buffer.data(), &size)) {
    ClearResult(result);
    return true;
  }
  result.SetBinary(buffer.data(), static_cast<long>(size));
  return true;
}

// url_encode(string): every byte but letters, digits and "_" as "%XX".
bool UrlEncodeValue(ZenItem& result, ZenItem& args) {
  GStr text = FuncArgText(args, 0);
  CheckValueBytes(static_cast<double>(text.GetLength()) * 3);
  UrlEncode(text);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// url_decode(string): "+", "%XX" and "%uXXXX" decoded; NUL bytes kept.
bool UrlDecodeValue(ZenItem& result, ZenItem& args) {
  const GStr& text = FuncArg(args, 0).GetData()->AsString();
  std::string bytes(text.view());
  const size_t length = UrlDecode(bytes.data(), bytes.size());
  result.SetString(bytes.data(), static_cast<long>(length));
  return true;
}

// blob_encode(any): the value's stream form as a binary, written through a
// temporary file of the engine's temporary directory and read back.
bool BlobEncodeValue(ZenItem& result, ZenItem& args) {
  const BlobTempFile temp(MakeUniqueFileName("blob"));
  unsigned error = 0;
  const platform::UniqueFile file = platform::OpenFile(temp.Path().c_str(), "w+b", &error);
  if (!file) RaiseBlobFileError("the temporary file cannot be opened");
  BlobFileBuf buffer(file.get());
  std::ostream stream(&buffer);
  ZenItem::Serialize(stream, FuncArg(args, 0));
  stream.flush();
  if (buffer.PassedLimit()) RaiseValueTooLarge();
  if (buffer.WriteFailed() || !stream) RaiseBlobFileError("the temporary file cannot be written");
  if (platform::SeekFile(file.get(), 0) != 0) RaiseBlobFileError("the temporary file cannot be read");
  ResultBytes bytes;
  char piece[kBlobReadPiece];
  size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, file.get())) > 0) bytes.Append(piece, got);
  if (std::ferror(file.get())) RaiseBlobFileError("the temporary file cannot be read");
  bytes.SetBinary(result);
  return true;
}

// blob_decode(binary): the value whose stream form the bytes are, its name
// included; any malformed input is S051 and leaves the result as it was.
bool BlobDecodeValue(ZenItem& result, ZenItem& args) {
  const GStr& bytes = FuncArg(args, 0).GetData()->AsString();
  std::istringstream stream(std::string(bytes.view()));
  ZenItem value;
  try {
    ZenItem::Deserialize(stream, value);
  } catch (GFatalExc* failure) {
    GExcHolder drop(failure);
    failure->Handled();
    FuncError('S', 51).Raise();
  }
  result.ShareData(value);
  return true;
}

}  // namespace

const FuncTableRow kCodecFunctions[] = {
    {"base64_encode", Base64EncodeValue, 1, {ZEN_STRING}},
    {"base64_encode", Base64EncodeValue, 1, {ZEN_BINARY}},
    {"base64_decode", Base64DecodeValue, 1, {ZEN_STRING}},
    {"url_encode", UrlEncodeValue, 1, {ZEN_STRING}},
    {"url_decode", UrlDecodeValue, 1, {ZEN_STRING}},
    {"blob_encode", BlobEncodeValue, 1, {-1}},
    {"blob_decode", BlobDecodeValue, 1, {ZEN_BINARY}},
    {nullptr, nullptr, 0, {}},
};
