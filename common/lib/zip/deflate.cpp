// The raw-DEFLATE compressor of the ZIP writer: level 5 lazy matching over a
// 64 KB window, blocks ended by symbol counts or by a compression estimate,
// and each block sent stored, with the fixed codes or with its own codes,
// whichever is shortest.
#include "common/lib/zip/deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <vector>

namespace zip {

namespace {

constexpr unsigned kDeflateWindowSize = 32768;
constexpr unsigned kDeflateWindowMask = kDeflateWindowSize - 1;
constexpr unsigned kDeflateMinMatch = 3;
constexpr unsigned kDeflateMaxMatch = 258;
// The lookahead a match search needs: the longest match, the next hash bytes
// and one more.
constexpr unsigned kDeflateMinLookahead = kDeflateMaxMatch + kDeflateMinMatch + 1;
// The farthest distance a match may reach back.
constexpr unsigned kDeflateMaxDistance = kDeflateWindowSize - kDeflateMinLookahead;
// A 3-byte match farther back than this costs more than three literals.
constexpr unsigned kDeflateTooFar = 4096;
constexpr unsigned kDeflateHashBits = 15;
constexpr unsigned kDeflateHashMask = (1u << kDeflateHashBits) - 1;
constexpr unsigned kDeflateHashShift = 5;
constexpr unsigned kDeflateLiteralSymbolLimit = 32767;
constexpr unsigned kDeflateMatchLimit = 32768;
constexpr size_t kDeflateOutputSize = 16384;
constexpr unsigned kDeflateStoredLimit = 32767;
// A block with fewer than one match in this many symbols is taken for
// incompressible bytes.
constexpr unsigned kDeflateLiteralShare = 8;
constexpr unsigned kDeflateMaxBits = 15;
constexpr unsigned kDeflateMaxCodeLengthBits = 7;
constexpr unsigned kDeflateLengthCodes = 29;
constexpr unsigned kDeflateLiteralCodes = 286;
constexpr unsigned kDeflateDistanceCodes = 30;
constexpr unsigned kDeflateCodeLengthCodes = 19;
constexpr unsigned kDeflateEndOfBlock = 256;

// The level-5 search limits.
constexpr unsigned kDeflateGoodLength = 8;
constexpr unsigned kDeflateLazyLimit = 16;
constexpr unsigned kDeflateNiceLength = 32;
constexpr unsigned kDeflateChainLimit = 32;

// RFC 1951's length codes 257..285 and distance codes 0..29.
constexpr std::array<uint16_t, kDeflateLengthCodes> kDeflateLengthBase = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, kDeflateLengthCodes> kDeflateLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, kDeflateDistanceCodes> kDeflateDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, kDeflateDistanceCodes> kDeflateDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code lengths are sent.
constexpr std::array<uint8_t, kDeflateCodeLengthCodes> kDeflateCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A prefix code: bit lengths and the codes bit-reversed for the
// least-significant-first bit order of DEFLATE.
struct DeflateCode {
  std::vector<uint8_t> lengths;
  std::vector<uint16_t> codes;
};

uint16_t ReverseDeflateBits(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return static_cast<uint16_t>(reversed);
}

// The canonical codes of a set of bit lengths (RFC 1951 3.2.2); false when a
// length exceeds 15 bits.
bool AssignDeflateCodes(DeflateCode* code) {
  std::array<unsigned, kDeflateMaxBits + 1> count{};
  for (uint8_t length : code->lengths) {
    if (length > kDeflateMaxBits) return false;
    ++count[length];
  }
  count[0] = 0;
  std::array<unsigned, kDeflateMaxBits + 2> next{};
  unsigned value = 0;
  for (unsigned bits = 1; bits <= kDeflateMaxBits; ++bits) {
    value = (value + count[bits - 1]) << 1;
    next[bits] = value;
  }
  code->codes.assign(code->lengths.size(), 0);
  for (size_t symbol = 0; symbol < code->lengths.size(); ++symbol) {
    const unsigned length = code->lengths[symbol];
    if (length != 0) code->codes[symbol] = ReverseDeflateBits(next[length]++, length);
  }
  return true;
}

// Huffman bit lengths of at most max_bits for the frequencies. At least two
// symbols get a code (a lone used symbol is paired with an unused one) so
// that every code is complete. Among equal weights the shallower subtree is
// taken first, which keeps the code short.
std::vector<uint8_t> BuildDeflateLengths(const std::vector<uint32_t>& frequencies, unsigned max_bits) {
  const size_t symbols = frequencies.size();
  std::vector<uint8_t> lengths(symbols, 0);
  std::vector<size_t> used;
  for (size_t s = 0; s < symbols; ++s)
    if (frequencies[s] != 0) used.push_back(s);
  for (size_t s = 0; used.size() < 2 && s < symbols; ++s)
    if (frequencies[s] == 0) used.push_back(s);
  std::sort(used.begin(), used.end());

  // Nodes: the leaves first, then the merged ones; parent links give depths.
  struct Node {
    uint64_t weight;
    unsigned depth;
    int parent;
  };
  std::vector<Node> nodes;
  nodes.reserve(used.size() * 2);
  using Entry = std::pair<std::pair<uint64_t, unsigned>, int>;  // (weight, depth), node
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (size_t s : used) {
    nodes.push_back({std::max<uint64_t>(frequencies[s], 1), 0, -1});
    queue.push({{nodes.back().weight, 0}, static_cast<int>(nodes.size() - 1)});
  }
  while (queue.size() > 1) {
    const Entry a = queue.top();
    queue.pop();
    const Entry b = queue.top();
    queue.pop();
    const unsigned depth = std::max(a.first.second, b.first.second) + 1;
    nodes.push_back({a.first.first + b.first.first, depth, -1});
    const int merged = static_cast<int>(nodes.size() - 1);
    nodes[a.second].parent = merged;
    nodes[b.second].parent = merged;
    queue.push({{nodes.back().weight, depth}, merged});
  }
  // Depth of each leaf: walk down from the root (the last node).
  std::vector<unsigned> depth(nodes.size(), 0);
  for (size_t n = nodes.size(); n-- > 0;)
    if (nodes[n].parent >= 0) depth[n] = depth[nodes[n].parent] + 1;

  // Clamp to max_bits, then restore the Kraft sum: lengthen the deepest
  // codes below the limit while the code is over-full, then shorten codes
  // while it is under-full, so that the result is complete.
  const uint64_t full = uint64_t{1} << max_bits;
  uint64_t kraft = 0;
  std::vector<unsigned> leaf_length(used.size());
  for (size_t i = 0; i < used.size(); ++i) {
    leaf_length[i] = std::min(depth[i], max_bits);
    kraft += full >> leaf_length[i];
  }
  // Leaves by rising weight: the lightest are lengthened first.
  std::vector<size_t> order(used.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nodes[a].weight < nodes[b].weight; });
  while (kraft > full) {
    size_t pick = order.size();
    for (size_t i : order)
      if (leaf_length[i] < max_bits && (pick == order.size() || leaf_length[i] > leaf_length[pick])) pick = i;
    kraft -= full >> (leaf_length[pick] + 1);
    ++leaf_length[pick];
  }
  while (kraft < full) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const size_t i = *it;
      if (leaf_length[i] > 1 && kraft + (full >> leaf_length[i]) <= full) {
        kraft += full >> leaf_length[i];
        --leaf_length[i];
        break;
      }
    }
  }
  for (size_t i = 0; i < used.size(); ++i) lengths[used[i]] = static_cast<uint8_t>(leaf_length[i]);
  return lengths;
}

