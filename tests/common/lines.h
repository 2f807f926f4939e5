// Text cut into lines, each without its newline, for comparing output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testutil {

using Lines = std::vector<std::string>;

inline Lines split_lines(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The lines that do not start with prefix (the progress lines of a reply
// sequence, for instance).
inline Lines without_prefix(const Lines &lines, const std::string &prefix) {
    Lines kept;
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) != 0)
            kept.push_back(line);
    return kept;
}

} // namespace testutil
