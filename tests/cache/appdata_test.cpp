// Application data files made by the test writer, read into a live cache:
// the accepted versions and what they bring, the records and tags, the
// malformed files with their exact errors, and damaged bodies.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/base/zendata.h"
#include "common/cache/c_errors.h"
#include "common/cache/cache.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"

namespace {

using namespace std::string_literals;
using testing_support::RaisedError;
using testing_support::RecordOf;
using testing_support::WadFile;
using testing_support::WadRecord;

class AppDataTest : public CacheTest {
 protected:
  // Also called from inside the tests' loops, to begin a case or version anew. The data file name
  // is set again each time because the expected errors contain it.
  void SetUp() override {
    CacheTest::SetUp();
    global_->SetDataFile(kDataFile);
  }

  // Reads bytes as an application data file; the error raised, or "none".
  std::string Load(const std::string& bytes) {
    // The descriptor is owned here and closed on return, after the error has been turned into
    // text.
    const platform::UniqueFd fd = testing_support::MemoryFile(bytes);
    return RaisedError([&] { cache_->Read(fd.get(), *global_); });
  }
  std::string Load(const WadFile& wad) { return Load(testing_support::WadBytes(wad)); }

  // The result may be null, which the tests use to tell that an object was dropped. Lookups
  // disregard case: "/pages/main.zml" finds "/pages/Main.zml".
  refptr<GCacheObj> Cached(const char* name) { return cache_->GetObj(name, nullptr, nullptr, true); }

  // The record of a plain object of name.
  static WadRecord Plain(const char* name, const char* tag = "GCacheObj") {
    // The bytes are those of a plain object whatever the tag says. This lets a test put the same
    // record under a dropped or unknown tag.
    refptr<GCacheObj> obj = new GCacheObj(name, nullptr);
    obj->Flush();
    return RecordOf(tag, *obj);
  }
  // The record of an error-text object: its name, then each entry's id,
  // title and text.
  static WadRecord Errors(const char* name, std::initializer_list<const char*> fields) {
    std::ostringstream record;
    // Three fields make one entry, so the number of fields must be a multiple of three. Six fields
    // write "2{", the six texts each ended by NUL, and "}". No fields write "0{}".
    record << Plain(name).bytes << fields.size() / 3 << '{';
    for (const char* field : fields) record << field << '\0';
    record << '}';
    return {"GCErrors", record.str()};
  }

