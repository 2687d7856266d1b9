// GDataBuffer growth, consumption and reading; GZipBuffer output checked
// with the gzip program; OutputRedirect on a request.
#include "common/base/databuffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/gunzip.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::Gunzip;
using testing_support::GunzipResult;

// The largest size a block can have, so longer data is spread over several blocks.
constexpr int kMiB = 1048576;

using Layout = std::vector<std::pair<int, int>>;  // (capacity, length) per block

Layout Blocks(const GDataBuffer& buffer) {
  Layout layout;
  // Empty blocks are listed too. A buffer without storage still shows one block of capacity 0.
  for (const GDataBuffer::Block* b = buffer.FirstBlock(); b; b = b->Next()) layout.emplace_back(b->Capacity(), b->Length());
  return layout;
}

// All readable bytes, block by block (committed bytes included).
std::string Contents(const GDataBuffer& buffer) {
  std::string bytes;
  for (const GDataBuffer::Block* b = buffer.FirstBlock(); b; b = b->Next()) {
    bytes.append(reinterpret_cast<const char*>(b->Bytes()), static_cast<size_t>(b->Length()));
  }
  return bytes;
}

// The same seed gives the same bytes in each run, so a failure can be repeated. Compressible data
// draws on 12 characters only.
std::string RandomBytes(size_t length, unsigned seed, bool compressible = false) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(compressible ? "abcde fghij\n"[random() % 12] : random());
  return bytes;
}

