// Small text helpers of the command interpreter, the signal references, the
// search engine and the configuration text.
//
// The scanners work on a moving string pointer (a pointer to the caller's
// char *): they skip leading blanks (space and tab), consume what they
// recognise, move the pointer past it and say whether they succeeded; on
// failure the pointer stays where the blanks ended or where it was. New
// strings come from the allocation hooks and belong to the caller.
#pragma once

#include <cstdint>

// The double-quoted, backslash-escaped copy of text (NULL for NULL).
char *strutil_quote(const char *text);
// The same written at out, NUL-terminated; returns where the NUL went. out
// needs room for 2 * strlen(text) + 3 bytes.
char *strutil_quote_into(char *out, const char *text);
// The decoded content of the "..." literal at literal[0] (NULL for NULL).
char *strutil_unquote(const char *literal);
// The first character that is neither a space nor a tab.
const char *strutil_skip_blanks(const char *text);
inline char *strutil_skip_blanks(char *text) {
    return const_cast<char *>(strutil_skip_blanks(static_cast<const char *>(text)));
}

// One scanf-style conversion of format at *str into arg; a format with an
// assignment-suppressing "*" leaves arg alone. The format decides about
// leading blanks. False, with *str unchanged, when nothing was converted.
bool strutil_scan_fmt(char **str, const char *format, void *arg);
// A double-quoted literal (decoded) or a word up to the next blank, as a new
// string in *word; *word is NULL and the result false at the end of the text.
bool strutil_scan_word(char **str, char **word);
// "true" or "1" (1), "false" or "0" (0), the letters in any case, each only as
// a whole word.
bool strutil_scan_bool(char **str, uint8_t *value);
// prefix as a whole word (followed by a blank or the end), after blanks.
bool strutil_scan_prefix(char **str, const char *prefix, uint8_t case_sensitive);
bool strutil_scan_exact_prefix(char **str, const char *prefix);

// True for a text beginning with "true" in any case, or whose leading
// integer is not 0; a NULL text warns and gives false.
bool atob(const char *text);
const char *strutil_bool_text(bool value); // "true" or "false"

// Standard base64. Decoding skips blanks and control characters, ends at
// "=", fails (nothing returned) on any other byte outside the alphabet; the
// bytes are a new buffer.
bool strutil_base64_decode(const char *text, uint8_t **bytes, int32_t *size);
// With "=" padding, NUL-terminated.
char *strutil_base64_encode(const uint8_t *bytes, uint32_t n);

// Deletes every c of text in place.
void strutil_remove_char(char *text, char c);
// A one-line form of text for display: CR, LF and TAB written as "\r", "\n",
// "\t"; with a limit L of 1 or more at most L - 1 characters, an escape never
// split. The result is text itself when nothing had to change and no limit
// was given; otherwise it lives in a buffer of the module that the next call
// overwrites (not to be freed).
const char *strutil_single_line(const char *text, int32_t limit);
