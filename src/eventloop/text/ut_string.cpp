/*
 * Implements a copy-on-write text value whose blocks are found from the text pointer alone, by
 * reading the header word in front of it. Outside text enters through from_text or from_bytes,
 * which pick a static text or build an exact block, and take then swaps that in and drops the old
 * reference. Appends and in-place edits call makeRoom first, which leaves an unshared growable
 * block with the length already raised, and then fill in the characters. Pointers obtained before
 * such an edit may therefore be stale after it, so source text is copied beforehand where it could
 * lie in the same block.
 */
#include "eventloop/text/ut_string.h"

#include <cstring>

#include "eventloop/text/ut_text_scan.h"
#include "foundation/genalloc.h"

namespace {

// The count sits above the low four bits, which hold the kind. An exact block with two owners has
// header 2 * 16 + 4 = 36: 36 / 16 gives 2 references and 36 & 15 gives kind 4.
constexpr uint32_t kRef = 16;
constexpr uint32_t kKindExact = 4;
constexpr uint32_t kKindGrowable = 12;
// The growable block's head: end pointer, capacity end pointer, header.
constexpr size_t kGrowHead = 2 * sizeof(char *) + sizeof(uint32_t);
constexpr size_t kExactHead = sizeof(uint32_t);

// Header and text are adjacent as in an exact block, so the helpers below work on static texts
// too.
struct StaticText {
    uint32_t header;
    char text[4];
};
// One permanent reference each, so neither is ever freed.
StaticText null_text = {kRef + kKindExact, {0}};
StaticText empty_text = {kRef + kKindExact, {0}};

uint32_t &header(char *text) { return *reinterpret_cast<uint32_t *>(text - sizeof(uint32_t)); }
uint32_t kind(char *text) { return header(text) & 15u; }
uint32_t refs(char *text) { return header(text) / kRef; }
char *block_of(char *text) { return text - (kind(text) == kKindGrowable ? kGrowHead : kExactHead); }
// Valid only for a growable text: an exact block has no pointers in front of its header.
char *get_end(char *text) {
    char *end;
    memcpy(&end, block_of(text), sizeof end);
    return end;
}
char *get_cap(char *text) {
    char *cap;
    memcpy(&cap, block_of(text) + sizeof(char *), sizeof cap);
    return cap;
}
// Needs a growable text. On an exact one the write would start at the header and destroy count and
// kind, which is why callers run makeRoom first.
void set_end(char *text, char *end) { memcpy(block_of(text), &end, sizeof end); }

void add_ref(char *text) { header(text) += kRef; }
// Gives up one reference; the text must not be used afterwards unless another owner remains. The
// kind must still be readable here, because block_of uses it to find the start of the allocation.
void release(char *text) {
    header(text) -= kRef;
    if (refs(text) == 0)
        gen_free_hook(block_of(text));
}

// Returns a block with one reference, owned by the caller. The zeroed allocation supplies the NUL,
// and NULL bytes leave n characters of room for the caller to fill.
char *new_exact(const char *bytes, size_t n) {
    auto *block = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(kExactHead + n + 1)));
    char *text = block + kExactHead;
    header(text) = kRef + kKindExact;
    if (n > 0 && bytes != nullptr)
        memcpy(text, bytes, n);
    return text;
}

// A growable block of capacity bytes holding the n bytes.
char *new_growable(const char *bytes, size_t n, size_t capacity) {
    auto *block = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(kGrowHead + capacity)));
    char *text = block + kGrowHead;
    header(text) = kRef + kKindGrowable;
    if (n > 0)
        memcpy(text, bytes, n);
    text[n] = '\0';
    char *end = text + n;
    char *cap = text + capacity;
    memcpy(block, &end, sizeof end);
    memcpy(block + sizeof(char *), &cap, sizeof cap);
    return text;
}

char *from_text(const char *text) {
    if (text == nullptr) {
        add_ref(null_text.text);
        return null_text.text;
    }
    if (*text == '\0') {
        add_ref(empty_text.text);
        return empty_text.text;
    }
    return new_exact(text, strlen(text));
}

