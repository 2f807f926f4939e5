// zoqgen's script runner: reads a text script of writer entries and
// directives and drives the real trace-file writer with it (README.md has
// the format). Used by the zoqgen program and its tests.
#pragma once

#include <string>

#include "storage/write/zoq_entry.h"

enum class ZoqgenResult {
    Closed,  // the script ran to its end and the file was closed
    Stopped, // a "stop" directive left the file open and unfinished
    Failed,  // a script or writer error; the message is in *error
};

// Runs the script text (name is used in messages) against the output path.
// ZOQWrite_Init must have run.
ZoqgenResult zoqgen_run(const std::string &script, const std::string &name, const std::string &output,
                        std::string *error);

// Parses one entry line ("TYPE field=value ...") into *entry without
// submitting it; strings are interned, so a file must be open when the line
// names any. False with *error for a bad line.
bool zoqgen_parse_entry(const std::string &line, ZOQ_Entry *entry, std::string *error);
