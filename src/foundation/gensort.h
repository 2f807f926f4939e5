// Sorting with a caller's context, tokens of command-like text, and the
// locale's character lengths.
//
// The quicksort's partition is fixed, so the order in which it leaves equal
// elements is the same on every platform; the stable variant keeps their
// input order. Token separators are a character array and its length, a
// negative length (or a NULL array) meaning space and tab. New strings and
// string lists come from the allocation hooks and belong to the caller
// (lists are freed with gen_strlist_free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

// ---- Sorting ----

typedef int (*gen_sort_cmp_fn)(void *context, const void *a, const void *b);
// Exchanges two elements of size bytes; NULL selects the built-in swap
// (32-bit words when both pointers and the size allow it, else bytes).
typedef void (*gen_sort_swap_fn)(void *a, void *b, size_t size);

void gen_qsort(void *context, void *base, size_t count, size_t size, gen_sort_cmp_fn cmp,
               gen_sort_swap_fn swap);
// The same sort; elements that compare equal keep their input order.
void gen_qsort_stable(void *context, void *base, size_t count, size_t size, gen_sort_cmp_fn cmp,
                      gen_sort_swap_fn swap);
// Binary search of a sorted array with cmp(context, key, element); the
// matching element or NULL.
void *gen_bsearch(void *context, const void *key, const void *base, size_t count, size_t size,
                  gen_sort_cmp_fn cmp);
// gen_strcmp of the strings that a and b point to (arrays of char *).
int gen_strcmp_ptr(void *context, const void *a, const void *b);

// ---- Tokens ----

// The end of the token at s: a double-quoted token runs to its closing quote
// inclusive (a backslash takes the next character along; unterminated: to the
// end); any other up to a separator, CR, LF or the end. A separator, CR or LF
// at s is a token of one character. NULL or "" gives s.
const char *gen_scan_token(const char *s, const char *seps, int n);
// A copy of the token at s (NULL when empty), *end after it; with unquote a
// double-quoted token is decoded with gen_unquote_escaped.
char *gen_take_token(const char *s, const char *seps, int n, char **end, bool unquote);
// Skips spaces and tabs, takes the token, skips spaces and tabs after it.
// *next (when next is given) is the position reached, NULL when there was no
// token. NULL for a NULL s.
char *gen_next_token(const char *s, const char *seps, int n, char **next, bool unquote);
// The first word of s (gen_next_token with space and tab, not unquoted).
char *gen_next_word(const char *s);
// Skips spaces and tabs and reads a number (base from its prefix) with
// optional suffix letters u, l, U, L. When a space, a tab or the end follows,
// *end is after the blanks and *failed false; otherwise *end is at the suffix
// or the character that stopped the number and *failed true. An empty text
// reads as 0.
uint32_t gen_parse_number_token(const char *s, char **end, bool *failed);
// The pieces between separator characters (n separators, n + 1 pieces; empty
// pieces as ""), NULL-terminated, *count pieces. NULL for a NULL s.
char **gen_split(const char *s, const char *seps, int *count);
char **gen_split_char(const char *s, char c, int *count);
// The n strings (up to the first NULL for n = -1) with sep between them, and
// once more at the end with trailing. NULL for a NULL array or no strings.
char *gen_join(const char *const *array, int n, const char *sep, bool trailing);
// The end of the last whole token that ends within limit bytes of s (the end
// of the first token when even that is longer).
const char *gen_token_fit(const char *s, int limit, const char *seps, int n);
// Breaks text at token ends into pieces of at most first_width (the first)
// and width bytes (the rest); skip_blanks drops leading spaces and tabs of
// continuation pieces. A NULL-terminated list of *count copies.
char **gen_wrap_line(const char *text, int first_width, int width, const char *seps, int n, bool skip_blanks,
                     int *count);
// gen_wrap_line for every line of text (split at LF and CR); empty lines give "".
char **gen_wrap_text(const char *text, int first_width, int width, const char *seps, int n, bool skip_blanks,
                     int *count);
// Newlines in the first n bytes (all for n < 0) and, in *last_len when
// given, the length of the text after the last one.
int gen_count_newlines(const char *s, int n, int *last_len);
// A copy with tabs replaced by spaces up to the next whole step of width
// (with leading_only, only in the leading run of spaces and tabs). A NULL s,
// a width below 1 give a copy.
char *gen_expand_tabs(const char *s, int width, bool leading_only);
// The display column of byte index of the n bytes of s (n < 0: all).
int gen_column_of(const char *s, int n, int index, int tabwidth);
// The byte index that reaches column; inside a tab, with before_tab, the
// index of that tab.
int gen_index_of_column(const char *s, int n, int column, int tabwidth, bool before_tab);
bool gen_is_path_char(int c);
// A copy without one enclosing pair of quote (0: the first character of s).
char *gen_strip_enclosing(const char *s, char quote);
// The first token of text (seps; enclosing double quotes removed unless
// keep_quotes) as the result; the other tokens (arg_seps) as a NULL-terminated
// list through argv and argc. NULL separator sets mean space and tab.
char *gen_split_command(const char *text, int *argc, char ***argv, const char *seps, const char *arg_seps,
                        bool keep_quotes);
// 1 for yes/y/true/t/on, 0 for no/n/false/f/off (ASCII case ignored) or a
// number filling the rest (non-zero 1, zero 0); -1 for anything else and NULL.
int gen_parse_bool(const char *s);

// ---- Character lengths ----

// The runtime's setlocale; a non-NULL locale refreshes the cached maximum
// character length (8 when setlocale failed).
const char *gen_setlocale(int category, const char *locale);
int gen_mb_cur_max();
bool gen_is_mb_byte(int c);
// -1 for NULL, 0 at the end, else the length of the character at s (1 for an
// invalid byte).
int gen_mblen(const char *s);
// Walks the characters of s towards the byte limit. Mode 1 stops before the
// first character that does not fit in limit bytes, mode 2 at the first
// character that starts at or after limit, mode 0 like mode 1 and then one
// character back when the character at the stop crosses limit. The byte
// position, the characters passed and the length of the character at the stop
// come back through the pointers that are given. NULL for a NULL s.
const char *gen_mb_position(const char *s, int limit, int mode, bool stop_invalid, int *byte_pos, int *chars,
                            int *char_len);
// Shorthands of gen_mb_position for each mode (without stop_invalid): the
// pointer; the byte position, the character count and the length of the
// character at the stop, each 0xF0000000 for a NULL s.
constexpr int kGenMbNullResult = static_cast<int>(0xF0000000u);
const char *gen_mb_ptr0(const char *s, int limit);
const char *gen_mb_ptr1(const char *s, int limit);
const char *gen_mb_ptr2(const char *s, int limit);
int gen_mb_bytes0(const char *s, int limit);
int gen_mb_bytes1(const char *s, int limit);
int gen_mb_bytes2(const char *s, int limit);
int gen_mb_chars0(const char *s, int limit);
int gen_mb_chars1(const char *s, int limit);
int gen_mb_chars2(const char *s, int limit);
int gen_mb_charlen0(const char *s, int limit);
int gen_mb_charlen1(const char *s, int limit);
int gen_mb_charlen2(const char *s, int limit);

// A new string holding the characters of s (in the locale's encoding) in
// reverse order; NULL for NULL or when s is not valid in the locale.
char *gen_mbs_reverse(const char *s);
// The length of a wide string, 0 for NULL.
size_t gen_wcslen(const wchar_t *ws);