DeflateCode MakeDeflateCode(const std::vector<uint32_t>& frequencies, unsigned max_bits) {
  DeflateCode code;
  code.lengths = BuildDeflateLengths(frequencies, max_bits);
  AssignDeflateCodes(&code);
  return code;
}

// The fixed codes of block type 1.
DeflateCode FixedLiteralCode() {
  DeflateCode code;
  code.lengths.assign(288, 8);
  std::fill(code.lengths.begin() + 144, code.lengths.begin() + 256, 9);
  std::fill(code.lengths.begin() + 256, code.lengths.begin() + 280, 7);
  AssignDeflateCodes(&code);
  return code;
}

DeflateCode FixedDistanceCode() {
  DeflateCode code;
  code.lengths.assign(kDeflateDistanceCodes, 5);
  AssignDeflateCodes(&code);
  return code;
}

// One run-length coded code length: the symbol 0..18 and its extra value.
struct DeflateLengthRun {
  uint8_t symbol;
  uint8_t extra;
};

// The code lengths of both trees as one run-length coded sequence: 16
// repeats the previous length 3..6 times, 17 and 18 give 3..10 and 11..138
// zeros.
std::vector<DeflateLengthRun> RunLengthCode(const std::vector<uint8_t>& lengths) {
  std::vector<DeflateLengthRun> runs;
  size_t i = 0;
  while (i < lengths.size()) {
    const uint8_t value = lengths[i];
    size_t n = 1;
    while (i + n < lengths.size() && lengths[i + n] == value) ++n;
    i += n;
    if (value == 0) {
      while (n >= 11) {
        const size_t take = std::min<size_t>(n, 138);
        runs.push_back({18, static_cast<uint8_t>(take - 11)});
        n -= take;
      }
      if (n >= 3) {
        runs.push_back({17, static_cast<uint8_t>(n - 3)});
        n = 0;
      }
    } else {
      runs.push_back({value, 0});
      --n;
      while (n >= 3) {
        const size_t take = std::min<size_t>(n, 6);
        runs.push_back({16, static_cast<uint8_t>(take - 3)});
        n -= take;
      }
    }
    for (; n > 0; --n) runs.push_back({value, 0});
  }
  return runs;
}

