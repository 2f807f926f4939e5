// The operating-system layer of the value text, private to the display
// library: the numeric conventions of the user's default locale, read
// without changing the process's own locale (yaxis_locale_posix.cpp).
#pragma once

// The first byte of the decimal point and of the thousands separator (0 for
// an empty one) of the locale the environment names (LC_ALL, LC_NUMERIC,
// LANG). A locale that cannot be loaded gives the values of "C" ("." and 0).
// False when the runtime gives no numeric conventions at all.
bool yaxis_os_user_numeric(char *point, char *thousands);
