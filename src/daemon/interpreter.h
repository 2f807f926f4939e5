// The command interpreter: one command line from the queue, taken word by
// word. Keywords are compared without regard to ASCII case (those that match
// by prefix, case-sensitively); each takes its own argument words, several
// may share a line, and a word that is no keyword is reported on the stderr
// channel with the whole line while the scan goes on. After the last word a
// pending change of the search scope is applied.
#pragma once

// line belongs to the caller.
void daemon_command(const char *line);

// Frees *token and takes the next word at *cursor: blanks and tabs are
// skipped; a word starting with a double quote runs to the matching unescaped
// quote and is decoded; any other runs to the next blank, tab, CR, LF or the
// end. False, with *token NULL, at the end of the line.
bool daemon_next_token(const char **cursor, char **token);
