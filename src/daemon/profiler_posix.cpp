// The one file-type test the profiler export needs: whether its target is
// a device, a pipe or a socket, which is written in place rather than
// replaced by a renamed file.
#include "daemon/profiler_output.h"

#include <sys/stat.h>

bool profiler_output_is_special(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}