// Appends data in random pieces, some with a sync flush, then finishes.
void Compress(GZipBuffer* zip, const std::string& data, unsigned seed) {
  std::mt19937 random(seed);
  size_t pos = 0;
  while (pos < data.size()) {
    // Pieces have 1 to 70000 bytes, the last one cut to what remains.
    const size_t piece = std::min<size_t>(data.size() - pos, 1 + random() % 70000);
    zip->Append(data.data() + pos, static_cast<int>(piece), random() % 8 == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    pos += piece;
  }
  // The gzip trailer is written only at the finish. Empty data skips the loop and still gives a
  // complete member.
  zip->Append(nullptr, 0, Z_FINISH);
}

// ---- GDataBuffer ----

TEST(DataBufferTest, ConstructionSizesTheBlocks) {
  // A positive hint is rounded up to a multiple of 1024 and capped at 1 MiB, so 1025 gives 2048.
  // Without one the block size is 4096. The first block is rounded up to whole blocks under the
  // same cap: 5000 gives 8192.
  const struct {
    int initial, hint, block_size, first_capacity;
  } cases[] = {
      {0, 0, 4096, 0},          {0, -3, 4096, 0},      {0, 1, 1024, 0},
      {0, 1025, 2048, 0},       {0, 5000000, kMiB, 0}, {4096, 0, 4096, 4096},
      {5000, 0, 4096, 8192},    {16384, 16384, 16384, 16384},
      {3000000, 0, 4096, kMiB}, {1, 3000, 3072, 3072},
  };
  for (const auto& c : cases) {
    refptr<GDataBuffer> buffer = new GDataBuffer(c.initial, c.hint);
    EXPECT_EQ(buffer->GetBlockSize(), c.block_size) << c.initial << "," << c.hint;
    EXPECT_EQ(Blocks(*buffer), (Layout{{c.first_capacity, 0}})) << c.initial << "," << c.hint;
    EXPECT_EQ(buffer->GetTotal(), 0);
  }
}

TEST(DataBufferTest, AppendSizesNewBlocksFromTheRemainingLength) {
  // The free end of the last block is filled first, then the rest decides the size of the new
  // block. With 1024-byte blocks the second 1000 bytes split into 24 and 976. A rest of 10000 gets
  // one block of three units, 12288 bytes, and a rest above 1 MiB is split.
  const struct {
    int initial, hint;
    std::vector<int> appends;
    Layout expected;
  } cases[] = {
      {0, 0, {10000}, {{12288, 10000}}},
      {0, 0, {3 * kMiB}, {{kMiB, kMiB}, {kMiB, kMiB}, {kMiB, kMiB}}},
      {0, 1024, {1000, 1000}, {{1024, 1024}, {1024, 976}}},
      {4096, 0, {5000}, {{4096, 4096}, {4096, 904}}},
      {0, 0, {1, 4095, 1}, {{4096, 4096}, {4096, 1}}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    refptr<GDataBuffer> buffer = new GDataBuffer(c.initial, c.hint);
    std::string model;
    for (int length : c.appends) {
      const std::string bytes = RandomBytes(static_cast<size_t>(length), seed++);
      model += bytes;
      // Append() returns the total after the call and not the number of bytes added.
      EXPECT_EQ(buffer->Append(bytes.data(), length), static_cast<int>(model.size()));
    }
    EXPECT_EQ(Blocks(*buffer), c.expected);
    EXPECT_EQ(buffer->GetTotal(), static_cast<int>(model.size()));
    // Compared inside EXPECT_TRUE, so a failure does not print thousands of binary bytes.
    EXPECT_TRUE(Contents(*buffer) == model);
  }
}

TEST(DataBufferTest, AppendOfNothingReturnsZeroAndKeepsTheTotal) {
  refptr<GDataBuffer> buffer = new GDataBuffer;
  buffer->Append("abc", 3);
  // The result is 0 here and not the current total, so a caller cannot use an empty append to ask
  // for the size.
  EXPECT_EQ(buffer->Append("abc", 0, 0), 0);
  EXPECT_EQ(buffer->Append(nullptr, 5), 0);
  EXPECT_EQ(buffer->Append("abc", -1), 0);
  EXPECT_EQ(buffer->GetTotal(), 3);
  EXPECT_EQ(Contents(*buffer), "abc");
}

// Consuming advances within the first block instead of moving its rest, so
// bytes stay where they were stored.
TEST(DataBufferTest, ConsumeNeverMovesBytes) {
  refptr<GDataBuffer> buffer = new GDataBuffer(0, 1024);
  const std::string data = RandomBytes(2500, 3);
  buffer->Append(data.data(), 1000);
  // 24 of these bytes fill the first block, and the other 1476 go into a new one of 2048.
  buffer->Append(data.data() + 1000, 1500);
  const unsigned char* first = buffer->FirstBlock()->Bytes();
  const unsigned char* second = buffer->FirstBlock()->Next()->Bytes();

  buffer->Consume(1000);
  EXPECT_EQ(buffer->FirstBlock()->Bytes(), first + 1000);
  EXPECT_EQ(buffer->GetTotal(), 1500);
  buffer->Consume(24);  // exactly the rest of the first block: it is freed
  EXPECT_EQ(buffer->FirstBlock()->Bytes(), second);
  EXPECT_EQ(Blocks(*buffer), (Layout{{2048, 1476}}));
  EXPECT_TRUE(Contents(*buffer) == data.substr(1024));

  // Only 1476 bytes are left. The last block is emptied but not freed, and its full capacity is
  // available again.
  buffer->Consume(1500);  // the whole last block and more
  EXPECT_EQ(Blocks(*buffer), (Layout{{2048, 0}}));
  EXPECT_EQ(buffer->GetTotal(), 0);
  buffer->Consume(10);  // more than the contents: still empty, storage kept
  const unsigned char* kept = buffer->FirstBlock()->Bytes();
  EXPECT_EQ(buffer->Append("xyz", 3), 3);
  // The append reuses the kept block from its start, so no new storage was needed.
  EXPECT_EQ(buffer->FirstBlock()->Bytes(), kept);
  EXPECT_EQ(Contents(*buffer), "xyz");
}

TEST(DataBufferTest, ReadAtCopiesAcrossBlocks) {
  refptr<GDataBuffer> buffer = new GDataBuffer(0, 1024);
  const std::string data = RandomBytes(3000, 4);
  buffer->Append(data.data(), 3000);
  buffer->Consume(100);
  // Offsets count from the first byte not yet consumed, so offset 0 is byte 100 of the data.
  const std::string model = data.substr(100);
  // A read is cut at the end of the 2900 bytes: 2000 from offset 920 gives 1980. Offsets at or
  // behind the end, and negative ones, copy nothing.
  const struct {
    int offset, length, copied;
  } cases[] = {
      {0, 2900, 2900}, {900, 100, 100}, {920, 2000, 1980}, {2890, 100, 10},
      {2900, 10, 0},   {5000, 1, 0},    {-1, 10, 0},       {0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string out(static_cast<size_t>(std::max(c.length, 0)), '\0');
    EXPECT_EQ(buffer->ReadAt(c.offset, out.data(), c.length), c.copied) << c.offset << "," << c.length;
    if (c.copied > 0) {
      EXPECT_TRUE(out.substr(0, static_cast<size_t>(c.copied)) ==
                  model.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.copied)));
    }
  }
}

TEST(DataBufferTest, RandomAppendsConsumesAndReadsMatchAModel) {
  std::mt19937 random(11);
  refptr<GDataBuffer> buffer = new GDataBuffer(0, 1024);
  std::string model;
  for (int step = 0; step < 3000; ++step) {
    const int length = static_cast<int>(random() % 3000);
    // About two steps in three append, so the buffer grows overall while still being emptied now
    // and then.
    if (random() % 3 != 0) {
      const std::string bytes = RandomBytes(static_cast<size_t>(length), random());
      model += bytes;
      // A length of 0 can be drawn, and then the result is 0 instead of the total.
      ASSERT_EQ(buffer->Append(bytes.data(), length), length ? static_cast<int>(model.size()) : 0);
    } else {
      buffer->Consume(length);
      // erase() stops at the end of the string, just as Consume() does at the end of the contents.
      model.erase(0, static_cast<size_t>(length));
    }
    ASSERT_EQ(buffer->GetTotal(), static_cast<int>(model.size()));
    // Ranges from 0 to one past the end position, so reads at and behind the end occur as well.
    const int offset = static_cast<int>(random() % (model.size() + 2));
    std::string out(500, '\0');
    const int copied = buffer->ReadAt(offset, out.data(), 500);
    ASSERT_EQ(copied, static_cast<int>(std::min<size_t>(500, model.size() - std::min<size_t>(model.size(), static_cast<size_t>(offset)))));
    // The offset is clamped because substr() throws for a start behind the end of the string.
    ASSERT_TRUE(out.substr(0, static_cast<size_t>(copied)) == model.substr(std::min<size_t>(model.size(), static_cast<size_t>(offset)), static_cast<size_t>(copied)));
  }
  EXPECT_TRUE(Contents(*buffer) == model);
}

TEST(DataBufferTest, ReserveAndCommitWriteInPlaceWithoutCountingTheTotal) {
  refptr<GDataBuffer> buffer = new GDataBuffer;
  int size = 100;
  // Reserve() takes size by reference: the wanted minimum goes in, and the space actually free
  // comes back, here the whole block of 4096.
  char* space = static_cast<char*>(buffer->Reserve(size));
  EXPECT_EQ(size, 4096);
  std::memcpy(space, "0123456789", 10);
  buffer->Commit(10);
  EXPECT_EQ(buffer->GetTotal(), 0);

  size = 5000;  // more than is free: a new block, the first keeps its unused end
  // 4086 bytes are free in the first block, too few for 5000, so a block of two units is added.
  // Bytes are then written and committed there, and the 4086 stay unused.
  space = static_cast<char*>(buffer->Reserve(size));
  EXPECT_EQ(size, 8192);
  std::memcpy(space, "abc", 3);
  buffer->Commit(3);
  EXPECT_EQ(Blocks(*buffer), (Layout{{4096, 10}, {8192, 3}}));
  EXPECT_EQ(Contents(*buffer), "0123456789abc");

  // Committed bytes were never in the total: consuming them leaves it at 0.
  buffer->Consume(12);
  EXPECT_EQ(buffer->GetTotal(), 0);
  // The total counts appended bytes only, so it is 2 although three bytes are readable.
  EXPECT_EQ(buffer->Append("de", 2), 2);
  EXPECT_EQ(Contents(*buffer), "cde");
}

using DataBufferEngineTest = EngineTest;

// Runs f and returns the coded error it raises with its "expr" parameter,
// or "" when it raises nothing.
template <class F>
std::string RaisedCode(F f, std::string* expression = nullptr) {
  try {
    f();
  } catch (GFatalExc* e) {
    // The holder takes the exception before anything else is done, so it is still held while the
    // code is copied into the returned string.
    GExcHolder hold(e);
    e->Handled();
    if (expression) {
      refptr<ZenItem> expr = e->GetMessage()->GetParam("expr");
      *expression = expr ? std::string(expr->GetCStr().view()) : "";
    }
    return std::string(e->GetMessage()->GetCode().view());
  }
  // When nothing is raised, expression keeps what an earlier call left in it. Check the code
  // first.
  return "";
}

TEST_F(DataBufferEngineTest, ReserveAndCommitChecks) {
  refptr<GDataBuffer> buffer = new GDataBuffer;
  std::string expression;
  // Nothing was reserved, so the block has no storage to commit into.
  EXPECT_EQ(RaisedCode([&] { buffer->Commit(1); }, &expression), "W001");
  EXPECT_EQ(expression, "node->data!=NULL");
  EXPECT_EQ(RaisedCode([&] {
                  int size = kMiB + 1;
                  buffer->Reserve(size);
                }, &expression),
            "W001");
  EXPECT_EQ(expression, "node->bufsize <= MAX_BLOCKSIZE");
  // The limit itself is still allowed, and the failed calls before have not made the buffer
  // unusable.
  int size = kMiB;
  EXPECT_NE(buffer->Reserve(size), nullptr);
  EXPECT_EQ(size, kMiB);
  // Committing more than the reserved space raises an error instead of counting bytes that were
  // never in the block.
  EXPECT_EQ(RaisedCode([&] { buffer->Commit(kMiB + 1); }, &expression), "W001");
  EXPECT_EQ(expression, "space >= size");
}

TEST_F(DataBufferEngineTest, WriteToAndOutputRedirect) {
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  refptr<GDataBuffer> outer = new GDataBuffer(0, 1024);
  refptr<GDataBuffer> inner = new GDataBuffer;
  request->Write("a");
  {
    OutputRedirect redirect(request.get(), outer.get());
    request->Write("bc");
    {
      // Redirections nest: the end of this scope returns the output to outer, which is why "e"
      // lands there after "d" went to inner.
      OutputRedirect nested(request.get(), inner.get());
      request->Write("d", 1);
    }
    request->Write("e");
    // Ends the redirection before its scope does. The second Restore() and the destructor must
    // then change nothing, or "f" and "g" would not both reach the request.
    redirect.Restore();
    request->Write("f");
    redirect.Restore();
  }
  request->Write("g");
  EXPECT_EQ(request->GetOutput(), "afg");
  EXPECT_EQ(Contents(*outer), "bce");
  EXPECT_EQ(Contents(*inner), "d");
  // Only the test's own reference remains, so the ended redirections hold none.
  EXPECT_EQ(outer->RefCount(), 1);
  EXPECT_EQ(inner->RefCount(), 1);

  const std::string data = RandomBytes(2000, 5);
  outer->Append(data.data(), 2000);
  int size = 2000;  // leaves an empty block between filled ones
  // Nothing is committed after this, so the reserved space must add no bytes to what WriteTo()
  // sends.
  outer->Reserve(size);
  outer->Append("tail", 4);
  outer->WriteTo(request.get());
  // WriteTo() adds the contents behind what the request has already written.
  EXPECT_TRUE(std::string(request->GetOutput().view()) == "afgbce" + data + "tail");
}

// ---- GZipBuffer ----

TEST(GZipBufferTest, FirstBlockFollowsTheSizeHint) {
  // The hint enlarges the first block only, in steps of 4096: 100000 gives 7 units, 28672 bytes,
  // and the cap is 1 MiB. The hints 16331 and 16332 lie on either side of the first step.
  const struct {
    int hint, capacity;
  } cases[] = {{0, 4096}, {-5, 4096}, {16331, 4096}, {16332, 8192}, {100000, 28672}, {100000000, kMiB}};
  for (const auto& c : cases) {
    refptr<GZipBuffer> zip = new GZipBuffer(6, c.hint);
    EXPECT_EQ(zip->GetBlockSize(), 4096);
    EXPECT_EQ(Blocks(*zip), (Layout{{c.capacity, 0}})) << c.hint;
  }
}

TEST(GZipBufferTest, FinishOnlyIsHeaderEmptyStreamAndZeroTrailer) {
  refptr<GZipBuffer> zip = new GZipBuffer(6, 0);
  // The time is taken before and after the finish, so the check on the header's time stamp holds
  // even when a second passes in between.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  zip->Append(nullptr, 0, Z_FINISH);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  const std::string member = Contents(*zip);
  // 10 bytes of header, 2 of an empty deflate stream and 8 of trailer.
  ASSERT_EQ(member.size(), 20u);
  EXPECT_EQ(zip->GetTotal(), 20);
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(member.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  uint32_t mtime = 0;
  // The time stamp is stored with its lowest byte first in bytes 4 to 7, so the loop starts at the
  // highest.
  for (int i = 3; i >= 0; --i) mtime = mtime << 8 | static_cast<unsigned char>(member[static_cast<size_t>(4 + i)]);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  EXPECT_EQ(member.substr(8, 2), std::string("\x00\x0b", 2));
  // For empty input both the CRC-32 and the length in the trailer are zero.
  EXPECT_EQ(member.substr(12), std::string(8, '\0'));
  const GunzipResult result = Gunzip(member);
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.output, "");
}

TEST(GZipBufferTest, GunzipGivesBackTheInputAtRandomSizes) {
  const struct {
    size_t length;
    int level;
    bool compressible;
  } cases[] = {
      {1, 6, false},       {100, 1, true},     {4095, 6, false},   {4096, 9, true},
      {65536, 6, false},   {300000, 1, true},  {300000, 0, false}, {1500000, 6, false},
      {2500000, 6, true},
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    const std::string data = RandomBytes(c.length, seed, c.compressible);
    // Half the input length as the hint is too small for data that hardly shrinks, so the output
    // has to continue in further blocks.
    refptr<GZipBuffer> zip = new GZipBuffer(c.level, static_cast<int>(c.length / 2));
    Compress(zip.get(), data, seed++);
    const std::string member = Contents(*zip);
    // The total includes the gzip header and trailer.
    EXPECT_EQ(zip->GetTotal(), static_cast<int>(member.size()));
    const GunzipResult result = Gunzip(member);
    EXPECT_TRUE(result.valid) << c.length;
    EXPECT_TRUE(result.output == data) << c.length;
  }
}

// Stored (level 0) output is sized by the input lengths alone: after 21
// appends of 4875 bytes deflate has filled its output block exactly with
// nothing pending. A deflate call that then has no input can make no
// progress (zlib's buffer error); in no-flush mode that means the call is
// complete, not that the response failed.
TEST(GZipBufferTest, OutputBlockFilledExactlyInNoFlushMode) {
  const std::string data = RandomBytes(40 * 4875, 6);
  refptr<GZipBuffer> zip = new GZipBuffer(0, 0);
  for (size_t i = 0; i < 21; ++i) zip->Append(data.data() + i * 4875, 4875, Z_NO_FLUSH);
  const Layout layout = Blocks(*zip);
  // Must stop the test when it fails, since the index size() - 2 below would wrap around with a
  // single block.
  ASSERT_GE(layout.size(), 2u);
  const auto [full_capacity, full_length] = layout[layout.size() - 2];
  EXPECT_EQ(full_length, full_capacity);  // the exact fill really happened
  // The new block is there but empty, which shows that deflate had nothing left to write.
  EXPECT_EQ(layout.back().second, 0);
  zip->Append(nullptr, 0, Z_NO_FLUSH);
  zip->Append(nullptr, 0, Z_NO_FLUSH);
  // The stream must still take data after the calls that made no progress. In all 40 * 4875 =
  // 195000 bytes have to come back.
  for (size_t i = 21; i < 40; ++i) zip->Append(data.data() + i * 4875, 4875, Z_NO_FLUSH);
  zip->Append(nullptr, 0, Z_FINISH);
  const GunzipResult result = Gunzip(Contents(*zip));
  EXPECT_TRUE(result.valid);
  EXPECT_TRUE(result.output == data);
}

TEST(GZipBufferTest, SyncFlushMakesEverythingSoFarDecodable) {
  const std::string data = RandomBytes(50000, 7, true);
  refptr<GZipBuffer> zip = new GZipBuffer(6, 0);
  zip->Append(data.data(), 50000, Z_SYNC_FLUSH);
  zip->Append(nullptr, 0, Z_SYNC_FLUSH);  // nothing new: accepted
  zip->Append(nullptr, 0, Z_SYNC_FLUSH);
  zip->Append(nullptr, 0, Z_NO_FLUSH);

  const std::string member = Contents(*zip);
  z_stream inflater{};
  // Negative window bits select a raw deflate stream, so the 10 header bytes are skipped by hand
  // below. Gunzip() is of no use at this point because the member has no trailer yet.
  ASSERT_EQ(inflateInit2(&inflater, -15), Z_OK);
  // Larger than the 50000 bytes expected, so lack of room cannot be what ends the inflation.
  std::string out(60000, '\0');
  inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + 10));
  inflater.avail_in = static_cast<uInt>(member.size() - 10);
  inflater.next_out = reinterpret_cast<Bytef*>(out.data());
  inflater.avail_out = static_cast<uInt>(out.size());
  // Z_OK and not Z_STREAM_END, because the stream has not been finished.
  EXPECT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(inflater.avail_in, 0u);
  EXPECT_TRUE(out.substr(0, inflater.total_out) == data);
  inflateEnd(&inflater);

  zip->Append(nullptr, 0, Z_FINISH);
  EXPECT_TRUE(Gunzip(Contents(*zip)).output == data);
}