  // The prefix shared by the file errors, in the form RaisedError gives them: code, file
  // parameter, then the detail.
  static std::string C005(const std::string& detail) { return "C005 file="s + kDataFile + ": " + detail; }
};

TEST_F(AppDataTest, AcceptedVersionsLoadTheirObjectsAndInformation) {
  // 20 and 34 are the ends of the accepted range, as 19 and 35 are refused further down. 21 is on
  // the other side of the change in what the file's information holds.
  for (const int version : {20, 21, 34}) {
    // Each version starts over, so the count of two below can't come from the version before.
    SetUp();
    WadFile wad;
    wad.version = version;
    wad.records = {Plain("/pages/Main.zml"), Errors("errors", {"H015.en", "Not here", "Gone.", "S030.de", "Pfad", ""}),
                   Plain("ident", "GCIdentity")};
    ASSERT_EQ(Load(wad), "none") << version;

    EXPECT_EQ(global_->GetWadVersion(), version);
    EXPECT_EQ(global_->GetWadInfo(), wad.header) << version;
    refptr<GCacheObj> page = Cached("/pages/main.zml");
    // Asked for in lower case, while the name keeps the spelling of the file.
    ASSERT_TRUE(page) << version;
    EXPECT_EQ(page->GetName(), "/pages/Main.zml");
    EXPECT_FALSE(page->IsDirty());
    // An object from the file is clean but counts as expired after loading.
    EXPECT_TRUE(page->IsExpired());
    refptr<GCacheObj> errors = Cached("errors");
    ASSERT_TRUE(errors) << version;
    EXPECT_STREQ(errors->ClassName(), "GCErrors");
    // Loading the record also makes this very object the engine's error object, not a copy of it.
    EXPECT_EQ(global_->GetErrorObject().get(), errors.get());
    EXPECT_TRUE(global_->HasErrorObject());
    // A plain object of the same name has the same base record, so its length marks where the
    // count and the entries begin.
    const std::string entries = RecordOf("GCErrors", *errors).bytes.substr(Plain("errors").bytes.size());
    // Both orders are accepted, since the entries come out of a hash and their order is no part of
    // the format.
    EXPECT_TRUE(entries == "2{H015.en\0Not here\0Gone.\0S030.de\0Pfad\0\0}"s ||
                entries == "2{S030.de\0Pfad\0\0H015.en\0Not here\0Gone.\0}"s)
        << entries;
    EXPECT_FALSE(Cached("ident")) << "identities are read and dropped";
    EXPECT_EQ(cache_->Count(), 2u);

    const refptr<ZenItem>& info = global_->GetWadValues();
    ASSERT_TRUE(info);
    // Version 20 still yields a value, but an undefined one without items, so the item checks are
    // left out.
    if (version == 20) {
      EXPECT_EQ(info->Type(), ZEN_UNDEF);
      continue;
    }
    struct Item {
      const char* name;
      int type;
      const char* text;
    } const items[] = {
        {"appname", ZEN_STRING, "shop"},          {"timestamp", ZEN_DATETIME, "2026-03-04 05:06:07"},
        {"build_host", ZEN_STRING, "buildhost"},  {"build_user", ZEN_STRING, "builder"},
        {"wad_version", ZEN_NUMBER, nullptr},     {"morvance_version", ZEN_STRING, "3.2.13"},
    };
    // The number of items must hold before the loop reads six positions.
    ASSERT_EQ(info->GetData()->ListCount(), 6);
    for (int i = 0; i < 6; ++i) {
      refptr<ZenItem> item = info->GetListItem(i);
      EXPECT_EQ(item->GetName(), items[i].name);
      EXPECT_EQ(item->Type(), items[i].type) << items[i].name;
      // The table has no text for wad_version, because its value is the version of the current
      // round.
      EXPECT_EQ(item->GetCStr(), items[i].text ? items[i].text : std::to_string(version).c_str()) << items[i].name;
    }
    // Position 4 is wad_version. With precision 0 it prints as "34", without decimals.
    EXPECT_EQ(info->GetListItem(4)->GetData()->Precision(), 0);
  }
}

TEST_F(AppDataTest, TagsCountsAndEndLines) {
  struct Case {
    const char* what;
    std::vector<WadRecord> records;
    std::string count;
    const char* end_line;
    std::set<std::string> cached;  // the names of the records that stay cached
  } cases[] = {
      {"tags in any case", {Plain("a", "gcacheobj"), Plain("b", "GCACHEOBJ"), {"gCErRoRs", Errors("c", {}).bytes}}, "",
       "--WAD::END--\n", {"a", "b", "c"}},
      {"dropped kinds leave nothing",
       {Plain("i", "GCIdentity"), Plain("z", "gczulnode"), Plain("p", "GCParam"), Plain("r", "GCRights"),
        Plain("m", "GCMutex")},
       "", "--WAD::END--\n", {}},
      {"count 0 reads no records", {}, "0", "--WAD::END--\n", {}},
      {"a negative count reads no records", {}, "-3", "--WAD::END--\n", {}},
      {"the end line without regard to case", {Plain("a")}, "", "--wad::end--\n", {"a"}},
  };
  for (Case& c : cases) {
    // Done once for each case and not for each version, so version 34 is read into the cache that
    // version 20 has filled.
    SetUp();
    WadFile wad;
    wad.records = c.records;
    wad.count = c.count;
    wad.end_line = c.end_line;
    // The byte before the end line is consumed whatever it is.
    wad.before_end = '-';
    for (const int version : {20, 34}) {
      wad.version = version;
      ASSERT_EQ(Load(wad), "none") << c.what << ", version " << version;
      std::set<std::string> names;
      // A record begins with the object's name and its NUL.
      for (const WadRecord& record : c.records) {
        // c_str() ends at the first NUL and so yields just the name. Dropped kinds give null and
        // stay out of the set.
        if (refptr<GCacheObj> obj = Cached(record.bytes.c_str())) names.insert(obj->GetName().c_str());
      }
      EXPECT_EQ(names, c.cached) << c.what << ", version " << version;
      // Also catches an object cached under a name the loop didn't ask for. On the second version
      // it holds only if repeated names replace their objects.
      EXPECT_EQ(cache_->Count(), c.cached.size()) << c.what;
    }
  }
}

TEST_F(AppDataTest, ARepeatedNameReplacesTheFirstObject) {
  // The names differ only in case and so share one key. The GUIDs tell which of the two objects
  // the cache kept.
  refptr<GCacheObj> first = new GCacheObj("Twice", nullptr);
  first->SetGuid("first");
  refptr<GCacheObj> second = new GCacheObj("twice", nullptr);
  second->SetGuid("second");
  WadFile wad;
  wad.records = {RecordOf("GCacheObj", *first), RecordOf("GCacheObj", *second)};
  ASSERT_EQ(Load(wad), "none");
  EXPECT_EQ(cache_->Count(), 1u);
  EXPECT_EQ(Cached("twice")->GetGuid(), "second");
}

TEST_F(AppDataTest, MalformedFilesRaiseTheirErrorsAndKeepWhatWasInserted) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing. Each one makes a single
    // change to an otherwise good file.
    void (*change)(WadFile& wad);
    std::string error;
    bool keeps_first = false;  // the good record before the fault stays cached
  } cases[] = {
      {"version 19", [](WadFile& w) { w.version = 19; },
       C005("Obsolete WAD-version found! Please create a newer WAD-file.")},
      {"version 35", [](WadFile& w) { w.version = 35; },
       C005("Too new WAD-version found! Please update to use a newer DLL.")},
      {"no @ after the version", [](WadFile& w) { w.version_marker = "#"; },
       C005("Cannot read version info in WAD-file!")},
      {"no version", [](WadFile& w) { w.header += "x"; }, C005("Cannot read version info in WAD-file!")},
      {"no @ after the count", [](WadFile& w) { w.count_marker = ":"; },
       C005("Cannot read object-count in WAD-file!")},
      {"an unknown tag", [](WadFile& w) { w.records.push_back(Plain("c", "GCContent")); },
       C005("GCache::Read: Not a CacheObject: 'GCContent'"), true},
      {"a tag of 129 bytes", [](WadFile& w) { w.records.push_back(Plain("c", std::string(129, 'T').c_str())); },
       C005("GCache::Read: Not a CacheObject: '" + std::string(128, 'T') + "'"), true},
      {"a record cut short", [](WadFile& w) { w.records.push_back({"GCacheObj", "c\0"s "12:T"s}); },
       C005("Stream failure after reading object 'GCacheObj'"), true},
      {"a record without its colon", [](WadFile& w) { w.records.push_back({"GCacheObj", "c\0"s "12T\0\0"s}); },
       C005("GCacheObj::Read: Unable to read the CacheObject 'c'"), true},
      {"a kind's record error", [](WadFile& w) { w.records.push_back({"GCErrors", Plain("e").bytes + "0#}"}); },
       C005("GCErrors::Read: Expected '{' got '#'"), true},
      {"an end line short of two dashes", [](WadFile& w) { w.end_line = "--WAD::END\n"; },
       C005("GCache::Read: Expected '--WAD::END--' got '--WAD::END'"), true},
  };
  // Faults in the version or the count come before any record, so nothing is cached. Faults in a
  // record or the end line come after "first" was inserted, and it stays. An overlong tag is
  // reported with its first 128 bytes only.
  for (const Case& c : cases) {
    for (const int version : {20, 34}) {
      SetUp();
      WadFile wad;
      wad.version = version;
      wad.records = {Plain("first")};
      c.change(wad);
      EXPECT_EQ(Load(wad), c.error) << c.what << ", version " << version;
      // The double negation turns the pointer into a bool, so it can be compared with the flag.
      EXPECT_EQ(!!Cached("first"), c.keeps_first) << c.what << ", version " << version;
    }
  }
}

