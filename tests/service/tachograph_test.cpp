// The tachograph card download against scripted cards: the records of each
// card kind and generation, the APDUs byte for byte, the signature length
// of second-generation cards, status words that ask for another Le, hostile
// cards, and a card pulled at every APDU.
#include "service/tachograph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/gstr_print.h"
#include "tests/service/ddd_records.h"
#include "tests/service/log_capture.h"
#include "tests/service/tachograph_cards.h"

namespace {

using testing_support::Bytes;
using testing_support::DddRecord;
using testing_support::Hex;
using testing_support::ParseDdd;
using testing_support::ScriptedCard;
using testing_support::ScriptedLayer;
using testing_support::TachographCardOf;

// Builds a scripted card, runs a whole download over it in the calling thread and compares the
// outcome with literal expectations. Session wires card, reader and TachographCard together; Run
// drives the download, after which Records parses the collected bytes and Shape turns them into
// short strings. Checks look at three sides: the result code, the records produced, and the card's
// transcript of the APDUs it was sent. Faults are set on the card before its Session runs, through
// the hostile hook, fail_at, pull_at or edited EF maps, so a test needs a new card for each fault.
constexpr char kReader[] = "Reader";

// One session over a scripted card in a scripted reader.
struct Session {
  // The card goes into the reader before Connect, and the handle and protocol that Connect fills
  // in are what the setup passes on, so these steps must keep their order. The setup also holds
  // the addresses of layer and stop, which ties the TachographCard to this very object.
  explicit Session(std::shared_ptr<ScriptedCard> inserted, const char* exclude = "") : card(std::move(inserted)) {
    layer.PlugReader(kReader);
    layer.Insert(kReader, card);
    platform::SCARDHANDLE handle = 0;
    uint32_t protocol = 0;
    layer.Connect(1, kReader, platform::SCARD_SHARE_EXCLUSIVE, 3, &handle, &protocol);
    CardSessionSetup setup;
    setup.layer = &layer;
    setup.context = 1;
    setup.reader = kReader;
    setup.card = handle;
    setup.protocol = protocol;
    setup.stop = &stop;
    setup.exclude = exclude;
    // CardPulledAtEveryApdu runs one session for each of more than 150 APDUs, so any wait for a
    // removal that a session makes is multiplied there.
    setup.removal_wait_ms = 50;
    tachograph = std::make_unique<TachographCard>(std::move(setup));
  }

  int Run() { return tachograph->SelectApplication(); }

  std::vector<DddRecord> Records() const {
    std::string bytes;
    // The download is a chain of blocks; they are joined first so that the parser sees one
    // continuous string and block borders play no part in the records.
    for (const GDataBuffer::Block* block = tachograph->download().FirstBlock(); block; block = block->Next()) {
      bytes.append(reinterpret_cast<const char*>(block->Bytes()), static_cast<size_t>(block->Length()));
    }
    return ParseDdd(bytes);
  }

  // "id/kind/length" of every record, or the text of an error record.
  std::vector<std::string> Shape() const {
    std::vector<std::string> shape;
    for (const DddRecord& record : Records()) {
      char text[64];
      // An EF of 25 bytes gives "0002/0/25". Kinds appear as plain numbers: 0 and 1 are
      // first-generation data and signature, 2 and 3 the same for the second generation, 255 an
      // error. The length of an error record is that of its text, so rewording a message changes
      // the number in front of it too.
      std::snprintf(text, sizeof(text), "%04X/%d/%zu", record.identifier, record.kind, record.data.size());
      shape.push_back(record.kind == kDddError ? std::string(text) + " " + record.data : text);
    }
    return shape;
  }

