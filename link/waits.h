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
// Whatever ends a wait from outside (a job change, the port wanted back, the thread's end) wakes
// the port's wait at once; this is the longest sleep before the wait looks anyway, for a port
// that cannot be woken (one a test serves inside the process).
constexpr int kAbandonCheckMs = 100;

// A reply carries no address: one that comes after its wait would be taken for the next
// exchange's reply, and every later block would be shifted by one. So after a wait that ended
// without its whole reply (ran out, or was cut short) the worker, before its next frame, lets the
// line be quiet this long and throws away what came. As long as the reply's own wait, capped at
// 2 s: a device that is late at all is late by milliseconds (a busy flash, a USB hiccup). A reply
// later than its wait plus this quiet time would still be taken for the next one.
constexpr int kDataQuietMs = kReplyGatherMs;
constexpr int kAckQuietMs = 2000;
// A line that never goes quiet (a peer that floods) is left after this much more, and the next
// exchange judges what comes.
constexpr int kDrainFloodMs = 3000;
// A data reply that stopped growing this long before its wait ran out has ended, short or not.
constexpr int kReplyEndedMs = 100;
// An acknowledgement still growing this long after its first byte, or longer than the reply
// buffer, is no acknowledgement (a real one is 9 characters: "02 O.K.\r\n").
constexpr int kAckGrowMaxMs = 1000;

// Job steps.
constexpr int kReadRetryPauseMs = 10;  // after a read block without a good reply
constexpr int kEraseSettleMs = 30;     // after the erase acknowledgement
constexpr int kMaxBlockTries = 10;     // a block answered badly this often in a row ends its job
// A block whose waits heard nothing at all this often in a row ends its job: a device that hangs
// (still plugged, silent) is reported within 3 x (11 s + 2 s quiet) of a write, not 10 x 11 s.
constexpr int kMaxSilentWaits = 3;
// Likewise a block whose line never went quiet before its frame (a peer that floods or drips).
constexpr int kMaxNoisyTries = 3;

// Worker loop.
constexpr int kIdleWaitMs = 20;       // idle sleep; a plain store of FJob is seen after this
constexpr int kStepLeaveWaitMs = 50;  // a start waits this long for a late step to finish
constexpr int kStepLeavePollMs = 1;
constexpr int kClosePortWaitMs = 3000;  // ClosePort waits this long for a running step
constexpr int kFileCloseWaitMs = 3000;  // an abort waits this long for the worker to close the file