// The first byte is read before n is looked at, so a non-NULL text needs one readable byte even
// when n is 0.
char *from_bytes(const char *text, size_t n) {
    if (text == nullptr)
        return from_text(nullptr);
    if (*text == '\0' || n == 0)
        return from_text("");
    return new_exact(text, n);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

UTString::UTString() : _text(from_text(nullptr)) {}
UTString::UTString(const char *text) : _text(from_text(text)) {}
UTString::UTString(const char *text, size_t n) : _text(from_bytes(text, n)) {}
UTString::UTString(const UTString &other) : _text(other._text) { add_ref(_text); }
UTString::~UTString() { release(_text); }

// Takes over the reference that text already carries and adds none. The old block goes last, so
// callers may build the new text from the old one.
void UTString::take(char *text) {
    char *old = _text;
    _text = text;
    release(old);
}

UTString &UTString::operator=(const UTString &other) {
    if (other._text != _text) {
        // The reference is added before take releases the old block, since take expects one to
        // hand over.
        add_ref(other._text);
        take(other._text);
    }
    return *this;
}

UTString &UTString::operator=(const char *text) {
    if (text != _text)
        take(from_text(text));
    return *this;
}

void UTString::assign(const char *text, size_t n) { take(from_bytes(text, n)); }
void UTString::clear() { take(from_text(nullptr)); }

// Counts all of n, plus two quotes, plus one backslash per escaped character before a NUL: a"b
// with n of 3 gives 3 + 2 + 1 = 6.
size_t UTString::quotedLength(const char *text, size_t n) {
    size_t escaped = 0;
    for (size_t i = 0; i < n && text[i] != '\0'; i++)
        escaped += text[i] == '\\' || text[i] == '"';
    return n + 2 + escaped;
}

void UTString::assignQuoted(const char *text, int32_t n) {
    if (text == nullptr || n < 1) {
        take(from_text(nullptr));
        return;
    }
    if (*text == '\0') {
        take(from_text(""));
        return;
    }
    // Built in a separate string, so text may point into this one.
    UTString quoted("");
    quoted.appendQuoted(text, static_cast<size_t>(n));
    *this = quoted;
}

void UTString::assignQuoted(const char *text) {
    // NULL leaves the string unchanged here. An empty text passes 1 as its length, because 0 would
    // select the null text instead of the empty one.
    if (text != nullptr)
        assignQuoted(text, *text ? static_cast<int32_t>(strlen(text)) : 1);
}

void UTString::assignConcat(const char *a, const char *b) { assignConcat(a, b, nullptr); }

// Operands may point into this string: they are copied into the new block before take releases the
// old one.
void UTString::assignConcat(const char *a, const char *b, const char *c) {
    size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0, lc = c ? strlen(c) : 0;
    size_t total = la + lb + lc;
    if (total == 0) {
        take(from_text(a || b || c ? "" : nullptr));
        return;
    }
    char *text = new_exact(nullptr, total); // room only: filled below
    memcpy(text, a ? a : "", la);
    memcpy(text + la, b ? b : "", lb);
    memcpy(text + la + lb, c ? c : "", lc);
    text[total] = '\0';
    take(text);
}

// A growable block knows its end, so no scan is needed; an exact one is measured up to its first
// NUL.
size_t UTString::length() const {
    if (kind(_text) == kKindGrowable)
        return static_cast<size_t>(get_end(_text) - _text);
    return strlen(_text);
}

// Compares addresses, so a string holding the empty text is not null although both read as "".
bool UTString::isNull() const { return _text == null_text.text; }
bool UTString::isShared() const { return refs(_text) > 1; }

void UTString::makeRoom(size_t n) {
    size_t len = length();
    // The strict comparison keeps one byte for the NUL at the new end.
    if (kind(_text) == kKindGrowable && refs(_text) == 1 && get_end(_text) + n < get_cap(_text)) {
        set_end(_text, get_end(_text) + n);
        _text[len + n] = '\0';
        return;
    }
    // Doubling keeps repeated appends from reallocating each time: length 5 with 3 more gives (5 +
    // 3 + 1) * 2 + 7 = 25 bytes.
    char *text = new_growable(_text, len, (len + n + 1) * 2 + 7);
    text[len + n] = '\0';
    set_end(text, text + len + n);
    take(text);
}

void UTString::append(const char *text, size_t n) {
    if (text == nullptr || n == 0)
        return;
    size_t len = length();
    // The source may lie in this very block, which makeRoom can move.
    char *copy = nullptr;
    if (text >= _text && text <= _text + len)
        text = copy = static_cast<char *>(gen_memdup(text, n));
    makeRoom(n);
    memcpy(_text + len, text, n);
    _text[len + n] = '\0';
    gen_free_hook(copy);
}

void UTString::append(const char *text) {
    if (text != nullptr)
        append(text, strlen(text));
}

// A NUL is ignored, as it would end the text early.
void UTString::append(char c) {
    if (c != '\0')
        append(&c, 1);
}

void UTString::append(const UTString &other) { append(other._text, other.length()); }

void UTString::appendQuoted(const char *text, size_t n) {
    if (text == nullptr)
        return;
    size_t len = length();
    // Only characters before a NUL count, so the room requested matches exactly what the loop
    // writes.
    size_t count = 0;
    while (count < n && text[count] != '\0')
        count++;
    size_t add = quotedLength(text, count);
    // Copy the source first: it may be this string's own text.
    char *source = static_cast<char *>(gen_memdup(text, count));
    makeRoom(add);
    char *w = _text + len;
    *w++ = '"';
    for (size_t i = 0; i < count; i++) {
        if (source[i] == '\\' || source[i] == '"')
            *w++ = '\\';
        *w++ = source[i];
    }
    *w++ = '"';
    *w = '\0';
    gen_free_hook(source);
}

void UTString::appendQuoted(const char *text) {
    if (text != nullptr)
        appendQuoted(text, strlen(text));
}

// Backslashes and newlines do not ask for quotes, and neither does an empty text.
bool UTString::needsQuoting(const char *text, size_t n) {
    if (text == nullptr)
        return false;
    for (size_t i = 0; i < n && text[i] != '\0'; i++)
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\'')
            return true;
    return false;
}

