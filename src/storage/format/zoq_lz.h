// The block codec of the string streams: an LZ77 variant over blocks of 1 to
// 8192 bytes, each compressed on its own into a bit stream read and written
// least significant bit first.
//
// Tokens: a literal is a 0 bit and the byte (8 bits); a match is a 1 bit, a
// 5-bit length code L (1-31: length L + 2; 0: the length follows in
// bitlength(n - p) bits) and the absolute source position in the bytes
// produced so far in bitlength(p - 1) bits (none when p is 1), where n is the
// block length and p the bytes produced before the token. The compressor's
// output is fixed by its algorithm (every earlier token start with the same
// two bytes is tried, the most recent of the longest matches wins, a lone
// last byte is a literal), so that files stay byte-identical.
#pragma once

#include <cstdint>

constexpr int32_t ZOQ_LzMaxBlock = 8192;
// Largest compressed block (8192 literals of 9 bits) and the output room the
// compressor needs.
constexpr int32_t ZOQ_LzMaxCompressed = 9216;
constexpr int32_t ZOQ_LzOutputSize = 9217;

// Compresses n bytes (1 to 8192) into out, which must be zero-filled and hold
// ZOQ_LzOutputSize bytes (bits are ORed into it). Returns the compressed size,
// or -1 for a bad length or a NULL pointer.
int32_t ZOQ_LzCompress(const uint8_t *in, int32_t n, uint8_t *out);

// Decompresses one block of n raw bytes (1 to 8192) from the inSize bytes at
// in. Returns the compressed bytes consumed, or -1 for a bad length, a NULL
// pointer or a corrupt block (bits beyond inSize, a match before any byte, a
// source position not below the bytes produced, a match longer than the bytes
// still missing). Never reads outside in[0, inSize) nor writes outside
// out[0, n); allocates nothing.
int32_t ZOQ_LzDecompress(const uint8_t *in, int32_t inSize, uint8_t *out, int32_t n);
