// Frame building, acknowledgement check and data-reply decoding, without a port.
#include "frames.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "HexText.h"

namespace {

// Takes exactly the returned count of bytes, CR included, so a wrong length shows up as a
// different string and no terminator is needed.
std::string AsText(const uint8_t* p, size_t n) { return std::string(p, p + n); }

// The span borrows the string's storage: a temporary passed here lives only until the end of the
// full expression that makes the call.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A well-formed reply: the bytes in upper-case hex, then their XOR.
std::string Reply(const std::vector<uint8_t>& bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum ^= b;
  return Hex(bytes) + Hex({sum});
}

// Steps of 7 wrap modulo 256 (from 0, item 37 is 259, stored as 3). Since 7 is odd, no value
// repeats within 256 items, so a shifted or swapped byte in a block can't go unnoticed.
std::vector<uint8_t> Ramp(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + 7 * i);
  return v;
}

}  // namespace

TEST(Frames, RequestFramesByteForByte) {
  struct Case {
    uint8_t target;
    uint32_t addr;
    uint8_t cmd;
    int32_t len;
    const char* frame;
  };
  // Fields are fixed-width upper-case hex: target 2 digits, address 6, command 2, length 4, then
  // CR, 15 characters in all. Length 57 thus reads 0039, and the last row fills the address and
  // length fields to their limits.
  const Case cases[] = {
      {0, 0x8000, cmdRead, 128, "00008000030080\r"},
      {0, 0x3F000, cmdRead, 128, "0003F000030080\r"},
      {1, 0, cmdErase, 0, "01000000040000\r"},
      {0, 0x3F000, cmdRun, 0, "0003F000410000\r"},
      {0, 0, cmdBootVersion, 0, "00000000500000\r"},
      {1, 0, cmdRead, 57, "01000000030039\r"},
      {0xAB, 0xFFFFFF, 0xCD, 0xFFFF, "ABFFFFFFCDFFFF\r"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, kTxBufBytes> buf{};
    const size_t n = BuildRequest(buf, c.target, c.addr, c.cmd, c.len);
    EXPECT_EQ(AsText(buf.data(), n), c.frame);
  }
}

TEST(Frames, DataFrameHasXorOfTheDataOnly) {
  std::array<uint8_t, kTxBufBytes> buf{};
  const std::vector<uint8_t> zeros(kBlockBytes, 0);
  size_t n = BuildDataFrame(buf, 0, 0x8000, cmdWrite, zeros);
  // 14 header digits, 256 data digits, 2 checksum digits and the CR.
  ASSERT_EQ(n, 273u);
  EXPECT_EQ(AsText(buf.data(), n), "00008000020080" + std::string(256, '0') + "00\r");

  // Header digits are not part of the checksum: 0x12 ^ 0x34 ^ 0xF0 = 0xD6.
  n = BuildDataFrame(buf, 1, 0x10080, cmdWrite, std::vector<uint8_t>{0x12, 0x34, 0xF0});
  EXPECT_EQ(AsText(buf.data(), n),
            "01010080020003"
            "1234F0"
            "D6\r");

  const std::vector<uint8_t> ramp = Ramp(kBlockBytes, 3);
  n = BuildDataFrame(buf, 0, 0x23F80, cmdWrite, ramp);
  EXPECT_EQ(AsText(buf.data(), n), "00023F80020080" + Reply(ramp) + "\r");
}

TEST(Frames, ValuesThatDoNotFitBuildNothing) {
  const std::vector<uint8_t> block(kBlockBytes, 0x55);
  const std::vector<uint8_t> tooMany(156, 0);  // 2 * 156 + 17 > 328
  std::array<uint8_t, kTxBufBytes> buf;
  // '#' occurs in no frame, so a single character written before a refusal would be seen.
  buf.fill('#');
  EXPECT_EQ(BuildRequest(buf, 0, 1u << 24, cmdRead, 128), 0u);
  EXPECT_EQ(BuildRequest(buf, 0, 0xFFFFFFFF, cmdRead, 128), 0u);
  EXPECT_EQ(BuildRequest(buf, 0, 0, cmdRead, 1 << 16), 0u);
  EXPECT_EQ(BuildRequest(buf, 0, 0, cmdRead, -1), 0u);
  // One byte short of the 15 a request needs; the 272 below is likewise one short of a full
  // block's 273.
  EXPECT_EQ(BuildRequest(std::span<uint8_t>(buf).first(14), 0, 0, cmdRead, 128), 0u);
  EXPECT_EQ(BuildDataFrame(buf, 0, 1u << 24, cmdWrite, block), 0u);
  EXPECT_EQ(BuildDataFrame(buf, 0, 0, cmdWrite, tooMany), 0u);
  EXPECT_EQ(BuildDataFrame(std::span<uint8_t>(buf).first(272), 0, 0, cmdWrite, block), 0u);
  for (uint8_t c : buf) ASSERT_EQ(c, '#');  // not even a partial frame
  // 14 + 310 + 2 + 1 = 327; one more data byte would need 329. This call must come after the '#'
  // check because it overwrites the buffer.
  EXPECT_EQ(BuildDataFrame(buf, 0, 0, cmdWrite, std::vector<uint8_t>(155, 0)),
            327u);  // the most that fits
}

TEST(Frames, AcknowledgementIsJudgedByCharacters3To6) {
  struct Case {
    std::string reply;
    bool positive;
  };
  // Positions count from 0, and what stands before or after them is ignored. The row with a NUL
  // passes its length, 15, since the string would otherwise end at the NUL. "0 O.K.." fails
  // because its O sits at position 2.
  const Case cases[] = {
      {"000O.K.\r\n", true},
      {"xyzO.K.", true},
      {std::string("\r\n\0O.K.anything", 15), true},
      {"O.K.\r\n\r\n", false},
      {"000O.K", false},
      {"000o.k.\r\n", false},
      {"000OK..\r\n", false},
      {"0000.K.\r\n", false},
      {"", false},
      {"000N.K.\r\n", false},
      {"0 O.K..", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPositiveAck(Bytes(c.reply)), c.positive) << '"' << c.reply << '"';
}

TEST(Frames, DataReplyDecodingRules) {
  const std::vector<uint8_t> ramp = Ramp(kBlockBytes);
  const std::string good = Reply(ramp);
  std::string spaced;  // CR, LF and spaces between digits count for nothing
  // Stops before the last two characters: the checksum is taken from the very end of the reply and
  // may not be split by separators.
  for (size_t i = 0; i < good.size() - 2; ++i) spaced += good.substr(i, 1) + (i % 3 ? "" : " \r\n");
  spaced += good.substr(good.size() - 2);
  std::string lowerSum = Reply(std::vector<uint8_t>(kBlockBytes, 0));
  lowerSum.replace(0, 4, "5AF0");  // bytes 0x5A, 0xF0: XOR 0xAA
  lowerSum.replace(lowerSum.size() - 2, 2, "aa");
  std::string lowerData;  // lower-case data digits are skipped, not decoded
  while (lowerData.size() < 256) lowerData += "abcdef";
  lowerData.resize(256);
  std::string badSum = good;
  badSum.back() = badSum.back() == '0' ? '1' : '0';

  struct Case {
    const char* what;
    std::string reply;
    bool good;
    size_t len;
    bool holdsRamp;
  };
  // A good result doesn't imply a full block: with no data digits decoded the XOR is 0, so
  // checksum 00 passes with len 0. Conversely, a bad checksum still leaves the decoded bytes in
  // the block. In the row with too many digits, the leading 00 doesn't alter the XOR of the whole
  // run, so summing alone wouldn't reject it; it also shifts the ramp by one byte.
  const Case cases[] = {
      {"whole reply", good, true, 128, true},
      {"separators between digits", spaced, true, 128, true},
      {"letters that are no digits", "xyz" + good, true, 128, true},
      {"lower-case checksum", lowerSum, true, 128, false},
      {"lower-case data, checksum 00", lowerData + "00", true, 0, false},
      {"lower-case data, other checksum", lowerData + "5A", false, 0, false},
      {"wrong checksum", badSum, false, 128, true},
      {"checksum not hex", good.substr(0, 256) + "G0", false, 128, true},
      {"checksum with a space", good.substr(0, 256) + "0 ", false, 128, true},
      {"more than 256 digits", "00" + good, false, 128, false},
      {"one character", "0", false, 0, false},
  };
  for (const Case& c : cases) {
    // The block sits in a larger buffer: nothing may land past its 128 bytes.
    std::array<uint8_t, kBlockBytes + 16> mem{};
    // A fresh buffer for each case keeps an earlier ramp from satisfying holdsRamp; the 16 marker
    // bytes reveal an overrun.
    std::fill(mem.begin() + kBlockBytes, mem.end(), 0xEE);
    const TDecoded d =
        DecodeDataReply(Bytes(c.reply), std::span<uint8_t, kBlockBytes>(mem.data(), kBlockBytes));
    EXPECT_EQ(d.good, c.good) << c.what;
    EXPECT_EQ(d.len, c.len) << c.what;
    for (size_t i = kBlockBytes; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << c.what;
    if (c.holdsRamp) {
      EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), mem.begin())) << c.what;
    }
  }
}

TEST(Frames, OddLastDigitStaysOutsideCountAndChecksum) {
  // Two bytes and a lone 7: the 7 lands as 0x70 at position 2, the checksum covers 0x12 ^ 0x34.
  std::array<uint8_t, kBlockBytes> block{};
  // 0x12 ^ 0x34 = 0x26, the checksum given. Counting the 0x70 as well would make it 0x56 and fail
  // the reply.
  const TDecoded d = DecodeDataReply(Bytes("1234"
                                           "7"
                                           "26"),
                                     block);
  EXPECT_TRUE(d.good);
  EXPECT_EQ(d.len, 2);
  EXPECT_EQ(block[0], 0x12);
  EXPECT_EQ(block[1], 0x34);
  // The half byte is stored beyond len, so a reader of the block has to stop at len.
  EXPECT_EQ(block[2], 0x70);
  EXPECT_EQ(block[3], 0x00);
}
