// UTString: the library's reference-counted text value.
//
// One pointer to a NUL-terminated text whose block carries, in a 32-bit word
// just before the text, a reference count (times 16) and a kind: kind 4 is an
// exact-size block {header, text, NUL}; kind 12 a growable block {end
// pointer, capacity end pointer, header, text and spare room}. Copies share
// the block; a change copies it first unless it is growable and unshared.
// The pointer is never NULL: a string without text points to the shared null
// text, an empty one to the shared empty text; both are static and never
// freed. Blocks come from the allocation hooks.
#pragma once

#include <cstddef>
#include <cstdint>

class UTString {
public:
    UTString();
    UTString(const char *text);
    UTString(const char *text, size_t n);
    UTString(const UTString &other);
    ~UTString();

    UTString &operator=(const UTString &other);
    UTString &operator=(const char *text);
    void assign(const char *text, size_t n);
    void clear();

    // The text in double quotes, a backslash before every backslash and
    // double quote; NULL or n below 1 gives the null text, "" the empty one.
    void assignQuoted(const char *text, int32_t n);
    void assignQuoted(const char *text);
    static size_t quotedLength(const char *text, size_t n);
    // NULL operands count as empty; a total of 0 gives the empty text when
    // any operand was given, else the null text.
    void assignConcat(const char *a, const char *b);
    void assignConcat(const char *a, const char *b, const char *c);

    void append(const char *text, size_t n);
    void append(const char *text);
    void append(char c);
    void append(const UTString &other);
    void appendQuoted(const char *text, size_t n);
    void appendQuoted(const char *text);
    // Quoted only when needsQuoting.
    void appendMaybeQuoted(const char *text, size_t n);
    void appendMaybeQuoted(const char *text);
    // A blank, double quote or apostrophe within the first n characters
    // (stopping at a NUL).
    static bool needsQuoting(const char *text, size_t n);

    void setChar(size_t index, char c);
    char replaceChar(size_t index, char c);
    void erase(size_t index, uint32_t count);
    void replace(size_t index, size_t count, const char *text);

    const char *c_str() const { return _text; }
    operator const char *() const { return _text; }
    size_t length() const;
    bool isNull() const;
    // True while another UTString shares the block.
    bool isShared() const;
    uint32_t hash(uint32_t n) const;
    UTString substring(int32_t start, int32_t count) const;
    size_t copyOut(char *buffer, int32_t count, size_t start) const;
    int32_t find(char c, int32_t from) const;
    int32_t find(const char *text, int32_t from) const;
    int32_t findLast(const char *text, int32_t before) const;

    int compare(const char *other) const;
    int compare(const UTString &other) const { return compare(other._text); }
    bool operator<(const char *other) const;
    bool operator<(const UTString &other) const { return *this < other._text; }
    bool operator==(const UTString &other) const;
    bool operator==(const char *other) const;
    bool operator!=(const UTString &other) const { return !(*this == other); }
    bool operator!=(const char *other) const { return !(*this == other); }

    // Breaks the text at blanks so that each line fits width - 1 columns;
    // out starts with firstPrefix, later lines with nextPrefix; *lines counts
    // the breaks made.
    void wordWrap(int32_t width, const char *firstPrefix, const char *nextPrefix, UTString *out,
                  int32_t *lines) const;
    void wordWrap(int32_t width, const char *firstPrefix, const char *nextPrefix, int32_t *lines);

private:
    // Makes the block growable and unshared with room for n more characters.
    void makeRoom(size_t n);
    void take(char *text); // releases the old block, keeps text
    char *_text;
};

UTString operator+(const UTString &a, const UTString &b);
UTString operator+(const UTString &a, const char *b);
UTString operator+(const char *a, const UTString &b);
