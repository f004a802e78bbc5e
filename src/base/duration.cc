/*
 * Renders a signed nanosecond count as log text: under a second it picks ns, µs or ms and prints a
 * trimmed decimal fraction; from a second up it splits the whole seconds into hours, minutes and
 * seconds. Both helpers write backwards from the end of one stack buffer, so digits come out least
 * significant first.
 */
#include "base/duration.h"

#include <cstdint>

namespace vbq {

namespace {
// Writes v / 10^prec's fraction (".5", trailing zeros and a bare point
// dropped) before *pos and returns v / 10^prec.
uint64_t PutFraction(char* buf, int* pos, uint64_t v, int prec) {
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    printing = printing || digit != 0;
    if (printing) buf[--*pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printing) buf[--*pos] = '.';
  return v;
}

void PutInt(char* buf, int* pos, uint64_t v) {
  do {
    buf[--*pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}
}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  char buf[40];
  int pos = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps the most negative count representable: its magnitude 2^63 fits in
  // uint64_t.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--pos] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--pos] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--pos] = '\xB5';  // "µ" in UTF-8
      buf[--pos] = '\xC2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = PutFraction(buf, &pos, u, prec);
    PutInt(buf, &pos, u);
  } else {
    buf[--pos] = 's';
    u = PutFraction(buf, &pos, u, 9);
    // Example: 3723.5 s gives ".5", then 3 s, 2 m and 1 h, so "1h2m3.5s".
    PutInt(buf, &pos, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      PutInt(buf, &pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        PutInt(buf, &pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - static_cast<size_t>(pos));
}

}  // namespace vbq
