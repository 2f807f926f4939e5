// Quoting and scanning helpers over NUL-terminated texts.
//
// Start tests, skip functions (the position after the token, or the text
// itself when no token starts there) and copy or value functions for words,
// identifiers, double-quoted literals and numbers; blanks are spaces and
// tabs. ut_quote and ut_unquote convert between a text and its
// double-quoted, backslash-escaped form, and are inverse to each other.
// Characters of several bytes (gen_mblen) are never split or escaped.
// Returned strings come from the allocation hooks and belong to the caller.
#pragma once

#include <cstdint>

// The letter that follows a backslash for c, 0 when c has none.
char ut_escape_letter(int c);

bool ut_is_word_start(int c);    // letter, digit, '_' or '"'
bool ut_is_ident_start(int c);   // letter or '_'
bool ut_is_literal_start(int c); // '"'
bool ut_is_number_start(int c);  // decimal digit
bool ut_is_hex_start(int c);     // decimal digit

// A word starting with '"' runs to the next '"' (included), a line feed or
// the end, without escapes; any other is a run of letters, digits, '_', '/'.
const char *ut_skip_word(const char *text);
// The word, a quoted one without its quotes; *end after it.
char *ut_copy_word(const char *text, const char **end);
const char *ut_skip_ident(const char *text);
char *ut_copy_ident(const char *text, const char **end);
// After the closing '"' (a backslash takes the next character along); an
// unterminated literal ends at the end of the text.
const char *ut_skip_literal(const char *text);
const char *ut_skip_uint(const char *text); // base 0: decimal, 0x hex, 0 octal
uint32_t ut_parse_uint(const char *text, const char **end);
const char *ut_skip_hex(const char *text);
uint32_t ut_parse_hex(const char *text, const char **end);

// The first character that is not a blank.
const char *ut_skip_blanks(const char *text);
// After the last character that is not a blank (text when there is none).
const char *ut_trim_end(const char *text);
// Where the text ends before its comment: the first '#' outside single and
// double quotes, moved back over the blanks before it; the end of the text
// without one; NULL for NULL.
const char *ut_cut_comment(const char *text);

// Decodes the literal at literal[0] (its opening quote is skipped unseen)
// into dst up to the closing quote or the end, NUL-terminated; dst needs
// strlen(literal) bytes.
void ut_unquote_into(char *dst, const char *literal);
// The decoded literal at text, *end after it; NULL (and *end = text) when
// no literal starts there.
char *ut_unquote(const char *text, const char **end);
// The quoted form of text; NULL for NULL.
char *ut_quote(const char *text);
// Writes the quoted form of text at out, NUL-terminated, and returns where
// the NUL went; out needs room for 2 * strlen(text) + 3 bytes.
char *ut_quote_into(char *out, const char *text);
