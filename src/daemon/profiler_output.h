// The output file of the profiler export.
#pragma once

// True when path names an existing device, pipe or socket (neither a
// regular file nor a directory).
bool profiler_output_is_special(const char *path);
