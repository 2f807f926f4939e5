// The daemon in-process for the fuzz targets: fresh module state, replies
// to /dev/null, bounded idle steps, and a private temporary file.
#pragma once

#include <string>

namespace fuzz_env {

// Fresh run-loop tables and daemon state with the output channels open.
void start();
// Frees the dataset and everything the run left.
void stop();
// One command line through the dispatcher, then idle steps while requested,
// at most limit of them.
void line(const char *text, int limit = 2000);
// A temporary file of this process (same path on every call).
std::string temp_path(const char *suffix);
// Writes bytes into path (truncating).
void write_file(const std::string &path, const void *data, size_t size);

} // namespace fuzz_env