unsigned RunExtraBits(uint8_t symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

}  // namespace

// The compressor's working state; see Deflater.
struct Deflater::State {
  // The window: two halves of 32 KB and room for a match compared past the
  // end of the data.
  std::vector<unsigned char> window = std::vector<unsigned char>(2 * kDeflateWindowSize + kDeflateMaxMatch + 8, 0);
  // Hash heads and chain links; position 0 stands for an empty chain.
  // Positions stay below the window's 64 KB, so 16 bits hold them and the
  // tables take half the cache.
  std::vector<uint16_t> head = std::vector<uint16_t>(kDeflateHashMask + 1, 0);
  std::vector<uint16_t> prev = std::vector<uint16_t>(kDeflateWindowSize, 0);
  // The symbols of the current block: a literal or a length less 3, and the
  // distance (0 for a literal).
  std::vector<uint8_t> symbol_value = std::vector<uint8_t>(kDeflateLiteralSymbolLimit + 1);
  std::vector<uint16_t> symbol_distance = std::vector<uint16_t>(kDeflateLiteralSymbolLimit + 1);
  unsigned symbols = 0;
  unsigned matches = 0;
  std::vector<uint32_t> literal_frequency = std::vector<uint32_t>(kDeflateLiteralCodes);
  std::vector<uint32_t> distance_frequency = std::vector<uint32_t>(kDeflateDistanceCodes);
  // Code of each match length 3..258 and of each distance (by the table of
  // small distances and of distances / 128).
  std::array<uint8_t, 256> length_code{};
  std::array<uint8_t, 512> distance_code{};
  DeflateCode fixed_literal = FixedLiteralCode();
  DeflateCode fixed_distance = FixedDistanceCode();

  // Window positions: the current string, the bytes ahead, the start of the
  // current block (negative once it has slid out), the end of the data.
  unsigned strstart = 0;
  unsigned lookahead = 0;
  long block_start = 0;
  bool at_end = false;
  unsigned hash = 0;
  unsigned match_start = 0;
  unsigned nice_length = kDeflateNiceLength;

  // The bit writer and its output buffer.
  uint64_t bit_buffer = 0;
  unsigned bit_count = 0;
  std::vector<unsigned char> output = std::vector<unsigned char>(kDeflateOutputSize);
  size_t output_fill = 0;
  uint64_t output_total = 0;
  bool sink_failed = false;

  const DeflateSource* source = nullptr;
  const DeflateSink* sink = nullptr;
  std::string* error = nullptr;