void UTString::appendMaybeQuoted(const char *text, size_t n) {
    if (needsQuoting(text, n))
        appendQuoted(text, n);
    else
        append(text, text ? strnlen(text, n) : 0);
}

void UTString::appendMaybeQuoted(const char *text) {
    if (text != nullptr)
        appendMaybeQuoted(text, strlen(text));
}

// An index at or past the end is ignored, so this never lengthens the text. A NUL cuts the text at
// index, and the end pointer follows.
void UTString::setChar(size_t index, char c) {
    size_t len = length();
    if (index >= len)
        return;
    makeRoom(0);
    _text[index] = c;
    if (c == '\0')
        set_end(_text, _text + index);
}

char UTString::replaceChar(size_t index, char c) {
    size_t len = length();
    if (index >= len)
        return 0;
    makeRoom(0);
    char old = _text[index];
    _text[index] = c;
    // A NUL shortens the text as setChar does, so the length stays true.
    if (c == '\0')
        set_end(_text, _text + index);
    return old;
}

void UTString::erase(size_t index, uint32_t count) {
    size_t len = length();
    if (index >= len || count == 0)
        return;
    // A count of 0xFFFFFFFF, or one reaching past the end, removes the rest.
    size_t n = count == 0xFFFFFFFFu || count > len - index ? len - index : count;
    makeRoom(0);
    // The extra byte carries the NUL along. Erasing 2 at index 1 of "abcdef" moves "def" and its
    // NUL, 4 bytes, giving "adef".
    memmove(_text + index, _text + index + n, len - index - n + 1);
    set_end(_text, _text + len - n);
}

void UTString::replace(size_t index, size_t count, const char *text) {
    size_t len = length();
    if (index > len)
        return;
    if (count > len - index)
        count = len - index;
    // Holds its own reference or copy, because text may lie in the block that makeRoom replaces.
    UTString source(text ? text : "");
    size_t add = source.length();
    if (add > count)
        makeRoom(add - count);
    else
        makeRoom(0);
    // After makeRoom the text holds len + max(add - count, 0) characters.
    memmove(_text + index + add, _text + index + count, len - index - count + 1);
    // Replacing 2 characters at index 1 of "abcdef" with "XYZ" has moved "def" from 3 to 4; the
    // copy fills 1 to 3, and the length becomes 6 - 2 + 3 = 7.
    memcpy(_text + index, source._text, add);
    set_end(_text, _text + len - count + add);
    _text[len - count + add] = '\0';
}

// Returns a bucket number below n, or 0 when n is 0. For "ab" h is 97 * 16 + 98 = 1650, so n of
// 100 gives 50.
uint32_t UTString::hash(uint32_t n) const {
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(_text); *p; p++) {
        h = h * 16 + *p;
        if (h > 0x0FFFFFFFu) {
            // Folds the top four bits into bits 4 to 7 and clears them, which keeps h below 2^28
            // between characters.
            uint32_t top = h & 0xF0000000u;
            h ^= top >> 24;
            h &= ~0xF0000000u;
        }
    }
    return n == 0 ? 0 : h % n;
}

// A count of -1 means up to the end. The whole text shares this block instead of being copied, and
// a start outside the text or a count of 0 gives the null text.
UTString UTString::substring(int32_t start, int32_t count) const {
    int32_t len = static_cast<int32_t>(length());
    if (start < 0 || start >= len || count == 0)
        return UTString();
    if (start == 0 && (count == -1 || count >= len))
        return *this;
    if (count != -1 && count < len - start)
        return UTString(_text + start, static_cast<size_t>(count));
    return UTString(_text + start);
}

