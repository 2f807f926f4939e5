// NULL-safe string functions: character classes, comparisons, searches,
// copies and concatenations, in-place tokenizers, a wildcard matcher, a
// command-word splitter, URL pieces and two string hashes.
//
// Strings are NUL-terminated byte strings, handled byte by byte.
// Case-insensitive always means folding the ASCII letters A-Z and nothing
// else. Every new string comes from gen_calloc_hook and belongs to the caller,
// who frees it through gen_free_hook. A function whose name ends in _free
// takes ownership of its first argument and frees it after building the result.
#pragma once

#include <cstddef>

// ---- Character classes (the argument is a byte value; a negative plain char
// is taken as the byte it stands for) ----

int gen_isspace(int c); // space, tab, newline, CR, form feed (not vertical tab)
int gen_isalnum(int c); // ASCII letters and digits
int gen_isupper(int c); // 'A' to 'Z'
int gen_isblank(int c); // space or tab
// 1 when s holds only spaces and tabs (the empty string included); 0 for NULL.
int gen_isblankstr(const char *s);
int gen_is_special_char(int c);  // ';', below 33, 127 and above
int gen_is_blank_char(int c);    // 2 for tab, newline and space, else 0
int gen_is_operator_char(int c); // 9 for one of = > < : ! + - * / | &, else 0
int gen_is_path_sep(int c);      // '/' or '\\'
int gen_is_ident_char(int c);    // ASCII letters, digits, '$', bytes 0x80 and above

// ---- Comparisons. Two NULLs are equal, one NULL is unequal; where a row
// takes NULL as "" it says so. ----

int gen_strlen(const char *s); // 0 for NULL
bool gen_streq(const char *a, const char *b);
bool gen_strcaseeq(const char *a, const char *b);
bool gen_strneq(const char *a, const char *b, int n);
bool gen_strncaseeq(const char *a, const char *b, int n);
// strcmp on unsigned bytes, NULL taken as ""; -1, 0 or 1.
int gen_strcmp(const char *a, const char *b);
// These three compare signed bytes (after folding) and give -1 when the first
// string's byte at the first difference is NUL or smaller, else 1; NULL is "".
int gen_strcasecmp(const char *a, const char *b);
int gen_strncmp(const char *a, const char *b, int n);     // 0 for n < 1
int gen_strncasecmp(const char *a, const char *b, int n); // 0 for n < 1
// A NULL prefix is always a prefix; a NULL s has none.
bool gen_strprefix(const char *s, const char *prefix);
bool gen_strcaseprefix(const char *s, const char *prefix);
// Look at no more than n characters of the prefix.
bool gen_strnprefix(const char *s, const char *prefix, int n);
bool gen_strncaseprefix(const char *s, const char *prefix, int n);
// A NULL suffix is always a suffix; a NULL s has none.
bool gen_strsuffix(const char *s, const char *suffix);
// 0 all letters upper case, 1 all lower case, 2 mixed, 3 no letter or NULL.
int gen_strcase_kind(const char *s);

// ---- Searches: a pointer into s, or NULL (also for NULL arguments) ----

// First occurrence; an empty sub is never found.
const char *gen_strstr(const char *s, const char *sub);
// First occurrence ignoring case; an empty sub is found at the start of a non-empty s.
const char *gen_strcasestr(const char *s, const char *sub);
// Last occurrence; an empty sub is found at the terminating NUL.
const char *gen_strrstr(const char *s, const char *sub);
const char *gen_strcaserstr(const char *s, const char *sub);

inline char *gen_strstr(char *s, const char *sub) {
    return const_cast<char *>(gen_strstr(static_cast<const char *>(s), sub));
}
inline char *gen_strcasestr(char *s, const char *sub) {
    return const_cast<char *>(gen_strcasestr(static_cast<const char *>(s), sub));
}
inline char *gen_strrstr(char *s, const char *sub) {
    return const_cast<char *>(gen_strrstr(static_cast<const char *>(s), sub));
}
inline char *gen_strcaserstr(char *s, const char *sub) {
    return const_cast<char *>(gen_strcaserstr(static_cast<const char *>(s), sub));
}

// ---- Copies and concatenations (new strings) ----

char *gen_strdup(const char *s); // NULL for NULL
// At most n characters, always terminated; NULL when s is NULL or n negative.
char *gen_strndup(const char *s, int n);
char *gen_strtolower(const char *s);
char *gen_strtoupper(const char *s);
// A copy of s (of at most n characters), after which old is freed.
char *gen_strdup_replace(char *old, const char *s);
char *gen_strndup_replace(char *old, const char *s, int n);
// Unless *p already is s: *p becomes a copy of s and the old *p is freed.
// Returns the new *p.
char *gen_strassign(char **p, const char *s);
// *p becomes a copy of at most n characters of s; the old *p is freed.
char *gen_strnassign(char **p, const char *s, int n);