  ScriptedLayer layer;
  std::shared_ptr<ScriptedCard> card;
  std::atomic<bool> stop{false};
  // Declared last so that it is destroyed first: the object was given pointers to layer and stop,
  // which must still exist while its destructor runs.
  std::unique_ptr<TachographCard> tachograph;
};

// The data and signature records of EFs: "id/0/size" then "id/1/128" for the
// signed ones.
std::vector<std::string> Signed1(const std::vector<std::pair<uint16_t, size_t>>& efs) {
  std::vector<std::string> shape;
  for (const auto& [id, size] : efs) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04X/0/%zu", id, size);
    shape.push_back(text);
    // Only identifiers whose high byte is 05 get a signature line. {0x0501, 10} gives "0501/0/10"
    // and "0501/1/128", while {0xC100, 194} gives just "C100/0/194", as the certificates are
    // expected unsigned.
    if ((id >> 8) == 0x05) {
      std::snprintf(text, sizeof(text), "%04X/1/128", id);
      shape.push_back(text);
    }
  }
  return shape;
}

TEST(CardHolderTest, CleanedForFileNames) {
  const struct {
    const char* holder;
    const char* cleaned;
  } cases[] = {
      {"A_Hakkinen_D000012345678001", "A_Hakkinen_D000012345678001"},
      {"\xc5_H\xe4kkinen_D0001", "A_Hakkinen_D0001"},
      {"\xc9_\xd6str\xf6m \xdc\xfc\xe9\xc4\xe5", "E_Ostrom_UueAa"},
      {"a*b\"c/d\\e[f]g:h;i|j=k", "abcdefghijk"},
      {"50% Mo ller", "50__Mo_ller"},
      {"x\x01y\x7f\x80z\xff", "x_y\x7f_z_"},
      {"\xdf\xf1", "__"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_card_holder(c.holder), c.cleaned) << c.holder;
  }
}

TEST(TachographTest, FirstGenerationDriverCardRecordsAndApdus) {
  testing_support::LogCapture log;
  // The clock is pinned because the run writes the time to the card. 1767323045 seconds are
  // 0x695735A5, the four data bytes of the UPDATE BINARY expected at the end of the transcript.
  platform::SetNowForTest(1767323045000);  // 2026-01-02 03:04:05 UTC
  Session session(TachographCardOf(1));
  EXPECT_EQ(session.Run(), kCardComplete);
  platform::ClearNowForTest();

  std::vector<std::string> expected = {"0002/0/25", "0005/0/8"};
  for (const std::string& part : Signed1({{0x0501, 10}, {0xC100, 194}, {0xC108, 194}, {0x0520, 143}, {0x050E, 4},
                                          {0x0521, 53}, {0x0502, 1728}, {0x0503, 1152}, {0x0504, 13780},
                                          {0x0505, 6202}, {0x0506, 1121}, {0x0507, 19}, {0x0508, 46},
                                          {0x0522, 280}})) {
    expected.push_back(part);
  }
  EXPECT_EQ(session.Shape(), expected);
  EXPECT_EQ(session.tachograph->holder(), "\xc5_H\xe4kkinen_D000012345678001");
  EXPECT_EQ(session.tachograph->equipment_type(), 1);

  const std::vector<Bytes>& apdus = session.card->transcript;
  // READ BINARY carries its offset in the third and fourth byte and Le in the last, where 00 asks
  // for 256 bytes. After 25 bytes the next read starts at 0x0019 and meets the end of the file.
  // The signing command ends in 80, which asks for the 128 signature bytes that Signed1 expects.
  const std::vector<Bytes> first = {
      Hex("00A4020C020002"), Hex("00B0000000"), Hex("00B0001900"),  // EF ICC: 25 bytes, then the end
      Hex("00A4020C020005"), Hex("00B0000000"), Hex("00B0000800"),  // EF IC
      Hex("00A4040C06FF544143484F"),                                // DF Tachograph
      Hex("00A4020C020501"), Hex("00B0000000"), Hex("00B0000A00"),  // EF Application_Identification
      Hex("802A9000"),       Hex("002A9E9A80"),                     // hashed and signed
      Hex("00A4020C02C100"),
  };
  ASSERT_GT(apdus.size(), first.size());
  EXPECT_EQ(std::vector<Bytes>(apdus.begin(), apdus.begin() + static_cast<long>(first.size())), first);
  // The end: no second generation, EF Card_Download set to the time.
  const size_t tail = apdus.size() - 3;
  // Just before the last three APDUs stands a 2A command, the signature of the last EF in the
  // list. The card's download time is therefore updated only after everything in the first
  // generation has been read and signed. The final SELECT asks for a second application that this
  // card lacks, and the run still counts as complete.
  EXPECT_EQ(Bytes(apdus[tail - 1].begin(), apdus[tail - 1].begin() + 2), Hex("002A"));
  EXPECT_EQ(std::vector<Bytes>(apdus.begin() + static_cast<long>(tail), apdus.end()),
            (std::vector<Bytes>{Hex("00A4020C02050E"), Hex("00D6000004695735A5"), Hex("00A4040C06FF534D524454")}));
  EXPECT_NE(log.Text().find("SCard: Found card holder H\xe4kkinen, \xc5"), std::string::npos);
}

