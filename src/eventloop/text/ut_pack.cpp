/*
 * Packs numbers, strings and arrays into a growable byte block and reads them back in the same
 * order. Values of 2 and 4 bytes are stored low byte first and aligned relative to the start of
 * the block, so writer and reader must agree on the sequence of types and on _word_order, which
 * selects the order of 64-bit halves and whether arrays carry their element size. Each read goes
 * through a cursor function, given either the buffer's own read position or a temporary one made
 * from an offset. Reading past the written data does not fail: it gives zeros or null and stops at
 * the write position.
 */
#include "eventloop/text/ut_pack.h"

#include <cstring>

#include "foundation/genalloc.h"

uint32_t ut_native_word(uint32_t x) { return x; }

namespace {

constexpr size_t kFirstGrowth = 14;

// Elements of 8 bytes are aligned to 4 only, because putU64 stores them as two 32-bit words.
size_t array_alignment(uint32_t size) {
    if (size == 2)
        return 2;
    if (size == 4 || size == 8)
        return 4;
    return 1;
}

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p.
uint32_t load_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Swaps the two 32-bit words of every 8-byte element.
void swap_words(uint8_t *p, uint32_t count) {
    for (uint32_t i = 0; i < count; i++, p += 8) {
        uint8_t word[4];
        memcpy(word, p, 4);
        memmove(p, p + 4, 4);
        memcpy(p + 4, word, 4);
    }
}

} // namespace

UTPackBuffer::UTPackBuffer()
    : _storage(nullptr), _read(nullptr), _write(nullptr), _cap(nullptr), _word_order(0), _pending_cr(0) {}

// A capacity of zero or less allocates nothing; the first write then does so through grow.
UTPackBuffer::UTPackBuffer(int32_t capacity) : UTPackBuffer() {
    if (capacity > 0) {
        _storage = static_cast<uint8_t *>(gen_calloc_hook(1, static_cast<uint32_t>(capacity)));
        _read = _write = _storage;
        _cap = _storage + capacity;
    }
}

UTPackBuffer::UTPackBuffer(const void *data, size_t n) : UTPackBuffer(static_cast<int32_t>(n)) {
    if (n > 0) {
        memcpy(_storage, data, n);
        _write = _storage + n;
    }
}

UTPackBuffer::~UTPackBuffer() { gen_free_hook(_storage); }

// Makes room for at least n more bytes than the present capacity. With 16 bytes and a need for 20,
// ensure asks for 4 and the block becomes 36.
void UTPackBuffer::grow(size_t n) {
    size_t old = capacity();
    size_t fresh = _storage == nullptr ? n + kFirstGrowth : n + 2 * old;
    // Taken as offsets before the block moves; every pointer into the storage held elsewhere
    // becomes invalid here.
    size_t r = readOffset(), w = writeOffset();
    _storage = static_cast<uint8_t *>(gen_realloc_array(_storage, fresh, 1));
    memset(_storage + old, 0, fresh - old);
    _read = _storage + r;
    _write = _storage + w;
    _cap = _storage + fresh;
}

void UTPackBuffer::ensure(size_t end_offset) {
    if (end_offset > capacity())
        grow(end_offset - capacity());
}

// The limit is the capacity, not the write position: an offset between the two is accepted, and
// reads from there give zero.
size_t UTPackBuffer::setReadOffset(size_t offset) {
    size_t old = readOffset();
    _read = offset > capacity() ? _write : _storage + offset;
    return old;
}

size_t UTPackBuffer::setWriteOffset(size_t offset) {
    size_t old = writeOffset();
    ensure(offset);
    _write = _storage + offset;
    return old;
}

// A negative n steps back. The target is computed signed so that going below the start is noticed:
// from offset 3, a step of -5 ends at 0.
size_t UTPackBuffer::advanceRead(int64_t n) {
    size_t old = readOffset();
    int64_t target = static_cast<int64_t>(old) + n;
    if (target < 0)
        target = 0;
    if (target > static_cast<int64_t>(writeOffset()))
        target = static_cast<int64_t>(writeOffset());
    _read = _storage + target;
    return old;
}