size_t UTString::copyOut(char *buffer, int32_t count, size_t start) const {
    size_t len = length();
    if (start > len)
        return 0;
    // The size passed includes the NUL, so a start equal to the length still hands over one byte.
    return ut_text_copy_out(buffer, _text + start, len - start + 1, count);
}

int32_t UTString::find(char c, int32_t from) const {
    return ut_text_find_char(_text, static_cast<int32_t>(length()), c, from);
}

int32_t UTString::find(const char *text, int32_t from) const {
    int32_t len = static_cast<int32_t>(length());
    if (text == nullptr || from > len)
        return -1;
    const char *hit = strstr(_text + (from < 0 ? 0 : from), text);
    return hit ? static_cast<int32_t>(hit - _text) : -1;
}

int32_t UTString::findLast(const char *text, int32_t before) const {
    if (text == nullptr)
        return -1;
    int32_t len = static_cast<int32_t>(length());
    int32_t tlen = static_cast<int32_t>(strlen(text));
    // The match must end at or before limit: in "abcabc", "bc" is found at 4 with before -1, but
    // at 1 with before 5.
    int32_t limit = (before == -1 || before > len) ? len : before;
    for (int32_t i = limit - tlen; i >= 0; i--)
        if (memcmp(_text + i, text, static_cast<size_t>(tlen)) == 0)
            return i;
    return -1;
}

// The first characters compare as signed, so bytes from 0x80 up sort before ASCII there; strcmp
// compares the remaining ones as unsigned. NULL counts as empty.
int UTString::compare(const char *other) const {
    const char *b = other ? other : "";
    signed char ca = static_cast<signed char>(_text[0]);
    signed char cb = static_cast<signed char>(b[0]);
    if (ca != cb)
        return ca < cb ? -1 : 1;
    if (ca == 0)
        return 0;
    return strcmp(_text + 1, b + 1);
}

// Never true for NULL, whereas operator== accepts NULL as equal to a text without characters.
bool UTString::operator<(const char *other) const { return other != nullptr && compare(other) < 0; }

bool UTString::operator==(const UTString &other) const {
    return _text == other._text || strcmp(_text, other._text) == 0;
}

bool UTString::operator==(const char *other) const {
    if (other == nullptr)
        return _text[0] == '\0';
    return strcmp(_text, other) == 0;
}

// With width 6 and no prefixes, room is 5 and "aa bbb cc" becomes the lines "aa", "bbb" and "cc",
// with *lines set to 2.
void UTString::wordWrap(int32_t width, const char *firstPrefix, const char *nextPrefix, UTString *out,
                        int32_t *lines) const {
    UTString result(firstPrefix ? firstPrefix : "");
    int32_t count = 0;
    int32_t room = (width > 0 ? width - 1 : 0) - static_cast<int32_t>(result.length());
    UTString keep(*this);
    const char *rest = keep._text;
    while (*rest != '\0') {
        int32_t left = static_cast<int32_t>(strlen(rest));
        int32_t cut = -1;
        bool newline = false;
        for (int32_t i = 0; i < left - 1; i++) {
            // Past the room the scan stops only once a blank has been seen, so an overlong word
            // stays whole and the line breaks at the blank after it.
            if (i >= room && cut >= 0)
                break;
            if (rest[i] == '\n') {
                cut = i;
                newline = true;
                break;
            }
            if (is_blank(rest[i]))
                cut = i;
        }
        // A rest that fits is still split when it holds a newline, so the prefix follows that
        // newline too.
        if (cut < 0 || (!newline && left <= room)) {
            result.append(rest);
            break;
        }
        result.append(rest, static_cast<size_t>(cut));
        result.append('\n');
        result.append(nextPrefix);
        // Skips the blank or newline at the cut, which the inserted newline replaces.
        rest += cut + 1;
        count++;
        room = (width > 0 ? width - 1 : 0) - static_cast<int32_t>(nextPrefix ? strlen(nextPrefix) : 0);
    }
    *out = result;
    if (lines != nullptr)
        *lines = count;
}

void UTString::wordWrap(int32_t width, const char *firstPrefix, const char *nextPrefix, int32_t *lines) {
    UTString out;
    wordWrap(width, firstPrefix, nextPrefix, &out, lines);
    *this = out;
}

// The operands' c_str is never NULL, so adding two null strings gives the empty text, not the null
// one.
UTString operator+(const UTString &a, const UTString &b) {
    UTString s;
    s.assignConcat(a.c_str(), b.c_str());
    return s;
}

UTString operator+(const UTString &a, const char *b) {
    UTString s;
    s.assignConcat(a.c_str(), b);
    return s;
}

UTString operator+(const char *a, const UTString &b) {
    UTString s;
    s.assignConcat(a, b.c_str());
    return s;
}