  State() {
    unsigned code = 0;
    for (unsigned c = 0; c < kDeflateLengthCodes - 1; ++c)
      for (unsigned n = 0; n < (1u << kDeflateLengthExtra[c]); ++n) length_code[code++] = static_cast<uint8_t>(c);
    // Length 258 has a code of its own.
    length_code[255] = kDeflateLengthCodes - 1;
    unsigned distance = 0;
    for (unsigned c = 0; c < 16; ++c)
      for (unsigned n = 0; n < (1u << kDeflateDistanceExtra[c]); ++n) distance_code[distance++] = static_cast<uint8_t>(c);
    distance >>= 7;
    for (unsigned c = 16; c < kDeflateDistanceCodes; ++c)
      for (unsigned n = 0; n < (1u << (kDeflateDistanceExtra[c] - 7)); ++n)
        distance_code[256 + distance++] = static_cast<uint8_t>(c);
  }

  unsigned DistanceCode(unsigned distance_less_one) const {
    return distance_less_one < 256 ? distance_code[distance_less_one] : distance_code[256 + (distance_less_one >> 7)];
  }

  void Fail(const char* text) {
    if (error->empty()) *error = text;
  }

  // --- bit writer ---
  void FlushOutput() {
    if (output_fill == 0 || sink_failed) {
      output_fill = 0;
      return;
    }
    if (!(*sink)(output.data(), output_fill)) sink_failed = true;
    output_total += output_fill;
    output_fill = 0;
  }

  void PutByte(unsigned char byte) {
    output[output_fill++] = byte;
    if (output_fill == output.size()) FlushOutput();
  }

  // Whole bytes, the bit writer being at a byte boundary.
  void PutBytes(const unsigned char* bytes, size_t count) {
    while (count > 0) {
      const size_t n = std::min(count, output.size() - output_fill);
      std::memcpy(output.data() + output_fill, bytes, n);
      output_fill += n;
      bytes += n;
      count -= n;
      if (output_fill == output.size()) FlushOutput();
    }
  }

  void PutBits(unsigned value, unsigned count) {
    bit_buffer |= static_cast<uint64_t>(value) << bit_count;
    bit_count += count;
    while (bit_count >= 8) {
      PutByte(static_cast<unsigned char>(bit_buffer));
      bit_buffer >>= 8;
      bit_count -= 8;
    }
  }

  void AlignToByte() {
    if (bit_count > 0) PutByte(static_cast<unsigned char>(bit_buffer));
    bit_buffer = 0;
    bit_count = 0;
  }

  // --- window ---
  // Reads source bytes until a match search has its lookahead or the source
  // ends; slides the window down by 32 KB once the position is past its
  // reach. A block whose start would slide out is ended first, so that a
  // block of literals can still be sent stored.
  void FillWindow(bool match_pending) {
    while (lookahead < kDeflateMinLookahead && !at_end) {
      if (strstart >= kDeflateWindowSize + kDeflateMaxDistance) {
        if (block_start < static_cast<long>(kDeflateWindowSize)) FlushBlock(strstart - (match_pending ? 1 : 0), false);
        std::memmove(window.data(), window.data() + kDeflateWindowSize, kDeflateWindowSize);
        match_start -= kDeflateWindowSize;
        strstart -= kDeflateWindowSize;
        block_start -= kDeflateWindowSize;
        for (uint16_t& h : head) h = static_cast<uint16_t>(h >= kDeflateWindowSize ? h - kDeflateWindowSize : 0);
        for (uint16_t& p : prev) p = static_cast<uint16_t>(p >= kDeflateWindowSize ? p - kDeflateWindowSize : 0);
      }
      const unsigned end = strstart + lookahead;
      const size_t room = 2 * kDeflateWindowSize - end;
      if (room == 0) {
        Fail("insufficient lookahead");
        return;
      }
      const long got = (*source)(window.data() + end, room);
      if (got <= 0) {
        at_end = true;
        std::memset(window.data() + end, 0, window.size() - end);
      } else {
        lookahead += static_cast<unsigned>(got);
      }
    }
  }

  // Inserts the string at pos into its hash chain; returns the old head.
  unsigned Insert(unsigned pos) {
    hash = ((hash << kDeflateHashShift) ^ window[pos + kDeflateMinMatch - 1]) & kDeflateHashMask;
    const unsigned old = head[hash];
    prev[pos & kDeflateWindowMask] = static_cast<uint16_t>(old);
    head[hash] = static_cast<uint16_t>(pos);
    return old;
  }