// A version-34 file of pairs of a plain object and error texts with a title
// of noise_length random letters.
WadFile LargeFile(int pairs, int noise_length) {
  WadFile wad;
  // The fixed start makes the same letters on each run, so the file's size and the damaged places
  // below don't vary.
  uint32_t state = 12345;
  for (int i = 0; i < pairs; ++i) {
    std::string noise;
    for (int k = 0; k < noise_length; ++k) {
      // Unsigned 32-bit arithmetic wraps by definition, which this generator depends on.
      state = state * 1103515245u + 12345u;
      // Takes the upper 16 bits, because the low bits of such a generator repeat after short
      // periods and would make the noise easy to compress.
      noise += static_cast<char>('a' + (state >> 16) % 26);
    }
    const std::string name = "object " + std::to_string(i);
    refptr<GCacheObj> plain = new GCacheObj(name.c_str(), nullptr);
    wad.records.push_back(RecordOf("GCacheObj", *plain));
    refptr<GCErrors> errors = new GCErrors(("errors " + std::to_string(i)).c_str());
    WadRecord record = RecordOf("GCErrors", *errors);
    // An error object without entries ends in the three bytes "0{}", which give way to one entry:
    // the noise as title and 4000 equal letters as text. The first hardly compresses, the second
    // almost vanishes and expands again on reading.
    record.bytes.replace(record.bytes.size() - 3, 3, "1{W001.en\0"s + noise + "\0"s + std::string(4000, 'r') + "\0}"s);
    wad.records.push_back(record);
  }
  return wad;
}