// The lists of the other card kinds, and the second generation.
TEST(TachographTest, EachKindAndGenerationReadsItsList) {
  const struct {
    int type;
    int generations;
    bool version2;
    std::vector<uint16_t> data2;  // the second generation's data records, in order
  } cases[] = {
      {2, 1, false, {}},
      {3, 1, false, {}},
      {4, 1, false, {}},
      // The second generation repeats EF ICC and EF IC and has no C100.
      {1, 2, false, {0x0002, 0x0005, 0x0501, 0xC101, 0xC108, 0xC109, 0x0520, 0x050E, 0x0521, 0x0502, 0x0503, 0x0504,
                     0x0505, 0x0506, 0x0507, 0x0508, 0x0522, 0x0523, 0x0524}},
      {1, 2, true, {0x0002, 0x0005, 0x0501, 0xC101, 0xC108, 0xC109, 0x0520, 0x050E, 0x0521, 0x0502, 0x0503, 0x0504,
                    0x0505, 0x0506, 0x0507, 0x0508, 0x0522, 0x0523, 0x0524, 0x0525, 0x0526, 0x0527, 0x0528, 0x0529,
                    0x0530}},
      {2, 2, true, {0x0002, 0x0005, 0x0501, 0xC101, 0xC108, 0xC109, 0x0520, 0x050E, 0x0521, 0x0509, 0x050A, 0x0502,
                    0x0503, 0x0504, 0x0505, 0x0506, 0x0507, 0x0508, 0x0522, 0x0523, 0x0524, 0x0525, 0x0526, 0x0527,
                    0x0528, 0x0529, 0x0530, 0x0531}},
      {3, 2, false, {0x0002, 0x0005, 0x0501, 0xC108, 0xC109, 0x0520, 0x050C}},
      {4, 2, true, {0x0002, 0x0005, 0x0501, 0xC108, 0xC109, 0x0520, 0x050D}},
  };
  // Indexed by card type, hence the empty entry for 0. The helper puts the same EFs on a card of
  // any type, so these lists prove that the type decides what is read: a type 3 card holds 0502 as
  // well, yet it must not appear.
  const std::vector<uint16_t> lists1[] = {
      {},
      {0x0501, 0xC100, 0xC108, 0x0520, 0x050E, 0x0521, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506, 0x0507, 0x0508, 0x0522},
      {0x0501, 0xC100, 0xC108, 0x0520, 0x050E, 0x0521, 0x0509, 0x050A, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506, 0x0507,
       0x0508, 0x0522},
      {0x0501, 0xC100, 0xC108, 0x050C},
      {0x0501, 0xC100, 0xC108, 0x050D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", generations " << c.generations);
    Session session(TachographCardOf(c.type, c.generations, c.version2));
    EXPECT_EQ(session.Run(), kCardComplete);
    std::vector<uint16_t> data1;
    std::vector<uint16_t> data2;
    for (const DddRecord& record : session.Records()) {
      ASSERT_NE(record.kind, kDddError) << record.data;
      // EF ICC and EF IC are read from the master file under the first-generation kind as well;
      // the filter drops them so that lists1 holds the application's EFs alone. The
      // second-generation lists are compared unfiltered and therefore start with 0002 and 0005.
      if (record.kind == kDddData1 && record.identifier > 0x0005) data1.push_back(record.identifier);
      if (record.kind == kDddData2) data2.push_back(record.identifier);
      // Every signature follows its data; a second-generation one is as
      // long as the certificate's point says.
      if (record.kind == kDddSignature1) {
        EXPECT_EQ(record.data.size(), 128u);
      }
      if (record.kind == kDddSignature2) {
        EXPECT_EQ(record.data.size(), 64u);
      }
    }
    EXPECT_EQ(data1, lists1[c.type]);
    EXPECT_EQ(data2, c.data2);
    EXPECT_EQ(testing_support::DddStructureFault(session.Records()), "");
    if (c.generations == 2) {
      // This holds for types 3 and 4 too, although C101 is not among the data records expected of
      // them.
      EXPECT_EQ(session.tachograph->signature_length(), 64);
    }
  }
}

