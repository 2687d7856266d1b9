// GRawFile: a static file of the application (an image, a style sheet, a
// script) held in the object cache with its content type, its bytes, a gzip
// copy of them, its ETag and its modification time; it answers a request
// for the file with the headers and the body, and rebuilds itself when its
// file changes.
// GRawData: the loaded bytes of one build of a GRawFile. It never changes
// once built: a reload builds a new one, and a request that holds the old
// one finishes sending it without a lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

class GRawFile;
class GRequestLink;

class GRawData : public RefBase_TS {
 public:
  // The largest content the signed 32-bit lengths hold with the NUL behind.
  static constexpr int64_t kMaxLength = 0x7FFFFFFE;
  // Body pieces go out at most this long, the client checked between them.
  static constexpr int kPieceSize = 2048;

  // Empty data of file (not counted).
  explicit GRawData(GRawFile* file) : file_(file) {}

  // Reads the open file whole, at most the length it has when the load
  // begins, and builds the gzip copy at level 6. A file longer than
  // kMaxLength raises W017 with error 223 without being read.
  void Load(std::FILE* file);
  // Takes bytes as the content and builds the gzip copy at level.
  void SetContent(const GStr& bytes, int level);

  // Serves the content to request: headers and status (unless content_only)
  // and the body, plain or gzipped.
  void Run(GRequestLink* request, const GStr& content_type, bool content_only) const;

  int32_t GetLength() const { return length_; }
  const char* GetBytes() const { return bytes_.get(); }
  int32_t GetCompressedLength() const { return compressed_length_; }
  const char* GetCompressedBytes() const { return compressed_.get(); }

 private:
  // Builds the gzip copy of the content at level.
  void Compress(int level);

  GRawFile* file_;
  int32_t length_ = -1;
  std::unique_ptr<char[]> bytes_;
  int32_t compressed_length_ = -1;
  std::unique_ptr<char[]> compressed_;
};

class GRawFile : public GCacheObj {
 public:
  // The object of a cache name (the application path, beginning with "/")
  // and its content type by the name's extension. name and file may be null.
  GRawFile(const char* name, const char* file);

  const char* ClassName() const override { return "GRawFile"; }

  // The refreshed object of name from the process-wide cache, made with
  // Create when absent; null when the cache gives nothing.
  static refptr<GRawFile> Find(const char* name, const char* file);
  // The cache's factory: without a file text the physical file is the
  // source directory followed directly by name, its spelling found without
  // regard to case. A name with a ".." segment names no file at all: its
  // object answers "not found".
  static GCacheObj* Create(const char* name, const char* file);
  // An object without name and file, read from in.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The current data, or null before the first load.
  refptr<GRawData> GetData() const;
  const GStr& GetContentType() const { return content_type_; }

  // Serves the current data to request; there must be data.
  void Run(GRequestLink* request, bool content_only);

  // Reloads when dirty, else stamps the build, under the build lock.
  void Flush() override;
  // Reads the physical file again; a missing one stores H015.
  void Reload() override;

  // The object's display: the base part, then (depth 0 only) the kind's
  // section.
  void Display(GRequestLink* out, int depth) override;

  // The record: the base record, the content type as a text field, the
  // length in decimal, ":" and the bytes.
  void Write(std::ostream& out) override;
  // Reads the record; the content becomes new data with a gzip copy at the
  // default level and its MD5 as the ETag. A length that is negative, too
  // large or longer than the data raises C005.
  void Read(std::istream& in) override;

 protected:
  // A static file keeps its ETag when expired.
  bool IsExpiryExempt() const override { return true; }

 private:
  // Makes data the current data with the quoted MD5 of its bytes as ETag.
  void Install(const refptr<GRawData>& data);

  GStr content_type_;
  // Guarded by data_lock_; the pointer is replaced, the data never changed.
  mutable std::mutex data_lock_;
  refptr<GRawData> data_;
  // Set for a name that would leave the source directory.
  bool refused_ = false;
};