  // The longest match for strstart along the chain from candidate, longer
  // than previous; its start goes to match_start.
  unsigned LongestMatch(unsigned candidate, unsigned previous) {
    unsigned chain = kDeflateChainLimit;
    if (previous >= kDeflateGoodLength) chain >>= 2;
    const unsigned limit = strstart > kDeflateMaxDistance ? strstart - kDeflateMaxDistance : 0;
    const unsigned char* scan = window.data() + strstart;
    unsigned best = previous;
    const unsigned max_length = std::min(kDeflateMaxMatch, lookahead);
    if (nice_length > lookahead) nice_length = lookahead;
    do {
      const unsigned char* match = window.data() + candidate;
      if (match[best] != scan[best] || match[best - 1] != scan[best - 1] || match[0] != scan[0] ||
          match[1] != scan[1])
        continue;
      unsigned length = 2;
      while (length < kDeflateMaxMatch && match[length] == scan[length]) ++length;
      if (length > best) {
        match_start = candidate;
        best = length;
        if (length >= nice_length) break;
      }
    } while ((candidate = prev[candidate & kDeflateWindowMask]) > limit && --chain != 0);
    return std::min(best, max_length);
  }

  // --- symbols and blocks ---
  // Buffers one symbol; true when the block should end here.
  bool Tally(unsigned distance, unsigned value) {
    symbol_value[symbols] = static_cast<uint8_t>(value);
    symbol_distance[symbols] = static_cast<uint16_t>(distance);
    ++symbols;
    if (distance == 0) {
      ++literal_frequency[value];
    } else {
      if (distance > kDeflateMaxDistance || value > kDeflateMaxMatch - kDeflateMinMatch) {
        Fail("ct_tally: bad match");
        return false;
      }
      ++matches;
      ++literal_frequency[kDeflateEndOfBlock + 1 + length_code[value]];
      ++distance_frequency[DistanceCode(distance - 1)];
    }
    if ((symbols & 0xFFF) == 0) {
      uint64_t estimate = uint64_t{symbols} * 8;
      for (unsigned d = 0; d < kDeflateDistanceCodes; ++d)
        estimate += uint64_t{distance_frequency[d]} * (5 + kDeflateDistanceExtra[d]);
      estimate >>= 3;
      const uint64_t input = static_cast<uint64_t>(static_cast<long>(strstart) - block_start);
      if (matches < symbols / 2 && estimate < input / 2) return true;
    }
    return symbols == kDeflateLiteralSymbolLimit || matches == kDeflateMatchLimit;
  }

  // Whether the block, grown to end (exclusive), would pass the longest
  // stored block while nearly all of its symbols are literals: such a
  // block is most likely sent stored, and ending it first sends it as one
  // stored block rather than a full one and a few bytes more.
  bool LiteralBlockWouldOverflow(unsigned end) const {
    return static_cast<long>(end) - block_start > static_cast<long>(kDeflateStoredLimit) &&
           matches * kDeflateLiteralShare < symbols;
  }

  // The bits of the block's symbols under a literal and a distance code.
  uint64_t DataBits(const DeflateCode& literal, const DeflateCode& distance) const {
    uint64_t bits = literal.lengths[kDeflateEndOfBlock];
    for (unsigned c = 0; c < kDeflateLiteralCodes; ++c) {
      if (c == kDeflateEndOfBlock || literal_frequency[c] == 0) continue;
      bits += uint64_t{literal_frequency[c]} *
              (literal.lengths[c] + (c > kDeflateEndOfBlock ? kDeflateLengthExtra[c - kDeflateEndOfBlock - 1] : 0));
    }
    for (unsigned c = 0; c < kDeflateDistanceCodes; ++c)
      bits += uint64_t{distance_frequency[c]} * (distance.lengths[c] + kDeflateDistanceExtra[c]);
    return bits;
  }

