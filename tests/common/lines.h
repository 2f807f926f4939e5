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

} // namespace testutil