using GZipBufferEngineTest = EngineTest;

TEST_F(GZipBufferEngineTest, AfterTheFinishOnlyAnotherFinishIsAccepted) {
  refptr<GZipBuffer> zip = new GZipBuffer(6, 0);
  zip->Append("hello", 5);
  zip->Append(nullptr, 0, Z_FINISH);
  const std::string member = Contents(*zip);
  zip->Append(nullptr, 0, Z_FINISH);
  // Neither data nor a flush is asked for, so this passes even after the finish, while one byte or
  // a sync flush below raises an error.
  zip->Append("x", 0);
  EXPECT_EQ(Contents(*zip), member);
  std::string expression;
  EXPECT_EQ(RaisedCode([&] { zip->Append("x", 1); }, &expression), "W001");
  EXPECT_EQ(expression, "_state==1");
  EXPECT_EQ(RaisedCode([&] { zip->Append(nullptr, 0, Z_SYNC_FLUSH); }), "W001");
  // The rejected calls have left the finished member as it was.
  EXPECT_EQ(Gunzip(Contents(*zip)).output, "hello");
}

TEST_F(GZipBufferEngineTest, ZlibFailureIsW022AndEndsTheBuffer) {
  // The constructor accepts the level. zlib is set up at the first Append(), so the error appears
  // there.
  refptr<GZipBuffer> zip = new GZipBuffer(42, 0);  // no such level
  try {
    zip->Append("abc", 3);
    ADD_FAILURE() << "no error raised";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    GErrMsg* message = e->GetMessage();
    EXPECT_EQ(message->GetCode(), "W022");
    EXPECT_EQ(message->GetParam("zlibfunc")->GetCStr(), "deflateInit2");
    EXPECT_EQ(message->GetParam("errcode")->AsNumber(), Z_STREAM_ERROR);
    // zlib gives no message for this failure, so a fixed text takes its place.
    EXPECT_EQ(message->GetParam("error")->GetCStr(), "(no message available)");
  }
  // After a zlib failure even the finish is refused, with the state error W001 and not W022.
  EXPECT_EQ(RaisedCode([&] { zip->Append(nullptr, 0, Z_FINISH); }), "W001");
  // No header was counted before the setup failed.
  EXPECT_EQ(zip->GetTotal(), 0);

  refptr<GZipBuffer> bad_mode = new GZipBuffer(6, 0);
  // Here the setup succeeds and zlib rejects the unknown flush mode, so errors from the later call
  // are reported as W022 too.
  EXPECT_EQ(RaisedCode([&] { bad_mode->Append("abc", 3, 99); }), "W022");
}

}  // namespace
