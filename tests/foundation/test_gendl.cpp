/*
 * Opens a shared library, looks up symbols in it and closes it, judging the steps mostly by the
 * error text they leave. That text is state shared between calls: a failure stores it, reading it
 * hands it over once, and the next read gives the same text as strerror(0). The expectations
 * therefore depend on their order.
 */
#include "foundation/gendl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/velor.h"
#include "message_capture.h"

namespace {

// Held as a std::string, so comparing it with gen_dlerror() compares characters and not pointers.
const std::string kSuccess = strerror(0);

TEST(GenDl, AMissingLibraryKeepsTheLoadersTextOnce) {
    EXPECT_EQ(gen_dlopen("no_such_library_for_gendl.so", 0), nullptr);
    EXPECT_STREQ(gen_dlerror(), "no_such_library_for_gendl.so: cannot open shared object file: No such file or directory");
    EXPECT_EQ(gen_dlerror(), kSuccess);
    EXPECT_EQ(gen_dlopen(nullptr, 0), nullptr);
    EXPECT_NE(gen_dlerror(), kSuccess);
}

TEST(GenDl, TheErrorTextIsCutToTheBuffer) {
    // The name has 1 + 200 + 3 = 204 characters, so the 99 that are kept end inside it and the
    // loader's reason is lost.
    std::string name = "/" + std::string(200, 'x') + ".so";
    EXPECT_EQ(gen_dlopen(name.c_str(), 0), nullptr);
    const char *text = gen_dlerror();
    EXPECT_EQ(strlen(text), 99u);
    EXPECT_EQ(std::string(text), name.substr(0, 99));
}

// The library of the event-log tests: opening it offers it the log, and its
// functions can be called.
TEST(GenDl, ALibraryOfTheTestTreeIsOpenedOfferedTheLogAndCalled) {
    void *lib = gen_dlopen(VELOR_TESTLIB_PATH, 0);
    ASSERT_NE(lib, nullptr) << gen_dlerror();
    EXPECT_EQ(gen_dlerror(), kSuccess);
    auto table = reinterpret_cast<const VELOR_RegistrationTable *(*)()>(gen_dlsym(lib, "velor_testlib_table"));
    ASSERT_NE(table, nullptr);
    const VELOR_RegistrationTable *received = table();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->version, 2);
    EXPECT_EQ(gen_dlerror(), kSuccess);

    EXPECT_EQ(gen_dlsym(lib, "no_such_symbol_in_lib"), nullptr);
    // The loader's text, cut to the buffer when the library's path is long.
    std::string expected = std::string(VELOR_TESTLIB_PATH) + ": undefined symbol: no_such_symbol_in_lib";
    EXPECT_EQ(gen_dlerror(), expected.substr(0, 99));

    {
        // The successful lookup adds no message, so the list holds one entry for two calls.
        MessageCapture capture;
        EXPECT_EQ(gen_dlsym_checked(lib, "no_such_symbol_in_lib"), nullptr);
        EXPECT_NE(gen_dlsym_checked(lib, "velor_testlib_set"), nullptr);
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"3:Could not resolve \"no_such_symbol_in_lib\""}));
    }

    EXPECT_TRUE(gen_dlclose(lib));
    EXPECT_EQ(gen_dlerror(), kSuccess);
    // A null handle is an ordinary failure that sets the error text, for closing and for lookup.
    EXPECT_FALSE(gen_dlclose(nullptr));
    EXPECT_NE(gen_dlerror(), kSuccess);
    EXPECT_EQ(gen_dlsym(nullptr, "x"), nullptr);
    EXPECT_NE(gen_dlerror(), kSuccess);
}

} // namespace