  void SendSymbols(const DeflateCode& literal, const DeflateCode& distance) {
    for (unsigned i = 0; i < symbols; ++i) {
      const unsigned value = symbol_value[i];
      const unsigned dist = symbol_distance[i];
      if (dist == 0) {
        PutBits(literal.codes[value], literal.lengths[value]);
        continue;
      }
      const unsigned lc = length_code[value];
      const unsigned symbol = kDeflateEndOfBlock + 1 + lc;
      PutBits(literal.codes[symbol], literal.lengths[symbol]);
      if (kDeflateLengthExtra[lc] != 0) PutBits(value + kDeflateMinMatch - kDeflateLengthBase[lc], kDeflateLengthExtra[lc]);
      const unsigned dc = DistanceCode(dist - 1);
      if (distance.lengths[dc] == 0) {
        Fail("bad d_code");
        return;
      }
      PutBits(distance.codes[dc], distance.lengths[dc]);
      if (kDeflateDistanceExtra[dc] != 0) PutBits(dist - kDeflateDistanceBase[dc], kDeflateDistanceExtra[dc]);
    }
    PutBits(literal.codes[kDeflateEndOfBlock], literal.lengths[kDeflateEndOfBlock]);
  }

  // Sends the symbols buffered since block_start, up to end, as one block of
  // the shortest kind.
  void FlushBlock(unsigned end, bool final) {
    ++literal_frequency[kDeflateEndOfBlock];
    const DeflateCode literal = MakeDeflateCode(literal_frequency, kDeflateMaxBits);
    const DeflateCode distance = MakeDeflateCode(distance_frequency, kDeflateMaxBits);
    --literal_frequency[kDeflateEndOfBlock];

    unsigned literal_count = kDeflateLiteralCodes;
    while (literal_count > 257 && literal.lengths[literal_count - 1] == 0) --literal_count;
    unsigned distance_count = kDeflateDistanceCodes;
    while (distance_count > 1 && distance.lengths[distance_count - 1] == 0) --distance_count;
    std::vector<uint8_t> all(literal.lengths.begin(), literal.lengths.begin() + literal_count);
    all.insert(all.end(), distance.lengths.begin(), distance.lengths.begin() + distance_count);
    const std::vector<DeflateLengthRun> runs = RunLengthCode(all);
    std::vector<uint32_t> run_frequency(kDeflateCodeLengthCodes, 0);
    for (const DeflateLengthRun& run : runs) ++run_frequency[run.symbol];
    const DeflateCode lengths_code = MakeDeflateCode(run_frequency, kDeflateMaxCodeLengthBits);
    unsigned codes_sent = kDeflateCodeLengthCodes;
    while (codes_sent > 4 && lengths_code.lengths[kDeflateCodeLengthOrder[codes_sent - 1]] == 0) --codes_sent;

    uint64_t tree_bits = 0;
    for (const DeflateLengthRun& run : runs) tree_bits += lengths_code.lengths[run.symbol] + RunExtraBits(run.symbol);
    const uint64_t dynamic_bytes = (tree_bits + 3 * codes_sent + 14 + DataBits(literal, distance) + 3 + 7) / 8;
    const uint64_t fixed_bytes = (DataBits(fixed_literal, fixed_distance) + 3 + 7) / 8;
    const uint64_t best = std::min(dynamic_bytes, fixed_bytes);
    const long stored_length = static_cast<long>(end) - block_start;

    if (block_start >= 0 && stored_length <= 0xFFFF && static_cast<uint64_t>(stored_length) + 4 <= best) {
      // A block whose few matches reached past 32,767 bytes goes out as
      // several stored blocks, none longer than that.
      size_t at = static_cast<size_t>(block_start);
      unsigned left = static_cast<unsigned>(stored_length);
      do {
        const unsigned length = std::min(left, kDeflateStoredLimit);
        left -= length;
        PutBits(final && left == 0 ? 1 : 0, 3);
        AlignToByte();
        PutBits(length, 16);
        PutBits(~length & 0xFFFF, 16);
        PutBytes(window.data() + at, length);
        at += length;
      } while (left > 0);
    } else if (fixed_bytes <= dynamic_bytes) {
      PutBits((1 << 1) | (final ? 1 : 0), 3);
      SendSymbols(fixed_literal, fixed_distance);
    } else {
      PutBits((2 << 1) | (final ? 1 : 0), 3);
      PutBits(literal_count - 257, 5);
      PutBits(distance_count - 1, 5);
      PutBits(codes_sent - 4, 4);
      for (unsigned i = 0; i < codes_sent; ++i) PutBits(lengths_code.lengths[kDeflateCodeLengthOrder[i]], 3);
      for (const DeflateLengthRun& run : runs) {
        PutBits(lengths_code.codes[run.symbol], lengths_code.lengths[run.symbol]);
        if (RunExtraBits(run.symbol) != 0) PutBits(run.extra, RunExtraBits(run.symbol));
      }
      SendSymbols(literal, distance);
    }
    if (final) AlignToByte();
    block_start = end;
    symbols = 0;
    matches = 0;
    std::fill(literal_frequency.begin(), literal_frequency.end(), 0);
    std::fill(distance_frequency.begin(), distance_frequency.end(), 0);
  }