// Makes the unread part n bytes long, limited by the capacity, as this does not grow the block.
void UTPackBuffer::setWriteAfterRead(size_t n) {
    size_t target = readOffset() + n;
    _write = _storage + (target > capacity() ? capacity() : target);
}

// Leaves the last n written bytes to be read, or everything when fewer were written.
void UTPackBuffer::setReadBeforeWrite(size_t n) {
    size_t w = writeOffset();
    _read = _storage + (n > w ? 0 : w - n);
}

// ---- Writing ----

void UTPackBuffer::alignWrite(size_t a) {
    size_t w = writeOffset();
    size_t aligned = (w + a - 1) / a * a;
    if (aligned == w)
        return;
    ensure(aligned);
    // The padding is cleared explicitly because the write position may have been moved back over
    // old data. From offset 5, an alignment of 4 clears bytes 5 to 7.
    memset(_storage + w, 0, aligned - w);
    _write = _storage + aligned;
}

// The bytes must not lie in this buffer, since making room can move the block before they are
// copied.
void UTPackBuffer::putRaw(const void *bytes, size_t n) {
    if (n == 0)
        return;
    ensure(writeOffset() + n);
    memcpy(_write, bytes, n);
    _write += n;
}

void UTPackBuffer::putByte(uint8_t v) { putRaw(&v, 1); }

void UTPackBuffer::putU16(uint16_t v) {
    alignWrite(2);
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    putRaw(b, 2);
}

void UTPackBuffer::putU32(uint32_t v) {
    alignWrite(4);
    uint8_t b[4];
    store_u32(b, v);
    putRaw(b, 4);
}

// With _word_order 0 the high half goes first: 0x0000000100000002 is stored as 01 00 00 00 02 00
// 00 00, otherwise as 02 00 00 00 01 00 00 00.
void UTPackBuffer::putU64(uint64_t v) {
    uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
    putU32(_word_order ? lo : hi);
    putU32(_word_order ? hi : lo);
}

void UTPackBuffer::putFloat(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    putU32(bits);
}

void UTPackBuffer::putDouble(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    putU64(bits);
}

void UTPackBuffer::putBytes(const char *text) {
    if (text != nullptr)
        putRaw(text, strlen(text));
}

// The stored length includes the NUL, which keeps null (length 0) apart from an empty string
// (length 1). "abc" becomes 04 00 00 00 61 62 63 00.
void UTPackBuffer::putString(const char *text) {
    if (text == nullptr) {
        putU32(0);
        return;
    }
    size_t n = strlen(text) + 1;
    putU32(static_cast<uint32_t>(n));
    putRaw(text, n);
}

void UTPackBuffer::putArray(const void *data, uint32_t count, uint32_t size) {
    // The size byte comes before the alignment: 4-byte elements put at offset 8 have their size at
    // 8 and start at 12. getArrayC undoes the steps in this order.
    if (_word_order)
        putByte(static_cast<uint8_t>(size));
    alignWrite(array_alignment(size));
    // Kept as an offset because putRaw may move the block. The words are swapped in the stored
    // copy, so the caller's array stays as it was.
    size_t at = writeOffset();
    putRaw(data, static_cast<size_t>(count) * size);
    // 8-byte elements keep the word order of putU64.
    if (size == 8 && !_word_order && count > 0)
        swap_words(_storage + at, count);
}

void UTPackBuffer::putCountedArray(const void *data, uint32_t count, uint32_t size) {
    putU32(count);
    putArray(data, count, size);
}

// Rounds the offset up to a multiple of 4 and moves it past the value: 5 writes bytes 8 to 11 and
// becomes 12. The write position only moves when the value ends beyond it, so earlier fields can
// be filled in later.
void UTPackBuffer::putU32At(size_t *offset, uint32_t v) {
    size_t at = (*offset + 3) / 4 * 4;
    ensure(at + 4);
    store_u32(_storage + at, v);
    *offset = at + 4;
    if (*offset > writeOffset())
        _write = _storage + *offset;
}

