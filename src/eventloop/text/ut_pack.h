// UTPackBuffer: a growable byte buffer for packing binary values with
// natural alignment, and for collecting text.
//
// Values are stored little-endian at offsets aligned to their size (u16 on
// 2, u32 on 4); a u64 or double is two u32 words, the low word first when
// the word-order flag is set and the high word first when it is clear.
// A string is a u32 length that counts its NUL, then the bytes and the NUL
// (NULL: a length of 0). An array is, with the word-order flag set, one byte
// with the element size, then the elements aligned (2 for 2-byte elements, 4
// for 4- and 8-byte ones); a counted array is a u32 count and the array.
// Bytes between the write position and the capacity end are zero. Reading
// past the write position yields what is there and stops at the write
// position. The buffer owns its storage (allocation hooks); strings and
// arrays that getters return belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// The machine's word order is the packed one: returns x unchanged.
uint32_t ut_native_word(uint32_t x);

class UTPackBuffer {
public:
    UTPackBuffer();
    explicit UTPackBuffer(int32_t capacity);
    UTPackBuffer(const void *data, size_t n);
    ~UTPackBuffer();
    UTPackBuffer(const UTPackBuffer &) = delete;
    UTPackBuffer &operator=(const UTPackBuffer &) = delete;

    const uint8_t *data() const { return _storage; }
    size_t readOffset() const { return static_cast<size_t>(_read - _storage); }
    size_t writeOffset() const { return static_cast<size_t>(_write - _storage); }
    size_t capacity() const { return static_cast<size_t>(_cap - _storage); }
    // The unread bytes.
    size_t available() const { return _read < _write ? static_cast<size_t>(_write - _read) : 0; }
    const uint8_t *readPointer() const { return _read; }
    void setWordOrder(bool lowFirst) { _word_order = lowFirst ? 1 : 0; }
    bool wordOrder() const { return _word_order != 0; }

    size_t setReadOffset(size_t offset);
    size_t setWriteOffset(size_t offset);
    size_t advanceRead(int64_t n);
    void setWriteAfterRead(size_t n);
    void setReadBeforeWrite(size_t n);

    void putByte(uint8_t v);
    void putU16(uint16_t v);
    void putU32(uint32_t v);
    void putU64(uint64_t v);
    void putFloat(float v);
    void putDouble(double v);
    void putBytes(const char *text);
    void putString(const char *text);
    void putArray(const void *data, uint32_t count, uint32_t size);
    void putCountedArray(const void *data, uint32_t count, uint32_t size);
    void putU32At(size_t *offset, uint32_t v);
    void putU64At(size_t *offset, uint64_t v);
    void putArrayAt(size_t *offset, const void *data, uint32_t count, uint32_t size);

    uint8_t getByte();
    uint16_t getU16();
    uint32_t getU32();
    uint64_t getU64();
    float getFloat();
    double getDouble();
    char *getString();
    const char *getStringInPlace();
    void getArray(void *destination, uint32_t count, uint32_t size);
    void *getCountedArray(uint32_t *count, uint32_t size);

    uint8_t getByteAt(size_t *offset);
    uint16_t getU16At(size_t *offset);
    uint32_t getU32At(size_t *offset);
    uint64_t getU64At(size_t *offset);
    float getFloatAt(size_t *offset);
    double getDoubleAt(size_t *offset);
    char *getStringAt(size_t *offset);
    const char *getStringInPlaceAt(size_t *offset);
    void getArrayAt(size_t *offset, void *destination, uint32_t count, uint32_t size);
    void *getCountedArrayAt(size_t *offset, uint32_t *count, uint32_t size);

    // Appends the bytes as a 1-byte array and turns CR LF into LF in them; a
    // CR at the end waits for the next append.
    void appendText(const void *bytes, size_t n);
    // In place from offset to the write position; the new write offset.
    size_t crlfToLf(size_t offset);
    // Every LF from offset on becomes CR LF; the new write offset.
    size_t lfToCrlf(size_t offset);
    // The bytes up to an LF or NUL (not included), the read position moved
    // past it; without one the rest when allowPartial and something is
    // left, else NULL and nothing moves. A new string.
    char *readLine(bool allowPartial);

private:
    void grow(size_t n);
    void ensure(size_t end_offset);
    void alignWrite(size_t a);
    void putRaw(const void *bytes, size_t n);
    uint8_t *posAt(size_t offset) const { return _storage + offset; }
    // Readers over a cursor (the read position or an offset's position).
    void alignCursor(uint8_t **pos, size_t a);
    uint8_t getByteC(uint8_t **pos);
    uint16_t getU16C(uint8_t **pos);
    uint32_t getU32C(uint8_t **pos);
    uint64_t getU64C(uint8_t **pos);
    char *getStringC(uint8_t **pos, bool copy);
    void getArrayC(uint8_t **pos, void *destination, uint32_t count, uint32_t size);
    void *getCountedArrayC(uint8_t **pos, uint32_t *count, uint32_t size);
    template <typename F> auto atOffset(size_t *offset, F read);

    uint8_t *_storage;
    uint8_t *_read;
    uint8_t *_write;
    uint8_t *_cap;
    uint8_t _word_order;
    uint8_t _pending_cr;
};
