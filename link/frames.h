// Bootloader frames: building requests and data frames, judging acknowledgements and
// decoding data replies. Plain functions over byte buffers, no port involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "JobKinds.h"  // the wire command codes and kBlockBytes

constexpr size_t kTxBufBytes = 328;        // transmit buffer, room for 155 data bytes
constexpr size_t kHeaderChars = 14;        // target 2, address 6, command 2, length 4
constexpr size_t kRequestFrameChars = 15;  // header and CR
constexpr uint32_t kAddrLimit = 1u << 24;  // an address must stay below this
constexpr int32_t kLengthLimit = 1 << 16;  // a length must stay below this
constexpr uint8_t kFrameEnd = '\r';

// Characters of a data frame that carries len bytes: header, 2 per byte, checksum, CR.
constexpr size_t DataFrameChars(size_t len) { return kHeaderChars + 2 * len + 3; }

// Builds a request frame into out. Answers the frame's length, or 0 (out untouched) when the
// address, the length or the room in out does not fit: such a frame must never go out cut short.
size_t BuildRequest(std::span<uint8_t> out, uint8_t target, uint32_t addr, uint8_t cmd,
                    int32_t len);

// Builds a data frame of the bytes in data (header length = data.size()), their XOR as the
// checksum. Answers the frame's length, or 0 (out untouched) when something does not fit.
size_t BuildDataFrame(std::span<uint8_t> out, uint8_t target, uint32_t addr, uint8_t cmd,
                      std::span<const uint8_t> data);

// Characters 3 to 6 of the reply are "O.K."; everything else in it is ignored.
bool IsPositiveAck(std::span<const uint8_t> reply);

struct TDecoded {
  bool good = false;  // checksum present, matching, and no more than 256 data digits
  uint8_t len = 0;    // whole bytes stored into the block
};

// Decodes a data reply into block (which the caller has zeroed). Upper-case hex digits before
// the last two characters are data, anything else there is skipped; the last two characters
// are the checksum, either case. A data part with more than 256 digits fails, and nothing is
// stored past the block's end.
TDecoded DecodeDataReply(std::span<const uint8_t> reply, std::span<uint8_t, kBlockBytes> block);