// a + b; when a is NULL or "" a copy of b (NULL for NULL), when b is NULL or
// "" a copy of a. So "" + NULL is NULL and NULL + "" a new "".
char *gen_strcat2(const char *a, const char *b);
// a + at most n characters of b; a NULL or "": gen_strndup(b, n);
// b NULL or n <= 0: a copy of a.
char *gen_strncat2(const char *a, const char *b, int n);
// a + b + c; with a NULL part, gen_strcat2 of the other two.
char *gen_strcat3(const char *a, const char *b, const char *c);
// a + ch + b; NULL a: copy of b; ch NUL: gen_strcat2(a, b); NULL b: copy of a.
char *gen_strjoin_char(const char *a, char ch, const char *b);
// Four to nine parts joined, NULL parts counting as ""; never NULL.
char *gen_strcat4(const char *a, const char *b, const char *c, const char *d);
char *gen_strcat5(const char *a, const char *b, const char *c, const char *d, const char *e);
char *gen_strcat6(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f);
char *gen_strcat7(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g);
char *gen_strcat8(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g, const char *h);
char *gen_strcat9(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g, const char *h, const char *i);
// gen_strcat2(s, decimal n) and gen_strjoin_char(s, ch, decimal n).
char *gen_strcat_long(const char *s, long n);
char *gen_strjoin_long(const char *s, char ch, long n);

// The same results, freeing the first argument afterwards.
char *gen_strcat2_free(char *a, const char *b);
char *gen_strncat2_free(char *a, const char *b, int n);
char *gen_strcat3_free(char *a, const char *b, const char *c);
char *gen_strjoin_char_free(char *a, char ch, const char *b);
char *gen_strcat4_free(char *a, const char *b, const char *c, const char *d);
char *gen_strcat5_free(char *a, const char *b, const char *c, const char *d, const char *e);
char *gen_strcat6_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f);
char *gen_strcat7_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g);
char *gen_strcat8_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g, const char *h);
char *gen_strcat9_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g, const char *h, const char *i);
char *gen_strcat_long_free(char *s, long n);
char *gen_strjoin_long_free(char *s, char ch, long n);

// ---- Tokenizers and matchers ----

// Skips leading delimiters, ends the token at the next delimiter (overwritten
// with NUL) and sets *next (when next is given) after it, or to NULL at the
// end of the string. Returns the token, NULL when it is empty or s is NULL.
// An empty (or NULL) delimiter set makes the whole string one token.
char *gen_strtok_r(char *s, const char *delims, char **next);
// Like gen_strtok_r without skipping leading delimiters, so empty tokens come
// back as "". NULL (and *next untouched) for a NULL or empty s or an empty
// (or NULL) delimiter set.
char *gen_strsep(char *s, const char *delims, char **next);
// Matches pattern against exactly the first length characters of s: '?' any
// one character, '*' any run; without case_sensitive, letters ignore case.
bool gen_wildmatch(const char *pattern, const char *s, int length, bool case_sensitive);
// Takes the word at line up to a blank outside double quotes: *word gets a
// copy (up to two enclosing pairs of double quotes removed; \" and \\ stay as
// they are), *next the position after the blank or NULL at the end.
void gen_split_cmdword(const char *line, char **word, const char **next);
// Character class for word-wise movement through a text (0 NUL, 1 identifier,
// 2 blank, 3 ';', 4 ',', 5/6/7 bracket '(' '{' '[' and what follows one,
// 8 backslash escape, 9 '-', 10 comment marker, 12 empty bracket pair, 13 other).
int gen_char_class(int prev, int cur, int next, bool backslash_special, bool comments);
// 0 word characters, 2 tab/newline/space, -1 NUL, 3 anything else.
int gen_word_break_class(int c);
// The quote character a shell-like word needs ('"', '\'' or 0).
int gen_quote_char_for(const char *s);

// ---- URL pieces ----

bool gen_is_url(const char *s);
char *gen_url_host(const char *s);       // new string; NULL without "://"
const char *gen_url_path(const char *s); // pointer into s; NULL without "://"
char *gen_url_scheme(const char *s);     // new string; NULL without "://"

// ---- Hashes (31 bits) ----

// Hashes all bytes of a string of up to 9 bytes, else nine sampled bytes.
int gen_strhash(const char *s, int length);
// Hashes every byte, padding strings shorter than 9 bytes with spaces.
int gen_strhash_full(const char *s, int length);
