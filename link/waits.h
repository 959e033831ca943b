// Every pause and wait bound of the link worker, in one place.
#pragma once

#include <cstddef>

// Reply waits. Both count polls of kPollMs; the device is only read once a reply is whole.
constexpr int kPollMs = 10;             // one poll of the bytes waiting
constexpr int kAckSilentPolls = 1100;   // acknowledgement: polls with nothing waiting (>= 11 s)
constexpr int kReplyPolls = 50;         // data reply: every pause counts (>= 500 ms)
constexpr int kDataReplyChars = 258;    // 256 data digits and a 2-digit checksum
constexpr size_t kAckBufBytes = 256;    // read at most this much of an acknowledgement
constexpr size_t kReplyBufBytes = 320;  // read at most this much of a data reply

// The same rules counted in time: the waits wake as soon as input arrives.
constexpr int kAckSilenceMs = kAckSilentPolls * kPollMs;  // nothing waiting this long: no ack
constexpr int kAckSettleMs = kPollMs;  // an ack is read once its length held this long
constexpr int kReplyGatherMs = kReplyPolls * kPollMs;  // a data reply has this long to be whole
constexpr int kAbandonCheckMs =
    10;  // longest sleep before looking whether the wait is still wanted


// Job steps.
constexpr int kReadRetryPauseMs = 10;  // after a read block without a good reply
constexpr int kEraseSettleMs = 30;     // after the erase acknowledgement
constexpr int kMaxBlockTries = 10;     // a block failing this often in a row ends its job

// Worker loop.
constexpr int kIdleWaitMs = 20;       // idle sleep; a plain store of FJob is seen after this
constexpr int kStepLeaveWaitMs = 50;  // a start waits this long for a late step to finish
constexpr int kStepLeavePollMs = 1;
constexpr int kClosePortWaitMs = 3000;  // ClosePort waits this long for a running step