void UTPackBuffer::putU64At(size_t *offset, uint64_t v) {
    uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
    putU32At(offset, _word_order ? lo : hi);
    putU32At(offset, _word_order ? hi : lo);
}

// Borrows the write position so that putArray can do the work, then puts it back; only the
// caller's offset shows where the array ended.
void UTPackBuffer::putArrayAt(size_t *offset, const void *data, uint32_t count, uint32_t size) {
    size_t keep = writeOffset();
    ensure(*offset);
    _write = _storage + *offset;
    putArray(data, count, size);
    *offset = writeOffset();
    _write = _storage + keep;
}

// ---- Reading ----

void UTPackBuffer::alignCursor(uint8_t **pos, size_t a) {
    size_t at = static_cast<size_t>(*pos - _storage);
    size_t aligned = (at + a - 1) / a * a;
    *pos = _storage + aligned > _write ? (*pos > _write ? *pos : _write) : _storage + aligned;
}

uint8_t UTPackBuffer::getByteC(uint8_t **pos) {
    if (*pos >= _write)
        return 0;
    return *(*pos)++;
}

uint16_t UTPackBuffer::getU16C(uint8_t **pos) {
    alignCursor(pos, 2);
    if (*pos >= _write)
        return 0;
    if (_write - *pos < 2) {
        // A single byte left counts as the low byte of the value.
        uint16_t v = **pos;
        *pos = _write;
        return v;
    }
    uint16_t v = static_cast<uint16_t>((*pos)[0] | (*pos)[1] << 8);
    *pos += 2;
    return v;
}

uint32_t UTPackBuffer::getU32C(uint8_t **pos) {
    alignCursor(pos, 4);
    if (*pos >= _write)
        return 0;
    ptrdiff_t left = _write - *pos;
    uint32_t v = 0;
    // One or two bytes left over form the low part of the value, and the cursor then goes to the
    // end.
    if (left >= 4)
        v = load_u32(*pos);
    else if (left == 2)
        v = static_cast<uint32_t>((*pos)[0] | (*pos)[1] << 8);
    else if (left == 1)
        v = (*pos)[0];
    *pos = left >= 4 ? *pos + 4 : _write;
    return v;
}

uint64_t UTPackBuffer::getU64C(uint8_t **pos) {
    // Two separate statements, because the order of two calls within one expression is not fixed
    // and the first word must be read first.
    uint64_t first = getU32C(pos);
    uint64_t second = getU32C(pos);
    return _word_order ? (second << 32 | first) : (first << 32 | second);
}

// Without copy the result points into the block and is good only until the block grows or is
// freed.
char *UTPackBuffer::getStringC(uint8_t **pos, bool copy) {
    uint32_t n = getU32C(pos);
    if (n == 0)
        return nullptr;
    // A length that exceeds the remaining bytes, or text not ending in a NUL, gives null and uses
    // up the rest, so later reads find nothing instead of starting in the middle of a string. A
    // nonzero n means the cursor is not past the write position, so the difference cannot be
    // negative.
    if (static_cast<size_t>(_write - *pos) < n || (*pos)[n - 1] != '\0') {
        *pos = _write;
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(*pos);
    *pos += n;
    return copy ? static_cast<char *>(gen_memdup(text, n)) : text;
}

// Fills the destination with count elements of the given size, converting between element sizes of
// 1, 2 and 4 when the stored size differs. Other unequal sizes leave it zeroed and only move the
// cursor.
void UTPackBuffer::getArrayC(uint8_t **pos, void *destination, uint32_t count, uint32_t size) {
    uint32_t stored = _word_order ? getByteC(pos) : size;
    alignCursor(pos, array_alignment(stored));
    auto *out = static_cast<uint8_t *>(destination);
    // Cleared first, so that missing elements and the upper bytes of widened ones are zero: a
    // stored byte 07 read as a 4-byte element gives 07 00 00 00.
    if (count > 0 && size > 0)
        memset(out, 0, static_cast<size_t>(count) * size);
    size_t left = *pos < _write ? static_cast<size_t>(_write - *pos) : 0;
    // Only whole elements count: with 10 bytes left and 4-byte elements, 2 are present, and when 5
    // are asked for the other 3 stay zero and the cursor goes to the end.
    uint32_t present = stored == 0 ? 0 : static_cast<uint32_t>(left / stored);
    uint32_t n = present < count ? present : count;
    auto small = [](uint32_t k) { return k == 1 || k == 2 || k == 4; };
    if ((small(stored) && small(size)) || (stored == 8 && size == 8)) {
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *src = *pos + static_cast<size_t>(i) * stored;
            memcpy(out + static_cast<size_t>(i) * size, src, stored < size ? stored : size);
        }
        if (stored == 8 && size == 8 && !_word_order)
            swap_words(out, n);
    }
    if (present < count)
        *pos = _write;
    else
        *pos += static_cast<size_t>(count) * stored;
}

