// UTCharBuffer: a growable NUL-terminated character buffer with a read
// position, used to assemble words and command lines.
//
// The unread text runs from the read to the write position and is always
// NUL-terminated: the storage beyond the write position is zero. The buffer
// owns its storage (allocation hooks) until detach hands it to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

class UTString;

class UTCharBuffer {
public:
    UTCharBuffer();
    explicit UTCharBuffer(int32_t capacity);
    explicit UTCharBuffer(const char *text);
    explicit UTCharBuffer(const UTString &text);
    UTCharBuffer(const char *text, int32_t n);
    UTCharBuffer(const UTCharBuffer &other);
    ~UTCharBuffer();
    UTCharBuffer &operator=(const UTCharBuffer &other) {
        assign(other);
        return *this;
    }

    void assign(const UTCharBuffer &other);
    void assign(const char *text);
    // Moves the unread text to the start and hands the storage over; the
    // buffer keeps none. With deleteObject the buffer itself is deleted.
    char *detach(bool deleteObject);
    void clear();
    void grow(size_t n);
    void reserve(size_t n);

    void appendChar(char c);
    // Writes a NUL at the write position and moves past it; its offset.
    size_t appendNul();
    void append(const char *text, size_t n);
    void append(const char *text);
    void append(const UTString &text);
    void appendQuoted(const char *text);
    void appendQuoted(const char *text, size_t n);
    void appendMaybeQuoted(const char *text);
    void appendMaybeQuoted(const char *text, size_t n);
    static bool needsQuoting(const char *text, size_t n);

    char peek() const;
    char lastChar() const;
    void skip();
    void skip(size_t n);
    void removeLast();
    void skipBlanks();
    void trimEnd();
    void erase(int32_t index, int32_t count);
    UTCharBuffer *substring(int32_t start, int32_t count) const;
    size_t copyOut(char *buffer, int32_t count, size_t start) const;
    int32_t find(char c, int32_t from) const;
    int32_t find(const char *text) const;

    const char *text() const { return _read != nullptr ? _read : ""; }
    size_t length() const { return static_cast<size_t>(_write - _read); }
    size_t capacity() const { return static_cast<size_t>(_cap - _storage); }

private:
    void init(const char *text, size_t n, size_t capacity);
    char *_storage;
    char *_cap;
    char *_read;
    char *_write;
};
