// Test helper: while a MessageCapture lives, the library's messages are
// collected as "code:text" instead of being printed.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/genformat.h"
#include "foundation/genout.h"

class MessageCapture {
public:
    MessageCapture() : saved_(gen_message_hook) {
        // The list is shared by all captures, so a nested one also discards what the outer one has
        // collected.
        lines().clear();
        gen_message_hook = collect;
    }
    ~MessageCapture() { gen_message_hook = saved_; }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    std::vector<std::string> &messages() { return lines(); }
    void clear() { lines().clear(); }

private:
    static std::vector<std::string> &lines() {
        // Static because the hook is a plain function pointer and collect has no object to store
        // into.
        static std::vector<std::string> collected;
        return collected;
    }
    static void collect(gen_message_code code, const char *format, va_list args) {
        char text[1024];
        // Text longer than 1023 characters is cut to fit the buffer.
        gen_vsnprintf(text, sizeof text, format, args);
        lines().push_back(std::to_string(code) + ":" + text);
    }
    // The hook found at construction; captures must end in reverse order of creation for the right
    // one to return.
    gen_message_fn saved_;
};
