/*
 * Keeps text in one heap block described by four pointers: its start, its end, and the read and
 * write positions between them. Appending moves the write position and grows the block when
 * needed, while skipping only moves the read position, so consumed text keeps its space until the
 * buffer is cleared, reassigned or detached. Each operation leaves a zero byte at the write
 * position, which lets the unread text be used as a C string. After detach all four pointers are
 * null, and the next append allocates a new block.
 */
#include "eventloop/text/ut_charbuffer.h"

#include <cstring>

#include "eventloop/text/ut_string.h"
#include "eventloop/text/ut_text_scan.h"
#include "foundation/genalloc.h"

namespace {
constexpr size_t kDefaultCapacity = 8;
bool is_blank(char c) { return c == ' ' || c == '\t'; }
} // namespace

// Overwrites the pointers without freeing an earlier block, so a caller that already has one must
// free it. The capacity is raised to n + 1 when too small, and the zeroed allocation supplies the
// terminator.
void UTCharBuffer::init(const char *text, size_t n, size_t capacity) {
    if (capacity < n + 1)
        capacity = n + 1;
    _storage = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(capacity)));
    if (n > 0)
        memcpy(_storage, text, n);
    _cap = _storage + capacity;
    _read = _storage;
    _write = _storage + n;
}

UTCharBuffer::UTCharBuffer() { init(nullptr, 0, kDefaultCapacity); }
UTCharBuffer::UTCharBuffer(int32_t capacity) { init(nullptr, 0, capacity < 1 ? 1 : static_cast<size_t>(capacity)); }
UTCharBuffer::UTCharBuffer(const char *text) {
    size_t n = text ? strlen(text) : 0;
    init(text, n, n + 1);
}
UTCharBuffer::UTCharBuffer(const UTString &text) { init(text.c_str(), text.length(), text.length() + 1); }
UTCharBuffer::UTCharBuffer(const char *text, int32_t n) {
    // The text may be shorter than n, or unterminated if it has at least n characters.
    size_t k = text && n > 0 ? strnlen(text, static_cast<size_t>(n)) : 0;
    init(text, k, k + 1);
}
UTCharBuffer::UTCharBuffer(const UTCharBuffer &other) { init(other.text(), other.length(), other.length() + 1); }
UTCharBuffer::~UTCharBuffer() { gen_free_hook(_storage); }

void UTCharBuffer::assign(const UTCharBuffer &other) {
    if (&other == this)
        return;
    assign(other.text());
}

void UTCharBuffer::assign(const char *text) {
    size_t n = text ? strlen(text) : 0;
    // The old block is freed only after the copy, because text may point into it.
    char *old = _storage;
    init(text, n, n + 1);
    gen_free_hook(old);
}

// Hands over the block itself, without a copy; a second call returns null. Pass true only for a
// buffer made with new.
char *UTCharBuffer::detach(bool deleteObject) {
    char *storage = _storage;
    if (storage != nullptr && _read != storage)
        memmove(storage, _read, length() + 1);
    _storage = _cap = _read = _write = nullptr;
    if (deleteObject)
        delete this;
    return storage;
}

void UTCharBuffer::clear() {
    if (_storage == nullptr)
        return;
    // The whole block is zeroed, not just the unread part, to keep the rule that everything past
    // the write position is zero.
    memset(_storage, 0, capacity());
    _read = _write = _storage;
}

void UTCharBuffer::grow(size_t n) {
    size_t old = capacity();
    // The positions are kept as offsets because reallocation may move the block.
    size_t r = static_cast<size_t>(_read - _storage), w = static_cast<size_t>(_write - _storage);
    // Room for n more characters and the terminating NUL, also when the
    // buffer holds no storage (after detach).
    size_t fresh = n + 2 * old;
    // Doubling is not enough for an empty buffer: with no storage, grow(1) computes 1 but needs 2,
    // one for the character and one for the NUL. A full 8-byte block grows to 17.
    if (fresh < w + n + 1)
        fresh = w + n + 1;
    _storage = static_cast<char *>(gen_realloc_array(_storage, fresh, 1));
    memset(_storage + old, 0, fresh - old);
    _cap = _storage + fresh;
    _read = _storage + r;
    _write = _storage + w;
}

// Here n counts from the start of the block, so text already skipped uses up part of it.
void UTCharBuffer::reserve(size_t n) {
    if (capacity() < n + 1)
        grow(n + 1 - capacity());
}

