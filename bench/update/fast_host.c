/* The fastest host the link's rules allow, for update_bench: it writes n blocks from 0x8000 of
 * target 0 and reads them back, doing only what the rules require. Each frame goes out after
 * the input was discarded; an acknowledgement is read once no byte came for 10 ms after the
 * last; a data reply once its 258 characters are there. Every wait sleeps in poll() until input
 * or its deadline. Prints the milliseconds a block of the write and of the read.
 * Usage: fast_host PORT BLOCKS */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kBlockBytes = 128, kReplyChars = 258, kHoldMs = 10, kAckSilenceMs = 11000, kReplyMs = 500 };

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void Hex(char* out, unsigned value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 15];
}

static int Header(char* f, unsigned addr, unsigned cmd, unsigned len) {
  Hex(f, 0, 2);
  Hex(f + 2, addr, 6);
  Hex(f + 8, cmd, 2);
  Hex(f + 10, len, 4);
  return 14;
}

static int SendAll(int fd, const char* p, int n) {
  tcflush(fd, TCIFLUSH);
  while (n > 0) {
    ssize_t w = write(fd, p, (size_t)n);
    if (w > 0) {
      p += w;
      n -= (int)w;
      continue;
    }
    struct pollfd q = {fd, POLLOUT, 0};
    if (poll(&q, 1, 1000) <= 0) return -1;
  }
  return 0;
}

/* Reads what arrives within ms into buf (at most cap); the count read so far, -1 when gone. */
static int ReadWithin(int fd, char* buf, int have, int cap, int ms) {
  struct pollfd q = {fd, POLLIN, 0};
  if (poll(&q, 1, ms) <= 0) return have;
  ssize_t r = read(fd, buf + have, (size_t)(cap - have));
  if (r < 0) return have;
  if (r == 0) return -1;
  return have + (int)r;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int blocks = atoi(argv[2]);
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 2;
  struct termios tio;
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIOFLUSH);

  char frame[17 + 2 * kBlockBytes], reply[320];
  const double w0 = Now();
  for (int b = 0; b < blocks; ++b) {
    int n = Header(frame, 0x8000u + (unsigned)b * kBlockBytes, 2, kBlockBytes);
    unsigned x = 0;
    for (int i = 0; i < kBlockBytes; ++i) {
      const unsigned byte = (unsigned)(b * 7 + i) & 0xFF;
      x ^= byte;
      Hex(frame + n, byte, 2);
      n += 2;
    }
    Hex(frame + n, x, 2);
    n += 2;
    frame[n++] = '\r';
    if (SendAll(fd, frame, n) != 0) return 3;
    int got = ReadWithin(fd, reply, 0, (int)sizeof reply, kAckSilenceMs);
    for (int before = -1; got > 0 && got != before && got < (int)sizeof reply;) {
      before = got;
      got = ReadWithin(fd, reply, got, (int)sizeof reply, kHoldMs); /* the 10 ms hold */
    }
    if (got < 7 || memcmp(reply + 3, "O.K.", 4) != 0) {
      fprintf(stderr, "block %d: no acknowledgement\n", b);
      return 4;
    }
  }
  const double w1 = Now();
  for (int b = 0; b < blocks; ++b) {
    int n = Header(frame, 0x8000u + (unsigned)b * kBlockBytes, 3, kBlockBytes);
    frame[n++] = '\r';
    if (SendAll(fd, frame, n) != 0) return 3;
    const double until = Now() + kReplyMs;
    int got = 0;
    while (got >= 0 && got < kReplyChars) {
      const int left = (int)(until - Now()) + 1;
      if (left <= 0) break;
      got = ReadWithin(fd, reply, got, (int)sizeof reply, left);
    }
    if (got < kReplyChars) {
      fprintf(stderr, "block %d: no data reply\n", b);
      return 4;
    }
  }
  const double r1 = Now();
  printf("%.3f %.3f\n", (w1 - w0) / blocks, (r1 - w1) / blocks);
  close(fd);
  return 0;
}
