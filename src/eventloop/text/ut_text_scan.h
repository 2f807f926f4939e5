// Scanning helpers that the string and buffer classes share (internal).
#pragma once

#include <cstdint>
#include <cstring>

// The index of c in text[from, length), -1 when absent (from below 0 counts as 0).
inline int32_t ut_text_find_char(const char *text, int32_t length, char c, int32_t from) {
    for (int32_t i = from < 0 ? 0 : from; i < length; i++)
        if (text[i] == c)
            return i;
    return -1;
}

// Copies at most count (all for -1) of the available bytes; the count copied.
inline size_t ut_text_copy_out(char *buffer, const char *from, size_t available, int32_t count) {
    size_t n = available;
    if (count != -1 && static_cast<size_t>(count) < n)
        n = count < 0 ? 0 : static_cast<size_t>(count);
    if (n > 0)
        memcpy(buffer, from, n);
    return n;
}
