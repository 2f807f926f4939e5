// Collects the messages of the foundation's sink while an object of it lives,
// instead of printing them, each formatted to its text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/genout.h"

namespace testutil {

class Messages {
public:
    Messages() : saved_(gen_message_hook) {
        current() = this;
        gen_message_hook = capture;
    }
    ~Messages() {
        gen_message_hook = saved_;
        current() = nullptr;
    }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    std::vector<std::string> texts;

private:
    static Messages *&current() {
        static Messages *active = nullptr;
        return active;
    }
    static void capture(gen_message_code, const char *format, va_list args) {
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        if (current())
            current()->texts.push_back(text);
    }
    gen_message_fn saved_;
};

} // namespace testutil