TEST_F(AppDataTest, LargeBodiesCrossTheBuffersIntact) {
  const WadFile wad = LargeFile(6, 30000);
  // Guards the test's purpose: if the buffer grew or the noise shrank, the body might no longer
  // cross several buffers.
  ASSERT_GT(testing_support::WadBytes(wad).size(), 3 * cstreambuf::kBufferSize);
  for (const int version : {20, 34}) {
    SetUp();
    WadFile versioned = wad;
    versioned.version = version;
    ASSERT_EQ(Load(versioned), "none") << version;
    // Six pairs of two objects each.
    EXPECT_EQ(cache_->Count(), 12u);
    // "errors 5" is the last record of the file, so a byte lost or doubled at an earlier buffer
    // edge would show here at the latest.
    EXPECT_EQ(RecordOf("GCErrors", *Cached("errors 5")).bytes, wad.records.back().bytes) << version;
  }
}

TEST_F(AppDataTest, DamagedCompressedBodiesRaiseC005) {
  // Compressed, the body fills the raw buffer; inflated, the data buffer
  // several times.
  const std::string bytes = testing_support::WadBytes(LargeFile(2, 8000));
  ASSERT_GT(bytes.size(), cstreambuf::kBufferSize);
  // The damage is kept to the body: it starts after the header and three further bytes, and ends
  // before the closing kWadChecksumLength bytes.
  const size_t body_start = WadFile().header.size() + 3;
  const size_t body_end = bytes.size() - kWadChecksumLength;
  std::set<std::string> errors;
  const auto expect_c005 = [&](const std::string& damaged, const std::string& what) {
    SetUp();
    const std::string error = Load(damaged);
    EXPECT_EQ(error.substr(0, 5), "C005 ") << what << ": " << error;
    // Keeps the first 12 characters of the detail, just as many as "zlib error -" has. If no error
    // came, the text is "none", the search fails, npos + 2 wraps to 1 and substr still gets a
    // valid position.
    errors.insert(error.substr(error.find(": ") + 2, 12));
  };
  // A step of 97 bytes samples the body, since each cut needs a whole load.
  for (size_t cut = body_start; cut < body_end; cut += 97) expect_c005(bytes.substr(0, cut), "cut at " + std::to_string(cut));
  for (size_t at = body_start; at < body_end; at += 89) {
    std::string flipped = bytes;
    // Flips one bit and keeps the length. As 89 leaves 1 when divided by 8, the bit moves on by
    // one with each sample and all eight positions get their turn.
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
    expect_c005(flipped, "bit flip at " + std::to_string(at));
  }
  EXPECT_TRUE(errors.count("zlib error -")) << "the compressed stream itself reports the damage";
}

TEST_F(AppDataTest, AHeldCacheMutexTimesOutWithW002AndReadsNothing) {
  // Short limits, so that the expected timeout doesn't hold up the run.
  cache_->SetTimeouts(50, 50);
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(WadFile()));
  MutexHolder held(*cache_);
  const std::string location = LockTimeoutLocation([&] { cache_->Read(fd.get(), *global_); });
  // The location is a source name and a line number. The pattern leaves the number open, as it
  // changes with edits.
  EXPECT_TRUE(std::regex_match(location, std::regex("appdata:[0-9]+"))) << location;
  // No header was stored either, so the lock has to be taken before the file's information reaches
  // the engine.
  EXPECT_EQ(global_->GetWadInfo(), "");
}

}  // namespace
