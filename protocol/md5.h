// MD5: the RFC 1321 message digest, computed incrementally.
// update() any number of times, finalize() once, then raw_digest().
// Once finalized, update() and finalize() change nothing.
// Not thread-safe; one object per computation.
#pragma once

#include <cstdint>

#include "base/export.h"

class KESTRIX_API MD5 {
 public:
  MD5();
  MD5(const MD5& other) = default;
  MD5& operator=(const MD5& other);

  void update(const unsigned char* input, uint32_t length);
  void finalize();
  // Copies the 16 digest bytes to `out`; meaningful after finalize().
  void raw_digest(unsigned char* out) const;

 private:
  void init();
  void transform(const unsigned char block[64]);
  static void encode(unsigned char* out, const uint32_t* in, uint32_t length);
  static void decode(uint32_t* out, const unsigned char* in, uint32_t length);
  static void memcpy(unsigned char* out, const unsigned char* in, uint32_t length);
  static void memset(unsigned char* out, unsigned char value, uint32_t length);

  static uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }
  static uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
  static uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
  static uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
  static uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
  static void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s,
                 uint32_t ac) {
    a = rotate_left(a + F(b, c, d) + x + ac, s) + b;
  }
  static void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s,
                 uint32_t ac) {
    a = rotate_left(a + G(b, c, d) + x + ac, s) + b;
  }
  static void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s,
                 uint32_t ac) {
    a = rotate_left(a + H(b, c, d) + x + ac, s) + b;
  }
  static void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s,
                 uint32_t ac) {
    a = rotate_left(a + I(b, c, d) + x + ac, s) + b;
  }

  uint32_t state[4];
  uint32_t count[2];  // bits taken in, low word first
  unsigned char buffer[64];
  unsigned char digest[16];
  unsigned char finalized;
};