// A NUL is dropped because it would end the text early; appendNul is the way to store one.
void UTCharBuffer::appendChar(char c) {
    if (c == '\0')
        return;
    if (_storage == nullptr || _write + 1 >= _cap)
        grow(1);
    *_write++ = c;
}

// The offset returned is counted from the start of the block and lies just past the NUL: after
// "ab" it is 3.
size_t UTCharBuffer::appendNul() {
    if (_storage == nullptr || _write + 1 >= _cap)
        grow(1);
    *_write++ = '\0';
    return static_cast<size_t>(_write - _storage);
}

void UTCharBuffer::append(const char *text, size_t n) {
    if (text == nullptr)
        return;
    size_t k = strnlen(text, n);
    // The text may lie in this buffer, which growing moves.
    char *copy = nullptr;
    if (_storage != nullptr && text >= _storage && text < _cap)
        text = copy = static_cast<char *>(gen_memdup(text, k));
    if (_storage == nullptr || _write + k >= _cap)
        grow(k);
    memcpy(_write, text, k);
    _write += k;
    gen_free_hook(copy);
}

void UTCharBuffer::append(const char *text) {
    if (text != nullptr)
        append(text, strlen(text));
}

void UTCharBuffer::append(const UTString &text) { append(text.c_str(), text.length()); }

void UTCharBuffer::appendQuoted(const char *text) {
    if (text != nullptr)
        appendQuoted(text, strlen(text));
}

void UTCharBuffer::appendQuoted(const char *text, size_t n) {
    if (text == nullptr)
        return;
    UTString quoted("");
    quoted.appendQuoted(text, n);
    append(quoted);
}

bool UTCharBuffer::needsQuoting(const char *text, size_t n) { return UTString::needsQuoting(text, n); }

void UTCharBuffer::appendMaybeQuoted(const char *text) {
    if (text != nullptr)
        appendMaybeQuoted(text, strlen(text));
}

void UTCharBuffer::appendMaybeQuoted(const char *text, size_t n) {
    if (needsQuoting(text, n))
        appendQuoted(text, n);
    else
        append(text, n);
}

char UTCharBuffer::peek() const { return length() > 0 ? *_read : 0; }
char UTCharBuffer::lastChar() const { return length() > 0 ? _write[-1] : 0; }
void UTCharBuffer::skip() { skip(1); }
// Skipping more than is left stops at the write position, which makes the buffer empty.
void UTCharBuffer::skip(size_t n) { _read = n > length() ? _write : _read + n; }

void UTCharBuffer::removeLast() {
    if (length() > 0)
        *--_write = '\0';
}

void UTCharBuffer::skipBlanks() {
    while (_read < _write && is_blank(*_read))
        _read++;
}

void UTCharBuffer::trimEnd() {
    while (_write > _read && is_blank(_write[-1]))
        *--_write = '\0';
}

// The index counts from the read position, and a count of -1 means up to the end. Erasing 2 at
// index 1 of "abcdef" moves "def" down and zeroes the two bytes left over, giving "adef".
void UTCharBuffer::erase(int32_t index, int32_t count) {
    int32_t len = static_cast<int32_t>(length());
    if (index < 0 || index >= len || count == 0 || count < -1)
        return;
    int32_t n = count == -1 || count > len - index ? len - index : count;
    memmove(_read + index, _read + index + n, static_cast<size_t>(len - index - n));
    _write -= n;
    memset(_write, 0, static_cast<size_t>(n));
}

// The result is a new object that the caller must delete, also when it is empty because the start
// is out of range.
UTCharBuffer *UTCharBuffer::substring(int32_t start, int32_t count) const {
    int32_t len = static_cast<int32_t>(length());
    if (start < 0 || start >= len || count == 0)
        return new UTCharBuffer("");
    int32_t n = count == -1 || count > len - start ? len - start : count;
    return new UTCharBuffer(_read + start, n);
}

size_t UTCharBuffer::copyOut(char *buffer, int32_t count, size_t start) const {
    size_t len = length();
    if (start >= len)
        return 0;
    return ut_text_copy_out(buffer, _read + start, len - start, count);
}

int32_t UTCharBuffer::find(char c, int32_t from) const {
    return ut_text_find_char(_read, static_cast<int32_t>(length()), c, from);
}

int32_t UTCharBuffer::find(const char *text) const {
    if (text == nullptr || _read == nullptr)
        return -1;
    // Relies on the terminator to stop the search; the result counts from the read position.
    const char *hit = strstr(_read, text);
    return hit ? static_cast<int32_t>(hit - _read) : -1;
}