// The second generation's records of EF ICC and EF IC come from the master
// file, whether the card keeps them there only (as real cards do) or also in
// the second application: the master file is selected, both are read (as
// second-generation records, unsigned, the holder text kept), and the
// application is selected again for the rest. A card certificate the second
// application does not have is left out; a card that has one still gives
// its record, and the first generation still names a missing one.
TEST(TachographTest, SecondGenerationReadsIccAndIcFromTheMasterFile) {
  const struct {
    const char* layout;
    bool in_application;
  } layouts[] = {{"master file only", false}, {"also in the application", true}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.layout);
    auto card = TachographCardOf(1, 2);
    if (layout.in_application) {
      // Same length as the master file's EF but other content: this copy starts with 2 * 7 = 0x0E,
      // the master's with 0x05. The shape "0002/2/25" is thus equal in both layouts, and only the
      // byte comparison below shows which of the two was read.
      card->gen2[0x0002] = testing_support::Content(0x0002, 25);
      card->gen2[0x0005] = testing_support::Content(0x0005, 8);
    }
    Session session(card);
    EXPECT_EQ(session.Run(), kCardComplete);
    const std::vector<std::string> shape = session.Shape();
    const auto second = std::find(shape.begin(), shape.end(), "0002/2/25");
    ASSERT_NE(second, shape.end()) << testing::PrintToString(shape);
    ASSERT_LE(second + 5, shape.end());
    // C101 has 112 bytes: a 65-byte point, 12 bytes of key fields before it, 27 bytes of other
    // fields with the key's header, and two outer headers of 4 bytes each. The 64-byte signature
    // of 0501 is one byte shorter than the point.
    EXPECT_EQ(std::vector<std::string>(second, second + 5),
              (std::vector<std::string>{"0002/2/25", "0005/2/8", "0501/2/16", "0501/3/64", "C101/2/112"}));
    for (const std::string& record : shape) EXPECT_EQ(record.find("/255/"), std::string::npos) << record;
    for (const DddRecord& record : session.Records()) {
      if (record.kind == kDddData2 && (record.identifier == 0x0002 || record.identifier == 0x0005)) {
        const Bytes& master = card->common[record.identifier];
        EXPECT_EQ(record.data, std::string(master.begin(), master.end())) << record.identifier;
      }
    }
    EXPECT_EQ(session.tachograph->holder(), "\xc5_H\xe4kkinen_D000012345678001");
    const std::vector<Bytes>& apdus = session.card->transcript;
    const auto selected = std::find(apdus.begin(), apdus.end(), Hex("00A4040C06FF534D524454"));
    // Guards the iterator arithmetic that follows; if the application was never selected, find
    // returns the end and the test stops here.
    ASSERT_LE(selected + 8, apdus.end());
    EXPECT_EQ(std::vector<Bytes>(selected, selected + 3),
              (std::vector<Bytes>{Hex("00A4040C06FF534D524454"), Hex("00A4000C023F00"), Hex("00A4020C020002")}));
    const auto again = std::find(selected + 1, apdus.end(), Hex("00A4040C06FF534D524454"));
    ASSERT_NE(again, apdus.end());
    // Three steps back from the second application SELECT, because EF IC takes three APDUs: its
    // SELECT, a read at offset 0, and a read at offset 8 that meets the end.
    EXPECT_EQ(*(again - 3), Hex("00A4020C020005"));
    // The order of APDUs differs from the order of records. C101 is selected first, ahead of 0501,
    // whereas its record comes after 0501 and its signature: the signature length has to be known
    // before the first EF is signed.
    EXPECT_EQ(*(again + 1), Hex("00A4020C02C101"));
    // C100 is still asked for in the second application. Its absence shows only in the transcript,
    // since the loop above allows no error record.
    EXPECT_NE(std::find(again, apdus.end(), Hex("00A4020C02C100")), apdus.end());
  }

  auto holding = TachographCardOf(1, 2);
  holding->gen2[0xC100] = testing_support::Content(0xC100, 204);
  Session with_certificate(holding);
  EXPECT_EQ(with_certificate.Run(), kCardComplete);
  const std::vector<std::string> records = with_certificate.Shape();
  EXPECT_NE(std::find(records.begin(), records.end(), "C100/2/204"), records.end());

  auto first_only = TachographCardOf(1);
  first_only->gen1.erase(0xC100);
  Session without(first_only);
  EXPECT_EQ(without.Run(), kCardWithErrors);
  const std::vector<std::string> errors = without.Shape();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "C100/255/36 Selecting EF C100 gave status 0x6A82"),
            errors.end())
      << testing::PrintToString(errors);
}

