// Bracket matching over a text that arrives in pieces: whatever the cuts,
// the answer is MatchBracket's on the whole text.
#include "common/base/bracketscan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "common/base/strutil.h"

namespace {

// The answer of a scan fed text in pieces cut at every cut-th byte; a NUL
// ends the text as it ends the C text MatchBracket reads.
int FedInPieces(std::string_view text, size_t cut) {
  BracketScan scan;
  for (size_t at = 0; at < text.size(); at += cut) scan.Feed(text.substr(at, cut));
  return scan.Feed(std::string_view("", 1));
}

// Texts where a cut falls between the two bytes of an escape, of a "//", or
// right before a closer, a line feed or a nested opener.
TEST(BracketScan, EveryCutGivesTheWholeTextsAnswer) {
  const std::string_view cases[] = {
      "(a(b)c)",   "(a\\)b)",    "{x // }",      "[a",          "x",          "",
      "\"a(\"",    "''",         "\"a\\\"b\"",   "(a\\",        "<a<b>c>",    "{a{b}c}",
      "[a(b]",     "(a \")\" b)", "(a 'x)",      "(a (b)",      "{a // x\n}", "{a // x",
      "{ { // }\n }", "<a // >", "(a // b)",     "\"a // \"",   "{ \"}\" }",  "<a / / >",
      "{a /\\/ }", "{a/}",       "</>",          "<a //\\> >\n>", "{'//'}",   "<a=\"x>\nb\n\">",
      "((\\))\\)", "{{//}}\n}",  "<a\\",         "{a/",         "{a //\n/ }", "[\"\\\"]\"]",
  };
  for (const std::string_view text : cases) {
    const int whole = MatchBracket(std::string(text).c_str());
    for (size_t cut = 1; cut <= text.size() + 1; ++cut) {
      EXPECT_EQ(FedInPieces(text, cut), whole) << text << " cut every " << cut;
    }
    // Two pieces, cut anywhere.
    for (size_t at = 0; at <= text.size(); ++at) {
      BracketScan scan;
      scan.Feed(text.substr(0, at));
      EXPECT_EQ(scan.Feed(std::string(text.substr(at)) + '\0'), whole) << text << " cut at " << at;
    }
  }
}

// Random texts over the bytes the matching knows, cut at random.
TEST(BracketScan, RandomTextsInRandomPiecesAgreeWithTheWholeText) {
  constexpr std::string_view kBytes("\"'()<>[]{}/\\\nab", 15);
  std::mt19937 random(80);
  for (int round = 0; round < 200000; ++round) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = kBytes[random() % kBytes.size()];
    if (!text.empty()) text[0] = "\"'(<[{"[random() % 6];
    BracketScan scan;
    for (size_t at = 0; at < text.size();) {
      const size_t length = random() % 4;
      scan.Feed(std::string_view(text).substr(at, length));
      at += length;
    }
    ASSERT_EQ(scan.Feed(std::string_view("", 1)), MatchBracket(text.c_str())) << text;
  }
}

// A NUL ends the text for good, a found closer stays found, and a first
// byte that opens nothing stays an error, whatever comes after.
TEST(BracketScan, TheAnswerStaysOnceGiven) {
  const struct {
    std::string_view first;
    std::string_view then;
    int answer;
  } cases[] = {
      {std::string_view("(a\0", 3), ")", 0},
      {std::string_view("(\\\0", 3), ")", 0},
      {"(a)", ")", 2},
      {"(a", ")b)", 2},
      {"x", "()", -1},
      {"", "(a)", 2},
  };
  for (const auto& c : cases) {
    BracketScan scan;
    scan.Feed(c.first);
    EXPECT_EQ(scan.Feed(c.then), c.answer) << c.first << "|" << c.then;
    EXPECT_EQ(scan.Feed(")"), c.answer) << c.first << "|" << c.then;
  }
}

}  // namespace
