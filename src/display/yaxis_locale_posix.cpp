// The user's numeric conventions through a private locale object: newlocale
// loads the locale the environment names and nl_langinfo_l reads it, so the
// process's locale (setlocale) and every other thread are left alone.
#include <langinfo.h>
#include <locale.h>

#include "display/yaxis_platform.h"

bool yaxis_os_user_numeric(char *point, char *thousands) {
    locale_t user = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) {
        // An unknown or unloadable locale name: the values of "C".
        *point = '.';
        *thousands = 0;
        return true;
    }
    const char *radix = nl_langinfo_l(RADIXCHAR, user);
    const char *sep = nl_langinfo_l(THOUSEP, user);
    bool known = radix != nullptr && sep != nullptr;
    if (known) {
        *point = radix[0];
        *thousands = sep[0];
    }
    freelocale(user);
    return known;
}