// The signature length of the second generation, from the signing
// certificate's public point.
TEST(TachographTest, SignatureLengthFromTheSigningCertificate) {
  const Bytes good = testing_support::SigningCertificate();
  Bytes not_uncompressed = good;
  // The point is the last field of the certificate, so 65 bytes from the end lies its leading
  // 0x04, the mark of an uncompressed point. 0x02 marks a compressed one.
  not_uncompressed[not_uncompressed.size() - 65] = 0x02;
  Bytes wrong_version_length = good;
  // Bytes 0 to 7 are the two outer headers, 8 and 9 the tag 5F29, and 10 its length.
  wrong_version_length[10] = 0x02;  // 5F29 of length 2
  const struct {
    const char* name;
    Bytes certificate;
    int length;
  } cases[] = {
      {"P-256 point", good, 64},
      {"P-384 point", testing_support::SigningCertificate(97), 96},
      {"point too long for one Le byte", testing_support::SigningCertificate(255), 0},
      {"compressed point", not_uncompressed, 0},
      {"field of the wrong length", wrong_version_length, 0},
      {"cut short", Bytes(good.begin(), good.begin() + 100), 0},
      {"empty", {}, 0},
      {"length running past the end", Hex("7F2181FF7F4E"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = TachographCardOf(1, 2);
    card->gen2[0xC101] = c.certificate;
    Session session(card);
    // A certificate that yields no length is not an error of the card: the run stays complete, the
    // length is 0 and the second generation comes without signatures. In the cut case, for
    // instance, the outer header announces 108 bytes and only 96 follow.
    EXPECT_EQ(session.Run(), kCardComplete);
    EXPECT_EQ(session.tachograph->signature_length(), c.length);
    int signatures2 = 0;
    for (const DddRecord& record : session.Records()) signatures2 += record.kind == kDddSignature2;
    EXPECT_EQ(signatures2 > 0, c.length > 0);
  }
}

// Status words that ask for another Le, and hostile answers.
TEST(TachographTest, StatusWordsAndHostileAnswers) {
  // Despite its name this is the SELECT of EF 0520; the check below uses it to find the reads that
  // belong to that EF.
  const Bytes read_0520 = Hex("00A4020C020520");
  const auto on_ef = [](uint16_t id, std::function<std::optional<Bytes>(const Bytes&)> answer) {
    // The hook is a const lambda and is copied into the card as a std::function. The shared
    // pointer lets it change the flag and keeps one flag across the copies, while each call of
    // on_ef starts a new one.
    auto selected = std::make_shared<bool>(false);
    return [id, answer, selected](const Bytes& apdu) -> std::optional<Bytes> {
      // Any SELECT sets the flag anew. Only one with a two-byte identifier is 7 bytes long, so
      // selecting an application by its six-byte name always clears it. Returning nullopt leaves
      // the answer to the card itself.
      if (apdu[1] == 0xA4) *selected = apdu.size() == 7 && (apdu[5] << 8 | apdu[6]) == id;
      if (!*selected || apdu[1] != 0xB0) return std::nullopt;
      return answer(apdu);
    };
  };
  const struct {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> hostile;
    std::vector<uint8_t> les;  // the Le of every read of EF 0520
    int result;
    std::string error;  // an error record's text, when one is expected
  } cases[] = {
      {"6C80 sets Le", on_ef(0x0520, [](const Bytes& apdu) -> std::optional<Bytes> {
         // The refused read with Le 00 is repeated with 80. The 143 bytes then arrive as 128 and
         // 15, and a fourth read meets the end, hence 00, 80, 80, 80: the new Le stays in use for
         // the rest of the EF.
         if (apdu[4] != 0x80) return Hex("6C80");
         return std::nullopt;
       }),
       {0x00, 0x80, 0x80, 0x80}, kCardComplete, ""},
      {"6700 halves Le", on_ef(0x0520, [](const Bytes& apdu) -> std::optional<Bytes> {
         // Le 0 means 256, so the first halving gives 80 and the second 40. At 64 bytes a read,
         // 143 bytes need three reads (64, 64, 15) and one more at the end, which makes four times
         // 40.
         if (apdu[4] == 0 || apdu[4] > 0x40) return Hex("6700");
         return std::nullopt;
       }),
       {0x00, 0x80, 0x40, 0x40, 0x40, 0x40}, kCardComplete, ""},
      {"6700 down to Le 1 ends the EF", on_ef(0x0520, [](const Bytes&) -> std::optional<Bytes> { return Hex("6700"); }),
       {0x00, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, kCardComplete, ""},
      {"6C00 for ever", on_ef(0x0520, [](const Bytes&) -> std::optional<Bytes> { return Hex("6C00"); }), {}, kCardWithErrors,
       "Download of EF 0520 gave status 0x6C00"},
      {"endless data", on_ef(0x0520, [](const Bytes&) -> std::optional<Bytes> {
         // Full answers without end would otherwise keep the loop going. 127 of them hold 32512
         // bytes, and the 128th passes the 32767 named in the error text.
         Bytes answer(256, 'x');
         answer.push_back(0x90);
         answer.push_back(0x00);
         return answer;
       }),
       {}, kCardWithErrors, "EF 0520 is longer than 32767 bytes"},
      {"select refused", [](const Bytes& apdu) -> std::optional<Bytes> {
         // The status 6700 makes a read try a smaller Le, but on a SELECT it is an error of the
         // EF.
         if (apdu == Hex("00A4020C020503")) return Hex("6700");
         return std::nullopt;
       },
       {}, kCardWithErrors, "Selecting EF 0503 gave status 0x6700"},
      {"hash refused", [](const Bytes& apdu) -> std::optional<Bytes> {
         // Class 80 picks out the hash command, as the signing command has class 00. A failed hash
         // leaves an error record but the card still counts as complete, unlike the other cases
         // with an error.
         if (apdu[0] == 0x80 && apdu[1] == 0x2A) return Hex("6985");
         return std::nullopt;
       },
       {}, kCardComplete, "Hashing of EF 0501 failed with error 0x6985"},
      {"update refused", [](const Bytes& apdu) -> std::optional<Bytes> {
         // D6 is UPDATE BINARY, sent once the data has been read; a refusal there still turns the
         // result into kCardWithErrors.
         if (apdu[1] == 0xD6) return Hex("6581");
         return std::nullopt;
       },
       {}, kCardWithErrors, "Unable to update EF Card_Download (status=0x6581)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = TachographCardOf(1);
    card->hostile = c.hostile;
    Session session(card);
    EXPECT_EQ(session.Run(), c.result);
    if (!c.les.empty()) {
      std::vector<uint8_t> les;
      bool in_0520 = false;
      for (const Bytes& apdu : card->transcript) {
        if (apdu[1] == 0xA4) in_0520 = apdu == read_0520;
        if (in_0520 && apdu[1] == 0xB0) les.push_back(apdu[4]);
      }
      EXPECT_EQ(les, c.les);
    }
    std::vector<std::string> errors;
    for (const DddRecord& record : session.Records()) {
      if (record.kind == kDddError) errors.push_back(record.data);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Looks for one matching record rather than an exact list, because a fault such as the
      // refused hash can strike more than one EF. Without an expected text, no error record at all
      // is allowed.
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end()) << testing::PrintToString(errors);
    }
  }
}

TEST(TachographTest, UnsupportedExcludedAndForeignCards) {
  {
    Session session(TachographCardOf(5));
    EXPECT_EQ(session.Run(), kCardWithErrors);
    // The type is a byte of EF 0501, so that EF and the two of the master file are already
    // recorded and signed as usual when the type turns out to be unsupported. The error is filed
    // under 0501.
    EXPECT_EQ(session.Shape(), (std::vector<std::string>{"0002/0/25", "0005/0/8", "0501/0/10", "0501/1/128",
                                                         "0501/255/29 Card type 5 is not supported!"}));
  }
  {
    // The card's type 1 stands second in the list, after 34. An excluded card ends as
    // kCardNothing, not as an error.
    Session session(TachographCardOf(1), "34,1");
    EXPECT_EQ(session.Run(), kCardNothing);
  }
  {
    auto foreign = TachographCardOf(1);
    // Only the master file's EFs remain, so selecting the application fails. That SELECT must be
    // the last APDU: a card without it is left alone and not reported as faulty.
    foreign->gen1.clear();
    Session session(foreign);
    EXPECT_EQ(session.Run(), kCardNothing);
    EXPECT_EQ(session.card->transcript.back(), Hex("00A4040C06FF544143484F"));
  }
}

// A transmission that fails while the card stays is an error of the EF.
TEST(TachographTest, FailedTransmissionWithTheCardStaying) {
  auto card = TachographCardOf(1);
  // APDUs count from 0: EF ICC takes 0 to 2, EF IC 3 to 5, the application's SELECT is 6 and that
  // of EF 0501 is 7. Any added or dropped APDU before this point moves the fault to another
  // command.
  card->fail_at = 8;  // the first READ BINARY of EF Application_Identification
  Session session(card);
  EXPECT_EQ(session.Run(), kCardWithErrors);
  EXPECT_FALSE(session.tachograph->removed());
  EXPECT_EQ(session.Shape(), (std::vector<std::string>{"0002/0/25", "0005/0/8",
                                                       "FFFF/255/39 SCardTransmit returned error 0x80100016",
                                                       "0501/255/38 Download of EF 0501 gave status 0xFFFF"}));
}

// A card pulled at any APDU of a two-generation download leaves nothing to
// write and no error record after the pull.
TEST(TachographTest, CardPulledAtEveryApdu) {
  // Both generations with short EFs: every kind of APDU, fewer of them.
  const auto short_card = [] {
    auto card = TachographCardOf(1, 2);
    for (auto* files : {&card->gen1, &card->gen2}) {
      for (auto& [id, content] : *files) {
        // EF 0504 alone would need 54 reads of 256 bytes. 300 bytes still take more than one read,
        // so pulls in the middle of an EF stay covered.
        if (content.size() > 300) content.resize(300);
      }
    }
    return card;
  };
  Session complete(short_card());
  ASSERT_EQ(complete.Run(), kCardComplete);
  const int apdus = static_cast<int>(complete.card->transcript.size());
  // Keeps the loop below from passing with little to test if the download ever became short.
  ASSERT_GT(apdus, 150);
  for (int pull_at = 0; pull_at < apdus; ++pull_at) {
    SCOPED_TRACE(pull_at);
    auto card = short_card();
    card->pull_at = pull_at;
    Session session(card);
    ASSERT_EQ(session.Run(), kCardNothing);
    ASSERT_TRUE(session.tachograph->removed());
    // The APDU at which the card is pulled is still entered in the transcript, hence the + 1. A
    // larger count would mean that commands were sent after the pull.
    ASSERT_EQ(static_cast<int>(card->transcript.size()), pull_at + 1);
    for (const DddRecord& record : session.Records()) ASSERT_NE(record.kind, kDddError) << record.data;
  }
}

}  // namespace