// The count reported is the stored one, even when fewer elements follow; those are zero. An empty
// array still gets a block of one element, which the caller must free like any other.
void *UTPackBuffer::getCountedArrayC(uint8_t **pos, uint32_t *count, uint32_t size) {
    uint32_t n = getU32C(pos);
    *count = n;
    void *array = gen_calloc_hook(n == 0 ? 1 : n, size == 0 ? 1 : size);
    getArrayC(pos, array, n, size);
    return array;
}

// From here on the cursor functions work directly on the read position, so each call consumes what
// it returns.
uint8_t UTPackBuffer::getByte() { return getByteC(&_read); }
uint16_t UTPackBuffer::getU16() { return getU16C(&_read); }
uint32_t UTPackBuffer::getU32() { return getU32C(&_read); }
uint64_t UTPackBuffer::getU64() { return getU64C(&_read); }
float UTPackBuffer::getFloat() {
    uint32_t bits = getU32();
    float v;
    memcpy(&v, &bits, 4);
    return v;
}
double UTPackBuffer::getDouble() {
    uint64_t bits = getU64();
    double v;
    memcpy(&v, &bits, 8);
    return v;
}
char *UTPackBuffer::getString() { return getStringC(&_read, true); }
const char *UTPackBuffer::getStringInPlace() { return getStringC(&_read, false); }
void UTPackBuffer::getArray(void *destination, uint32_t count, uint32_t size) {
    getArrayC(&_read, destination, count, size);
}
void *UTPackBuffer::getCountedArray(uint32_t *count, uint32_t size) { return getCountedArrayC(&_read, count, size); }

// Runs a cursor function at an offset without touching the read position, then stores where it
// stopped so that calls can be chained. An offset beyond the written data is taken as its end.
template <typename F> auto UTPackBuffer::atOffset(size_t *offset, F read) {
    uint8_t *pos = _storage + (*offset > writeOffset() ? writeOffset() : *offset);
    auto value = read(&pos);
    *offset = static_cast<size_t>(pos - _storage);
    return value;
}

uint8_t UTPackBuffer::getByteAt(size_t *offset) {
    return atOffset(offset, [this](uint8_t **p) { return getByteC(p); });
}
uint16_t UTPackBuffer::getU16At(size_t *offset) {
    return atOffset(offset, [this](uint8_t **p) { return getU16C(p); });
}
uint32_t UTPackBuffer::getU32At(size_t *offset) {
    return atOffset(offset, [this](uint8_t **p) { return getU32C(p); });
}
uint64_t UTPackBuffer::getU64At(size_t *offset) {
    return atOffset(offset, [this](uint8_t **p) { return getU64C(p); });
}
float UTPackBuffer::getFloatAt(size_t *offset) {
    uint32_t bits = getU32At(offset);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}
