// Test helper: scripted tachograph cards with the EF sizes of real ones
// (tests/service/scripted_card.h), and the session setup of a card in the
// scripted layer.
#pragma once

#include <memory>
#include <string>

#include "tests/service/scripted_card.h"

namespace testing_support {

inline constexpr char kHolderNumber[] = "D000012345678001";

// n bytes of an EF's content, different for every EF and offset.
inline Bytes Content(uint16_t identifier, size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((identifier * 7 + i) & 0xFF);
  return bytes;
}

// EF Identification (143 bytes): the card number at 1, the surname and
// first names (ISO 8859-1, code page byte 1) at 65 and 101.
inline Bytes Identification(const std::string& surname, const std::string& first_names,
                            const std::string& number = kHolderNumber) {
  Bytes bytes(143, ' ');
  bytes[0] = 0x1F;
  for (size_t i = 0; i < number.size() && i < 16; ++i) bytes[1 + i] = static_cast<uint8_t>(number[i]);
  bytes[65] = 1;
  for (size_t i = 0; i < surname.size() && i < 35; ++i) bytes[66 + i] = static_cast<uint8_t>(surname[i]);
  bytes[101] = 1;
  for (size_t i = 0; i < first_names.size() && i < 35; ++i) bytes[102 + i] = static_cast<uint8_t>(first_names[i]);
  return bytes;
}

// A signing certificate whose public point has length point_length (the
// signature is one byte shorter).
inline Bytes SigningCertificate(size_t point_length = 65) {
  Bytes point(point_length, 0x11);
  point[0] = 0x04;
  Bytes key = Hex("0608 2A8648CE3D030107");
  key.push_back(0x86);
  key.push_back(static_cast<uint8_t>(point_length));
  key.insert(key.end(), point.begin(), point.end());
  Bytes body = Hex("5F290100 4208FD45432002FFFF01 5F4C07FF534D52445401");
  body.insert(body.end(), {0x7F, 0x49, static_cast<uint8_t>(key.size())});
  body.insert(body.end(), key.begin(), key.end());
  Bytes inner = {0x7F, 0x4E, 0x81, static_cast<uint8_t>(body.size())};
  inner.insert(inner.end(), body.begin(), body.end());
  Bytes certificate = {0x7F, 0x21, 0x81, static_cast<uint8_t>(inner.size())};
  certificate.reserve(certificate.size() + inner.size());
  certificate.insert(certificate.end(), inner.begin(), inner.end());
  return certificate;
}

// A card of the equipment type with one or two generations (version2: the
// second generation's structure version 1.1). Built like real cards: EF ICC
// and EF IC are in the master file only, and the second application holds
// no card certificate (C100).
inline std::shared_ptr<ScriptedCard> TachographCardOf(int type, int generations = 1, bool version2 = false) {
  auto card = std::make_shared<ScriptedCard>();
  card->common[0x0002] = Hex("05 0102030405060708 6531303030303120 07 4142434445 0001");
  card->common[0x0005] = Hex("0A0B0C0D01020304");
  const struct {
    uint16_t id;
    size_t size;
  } sizes[] = {{0xC100, 194}, {0xC108, 194}, {0x050E, 4},     {0x0521, 53},  {0x0502, 1728}, {0x0503, 1152},
               {0x0504, 13780}, {0x0505, 6202}, {0x0506, 1121}, {0x0507, 19},  {0x0508, 46},   {0x0522, 280},
               {0x0509, 300},   {0x050A, 16},   {0x050C, 400},  {0x050D, 900}, {0xC109, 204},  {0x0523, 962},
               {0x0524, 52},    {0x0525, 482},  {0x0526, 302},  {0x0527, 242}, {0x0528, 132},  {0x0529, 242},
               {0x0530, 1},     {0x0531, 20}};
  for (const auto& ef : sizes) card->gen1[ef.id] = Content(ef.id, ef.size);
  card->gen1[0x0501] = {static_cast<uint8_t>(type), 0x00, 0x02, 12, 24, 0x35, 0xD0, 0x00, 0xC8, 0x70};
  card->gen1[0x0520] = Identification("H\xe4kkinen", "\xc5sa Maria");
  if (generations == 2) {
    card->gen2 = card->gen1;
    card->gen2[0x0501] = {static_cast<uint8_t>(type), 0x01, static_cast<uint8_t>(version2 ? 0x01 : 0x00),
                          12, 24, 0x35, 0xD0, 0x00, 0xC8, 0x70, 0x01, 0x90, 0x00, 0x14, 0x00, 0x0A};
    card->gen2[0xC101] = SigningCertificate();
    card->gen2.erase(0xC100);
    card->gen2[0xC108] = Content(0xC108, 204);
  }
  return card;
}

}  // namespace testing_support
