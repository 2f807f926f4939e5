// Lines of an x-switch file from bytes, and the same words as command-line
// switches; every switch is reset afterwards.
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "runloop/xswitch.h"
#include "storage/common/cvtswitch.h"

int fuzz_switch_file(const uint8_t *data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\0')
            lines.back() += c;
    }
    xswitch_init();
    for (const std::string &line : lines) {
        xswitch_read_line(line.c_str());
        xswitch_parse_arg(line.c_str());
        xswitch_lookup(line.c_str());
        cvtswitch_set(line.c_str(), 1);
    }
    xswitch_init();
    cvtswitch_init();
    return 0;
}