double UTPackBuffer::getDoubleAt(size_t *offset) {
    uint64_t bits = getU64At(offset);
    double v;
    memcpy(&v, &bits, 8);
    return v;
}
char *UTPackBuffer::getStringAt(size_t *offset) {
    return atOffset(offset, [this](uint8_t **p) { return getStringC(p, true); });
}
const char *UTPackBuffer::getStringInPlaceAt(size_t *offset) {
    // The return type is spelled out so that the pointer into the block is passed on as const.
    return atOffset(offset, [this](uint8_t **p) -> const char * { return getStringC(p, false); });
}
void UTPackBuffer::getArrayAt(size_t *offset, void *destination, uint32_t count, uint32_t size) {
    atOffset(offset, [&](uint8_t **p) {
        getArrayC(p, destination, count, size);
        // A value is needed only because atOffset stores what the function returns.
        return 0;
    });
}
void *UTPackBuffer::getCountedArrayAt(size_t *offset, uint32_t *count, uint32_t size) {
    return atOffset(offset, [&](uint8_t **p) { return getCountedArrayC(p, count, size); });
}

// ---- Text ----

void UTPackBuffer::appendText(const void *bytes, size_t n) {
    size_t from = writeOffset();
    putArray(bytes, static_cast<uint32_t>(n), 1);
    crlfToLf(from);
}

// Works in place, which is possible because the output never gets ahead of the input. A CR without
// an LF after it is kept: "a\r\nb\rc" becomes "a\nb\rc".
size_t UTPackBuffer::crlfToLf(size_t offset) {
    if (_storage == nullptr)
        return 0;
    size_t start = offset;
    // A CR left at the end of the last conversion is looked at again.
    if (_pending_cr && start > 0 && _storage[start - 1] == '\r')
        start--;
    _pending_cr = 0;
    uint8_t *r = _storage + start;
    uint8_t *w = r;
    // True while a CR has been read but not yet written, as the next byte decides its fate. In
    // "\r\r\n" the first CR is written when the second arrives, which is then held in turn, giving
    // "\r\n".
    bool held = false;
    while (r < _write) {
        uint8_t c = *r++;
        if (held) {
            held = false;
            if (c == '\n') {
                *w++ = '\n';
                continue;
            }
            *w++ = '\r';
        }
        if (c == '\r') {
            held = true;
            continue;
        }
        *w++ = c;
    }
    // A CR at the very end may be half of a pair whose LF comes with the next piece. It is stored
    // and remembered: "ab\r" followed by "\ncd" ends up as "ab\ncd".
    if (held) {
        *w++ = '\r';
        _pending_cr = 1;
    }
    memset(w, 0, static_cast<size_t>(_write - w));
    _write = w;
    return writeOffset();
}

// Puts a CR before every LF from the offset on, also before one that already has a CR, so the text
// should be in LF form.
size_t UTPackBuffer::lfToCrlf(size_t offset) {
    size_t w = writeOffset();
    size_t lfs = 0;
    for (size_t i = offset; i < w; i++)
        lfs += _storage[i] == '\n';
    if (lfs == 0)
        return w;
    ensure(w + lfs);
    // Copies from the back, so that no byte is overwritten before it has been read. For "a\nb" the
    // block grows from 3 to 4 bytes, filled in the order b, LF, CR, a.
    uint8_t *src = _storage + w;
    uint8_t *dst = _storage + w + lfs;
    while (src > _storage + offset) {
        uint8_t c = *--src;
        *--dst = c;
        if (c == '\n')
            *--dst = '\r';
    }
    _write = _storage + w + lfs;
    return writeOffset();
}

// Returns a new string without its line end, which the caller must free; a NUL ends a line like an
// LF. An empty line gives "", not null.
char *UTPackBuffer::readLine(bool allowPartial) {
    if (_read == nullptr || _read >= _write)
        return nullptr;
    uint8_t *end = _read;
    while (end < _write && *end != '\n' && *end != '\0')
        end++;
    size_t n = static_cast<size_t>(end - _read);
    // An unfinished line stays unread, so it can be completed by later writes: from "ab\ncd" the
    // first call gives "ab", and the next gives null, or "cd" with allowPartial.
    if (end == _write && !allowPartial)
        return nullptr;
    auto *line = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(n + 1)));
    memcpy(line, _read, n);
    _read = end < _write ? end + 1 : _write;
    return line;
}
