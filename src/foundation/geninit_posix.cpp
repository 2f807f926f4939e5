// Start-up and identity facts from the system: the program file, the user,
// the host and the current directory.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"

namespace {

// Cuts text to size - 1 characters and ends it with a NUL: "linux" into 4 bytes gives "lin".
void copy_text(char *buffer, size_t size, const char *text) {
    if (size == 0) return;
    size_t n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

// The kernel's link to the program file: the file actually running, with
// symbolic links resolved.
char *gen_os_module_path() {
    // readlink adds no NUL, so one byte is kept back for it.
    char buffer[4097];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return nullptr;
    buffer[n] = '\0';
    return gen_strdup(buffer);
}

// Takes the account of the effective user id, then USER; the buffer stays empty when neither gives
// a name. pw_name points into scratch, so it must be copied before returning.
void gen_os_username(char *buffer, size_t size) {
    buffer[0] = '\0';
    struct passwd pw;
    struct passwd *result = nullptr;
    char scratch[4096];
    if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &result) == 0 && result && result->pw_name &&
        result->pw_name[0]) {
        copy_text(buffer, size, result->pw_name);
        return;
    }
    const char *user = getenv("USER");
    if (user) copy_text(buffer, size, user);
}

void gen_os_hostname(char *buffer, size_t size) {
    if (gethostname(buffer, size) != 0) buffer[0] = '\0';
    // gethostname may leave a cut name without its NUL. size must be at least 1.
    buffer[size - 1] = '\0';
}

// Leaves buffer as it was when no canonical name is found; gen_getfqdn relies on this for its
// fallback. errno is restored, so the look-up does not disturb a caller's error code.
void gen_os_official_hostname(const char *host, char *buffer, size_t size) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *info = nullptr;
    int saved = errno;
    if (getaddrinfo(host, nullptr, &hints, &info) == 0 && info) {
        if (info->ai_canonname && info->ai_canonname[0]) copy_text(buffer, size, info->ai_canonname);
        freeaddrinfo(info);
    }
    errno = saved;
}

char *gen_os_name() {
    struct utsname u;
    if (uname(&u) != 0) return gen_strdup("Linux");
    return gen_strdupf("%s %s", u.sysname, u.release);
}

// Fails when the path and its NUL do not fit in size; the buffer's content is then undefined.
bool gen_os_getcwd(char *buffer, size_t size) {
    return getcwd(buffer, size) != nullptr;
}