  // The lazy-matching loop over the whole source: a match is taken only when
  // the match starting one byte later is not longer.
  void Run() {
    strstart = 0;
    lookahead = 0;
    block_start = 0;
    at_end = false;
    match_start = 0;
    nice_length = kDeflateNiceLength;
    symbols = 0;
    matches = 0;
    std::fill(literal_frequency.begin(), literal_frequency.end(), 0);
    std::fill(distance_frequency.begin(), distance_frequency.end(), 0);
    std::fill(head.begin(), head.end(), 0);
    bit_buffer = 0;
    bit_count = 0;
    output_fill = 0;
    output_total = 0;
    sink_failed = false;

    FillWindow(false);
    hash = (static_cast<unsigned>(window[0]) << kDeflateHashShift) ^ window[1];
    unsigned match_length = kDeflateMinMatch - 1;
    bool match_available = false;
    while (lookahead > 0 && error->empty() && !sink_failed) {
      const unsigned candidate = Insert(strstart);
      const unsigned previous_length = match_length;
      const unsigned previous_match = match_start;
      match_length = kDeflateMinMatch - 1;
      if (candidate != 0 && previous_length < kDeflateLazyLimit && strstart - candidate <= kDeflateMaxDistance) {
        match_length = LongestMatch(candidate, previous_length);
        if (match_length == kDeflateMinMatch && strstart - match_start > kDeflateTooFar)
          match_length = kDeflateMinMatch - 1;
      }
      if (previous_length >= kDeflateMinMatch && match_length <= previous_length) {
        // The match began at strstart - 1: the block so far ends there.
        if (LiteralBlockWouldOverflow(strstart - 1 + previous_length)) FlushBlock(strstart - 1, false);
        const bool flush = Tally(strstart - 1 - previous_match, previous_length - kDeflateMinMatch);
        // The match began at strstart - 1; strstart is inserted already.
        lookahead -= previous_length - 1;
        for (unsigned n = previous_length - 2; n > 0; --n) Insert(++strstart);
        ++strstart;
        match_available = false;
        match_length = kDeflateMinMatch - 1;
        if (flush) FlushBlock(strstart, false);
      } else if (match_available) {
        const bool flush = Tally(0, window[strstart - 1]);
        if (flush || LiteralBlockWouldOverflow(strstart + 1)) FlushBlock(strstart, false);
        ++strstart;
        --lookahead;
      } else {
        match_available = true;
        ++strstart;
        --lookahead;
      }
      if (lookahead < kDeflateMinLookahead) FillWindow(match_available);
    }
    if (!error->empty() || sink_failed) return;
    if (match_available) Tally(0, window[strstart - 1]);
    FlushBlock(strstart, true);
    FlushOutput();
  }
};

Deflater::Deflater() : state_(std::make_unique<State>()) {}

Deflater::~Deflater() = default;

bool Deflater::Compress(const DeflateSource& source, const DeflateSink& sink, uint64_t* compressed) {
  error_.clear();
  state_->source = &source;
  state_->sink = &sink;
  state_->error = &error_;
  state_->Run();
  *compressed = state_->output_total;
  return error_.empty() && !state_->sink_failed;
}

}  // namespace zip
