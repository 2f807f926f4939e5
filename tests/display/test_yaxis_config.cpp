// The value axis's saved state: the "YAxis" configuration block written and
// read back through the configuration text, the range dialog's texts and
// the fingerprint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "display/yaxis.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "runloop/asynctracker.h"
#include "runloop/config_api.h"
#include "runloop/cxx_runloop.h"
#include "yaxis_fixture.h"
#include "../common/config_events.h"

namespace {

using namespace yaxis_test;
namespace fs = std::filesystem;

// The axis the reader's callback loads into, and what it saw.
YAxis *load_target = nullptr;
// The reader's callback receives only the stream, so the plot size it needs and the verdict it
// returns travel through these file-level variables. A load with the default 200 gives a
// YAxis_PlotHeight of 199.
int32_t load_plot = 200;
bool load_result = false;
int load_calls = 0;

// Skips everything up to the first opening of a "YAxis" block, then hands over the stream with the
// opening already consumed, so YAxis_LoadConfig starts on the block's contents. It returns after
// that one block.
void load_callback(config_stream *stream) {
    load_calls++;
    config_atom atom;
    while (config_next(stream, &atom)) {
        // The null test has to come before strcmp, which must not be given a null key.
        if (atom.type == CONFIG_BLOCK_OPEN && atom.key != nullptr && std::strcmp(atom.key, "YAxis") == 0) {
            load_result = YAxis_LoadConfig(load_target, stream, load_plot);
            return;
        }
    }
}

// Gives each test its own directory and turns the configuration API's file and callback interface
// into two plain calls: save returns an axis as text, load feeds text to an axis.
class YAxisConfig : public YAxisTest {
protected:
    void SetUp() override {
        YAxisTest::SetUp();
        asynctracker_reset();
        Cxx_CreateTables();
        std::random_device rd;
        // The random number together with the process id keeps test processes that run at the same
        // time out of each other's files.
        dir = fs::path(::testing::TempDir()) / ("yaxis_config_" + std::to_string(rd()) + std::to_string(getpid()));
        fs::create_directories(dir);
        load_calls = 0;
        load_result = false;
    }
    void TearDown() override {
        // With an error_code argument remove_all reports failure through it instead of throwing,
        // so a directory that cannot be removed does not keep the two resets below from running.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        asynctracker_reset();
        YAxisTest::TearDown();
    }

    // Returns the exact bytes the axis writes. The stream is closed before the file is read back,
    // so the text is the finished file, and the close result of 0 is checked as part of the save.
    std::string save(YAxis *axis) {
        fs::path path = dir / "axis.cfg";
        config_stream *w = config_write_open(path.c_str());
        EXPECT_TRUE(YAxis_SaveConfig(axis, w));
        EXPECT_EQ(config_close(w), 0);
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Writes the text to a file, reads it through load_callback and returns what YAxis_LoadConfig
    // answered. The target and plot must be set before config_read_open, as the callback takes
    // them from the file-level variables.
    bool load(YAxis *axis, const std::string &text, int32_t plot = 200) {
        fs::path path = dir / "load.cfg";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(path) << text;
        load_target = axis;
        load_plot = plot;
        load_calls = 0;
        config_read_open(path.c_str(), load_callback);
        // Events are pumped before the count is checked, because the check and the returned result
        // both rely on the callback having run.
        testcommon::pump_config_events();
        EXPECT_EQ(load_calls, 1);
        return load_result;
    }

    fs::path dir;
};

TEST_F(YAxisConfig, IntegralHexAxisRoundTrips) {
    YAxisParams p = params(u(256), u(768), u(0), u(1000), true);
    AxisHolder a(p, YAXIS_MODE_HEX);
    std::string text = save(a.axis);
    // A hexadecimal axis saves its ends in hexadecimal without a prefix: 256 is 0x100 and 768 is
    // 0x300. The mode is a bare word with no value.
    EXPECT_EQ(text, "YAxis {\n  MinVal = 100\n  MaxVal = 300\n  IntegralLabels = true\n  HexMode\n}\n");
    // The second axis starts in plain mode over the full 0 to 1000, so the range and mode checked
    // below can only come from the loaded text.
    YAxisParams q = params(u(0), u(1000), u(0), u(1000), true);
    AxisHolder b(q);
    ASSERT_TRUE(load(b.axis, text));
    EXPECT_EQ(dmin(b.axis), 256.0);
    EXPECT_EQ(dmax(b.axis), 768.0);
    EXPECT_EQ(YAxis_GetMode(b.axis), YAXIS_MODE_HEX);
    EXPECT_TRUE(YAxis_IsIntegral(b.axis));
    EXPECT_EQ(YAxis_PlotHeight(b.axis), 199);
}

TEST_F(YAxisConfig, RealAxisRoundTrips) {
    // These ends are sums of powers of two (-0.75 is -3/4, 1.5 is 3/2), so a double holds them
    // exactly and the checks after the round trip can demand equality.
    YAxisParams p = params(d(-0.75), d(1.5), d(-3.5), d(2.25), false);
    AxisHolder a(p);
    std::string text = save(a.axis);
    EXPECT_NE(text.find("IntegralLabels = false\n"), std::string::npos) << text;
    YAxisParams q = params(d(-3.5), d(2.25), d(-3.5), d(2.25), false);
    AxisHolder b(q);
    ASSERT_TRUE(load(b.axis, text)) << text;
    EXPECT_EQ(dmin(b.axis), -0.75) << text;
    EXPECT_EQ(dmax(b.axis), 1.5) << text;
    EXPECT_EQ(YAxis_GetMode(b.axis), YAXIS_MODE_PLAIN);
    EXPECT_FALSE(YAxis_IsIntegral(b.axis));
}

TEST_F(YAxisConfig, ModesAndKeysInAnyCase) {
    YAxisParams q = params(u(0), u(1000), u(0), u(1000), true);
    AxisHolder b(q);
    // Covers a leading comment line, keys, a value and a mode word in mixed case, and a nested
    // block. The MinVal of 999 belongs to Other and must not replace the outer 10.
    ASSERT_TRUE(load(b.axis, "# saved\nYAxis {\n  minval = 10\n  MAXVAL = 20\n  integrallabels = TRUE\n"
                             "  prefixMode\n  Other { MinVal = 999 }\n}\n"));
    EXPECT_EQ(dmin(b.axis), 10.0);
    EXPECT_EQ(dmax(b.axis), 20.0);
    EXPECT_EQ(YAxis_GetMode(b.axis), YAXIS_MODE_PREFIX);
    AxisHolder c(q);
    ASSERT_TRUE(load(c.axis, "YAxis {\n MinVal = 1\n MaxVal = 600\n IntegralLabels = true\n ByteMode\n}\n"));
    EXPECT_EQ(YAxis_GetMode(c.axis), YAXIS_MODE_BYTE);
    std::string text = save(c.axis);
    EXPECT_NE(text.find("  ByteMode\n"), std::string::npos) << text;
}

TEST_F(YAxisConfig, BadBlocksLeaveTheAxisAlone) {
    YAxisParams q = params(u(0), u(1000), u(0), u(1000), true);
    // All three refused loads use this one axis, so the checks after them show that none of them
    // changed its range, not even in part.
    AxisHolder b(q);
    EXPECT_FALSE(load(b.axis, "YAxis {\n  MinVal = ten\n  MaxVal = 20\n}\n"));
    EXPECT_FALSE(load(b.axis, "YAxis {\n  MinVal = 30\n  MaxVal = 20\n  IntegralLabels = true\n}\n"));
    // A value longer than 255 characters is cut, not copied beyond its room.
    EXPECT_FALSE(load(b.axis, "YAxis {\n  MinVal = " + std::string(400, '1') + "\n  MaxVal = 2\n}\n"));
    EXPECT_EQ(dmin(b.axis), 0.0);
    EXPECT_EQ(dmax(b.axis), 1000.0);
    EXPECT_EQ(b.axis->params.TopMargin, kTop);

    YAxisDialogValues values;
    // A non-zero fill shows which fields the reader sets itself: the block names neither MaxVal
    // nor a mode, yet max must come out empty and mode 0.
    std::memset(&values, 0x55, sizeof values);
    fs::path path = dir / "long.cfg";
    std::ofstream(path) << "YAxis {\n  MinVal = " << std::string(400, '7') << "\n}\n";
    // The lambda captures nothing, and a static local can be used inside it without a capture.
    static YAxisDialogValues *target = nullptr;
    target = &values;
    config_read_open(path.c_str(), [](config_stream *stream) {
        config_atom atom;
        // Consumes the atom that opens the block, since YAxis_ReadConfigBlock is called with the
        // stream already inside it.
        ASSERT_TRUE(config_next(stream, &atom));
        YAxis_ReadConfigBlock(stream, target);
    });
    testcommon::pump_config_events();
    EXPECT_EQ(std::string(values.min), std::string(255, '7'));
    EXPECT_STREQ(values.max, "");
    EXPECT_EQ(values.mode, 0);
}

using YAxisDialog = YAxisTest;

TEST_F(YAxisDialog, TextsOfAnAxisReadBackToIt) {
    const YAxisParams cases[] = {
        params(d(0), d(100), d(0), d(100), false),
        params(d(-0.75), d(1.5), d(-3.5), d(2.25), false),
        params(u(250), u(750), u(0), u(1000), true),
        params(u(0), u(UINT64_MAX), u(0), u(UINT64_MAX), true),
        params(d(1e12), d(1e12 + 1), d(0), d(1e13), false),
        params(d(0.001), d(0.002), d(0.001), d(0.002), false),
    };
    // Axis b starts out equal to axis a, so the comparison shows that applying a's own texts does
    // not shift the range. The texts need enough digits for that: 1e12 and 1e12 + 1 differ only in
    // the thirteenth, and UINT64_MAX needs all 64 bits.
    for (const YAxisParams &p : cases) {
        AxisHolder a(p);
        YAxisDialogValues values = {};
        YAxis_GetDialogText(a.axis, &values);
        AxisHolder b(p);
        char message[512] = "";
        ASSERT_TRUE(YAxis_ApplyDialogText(b.axis, &values, message, false)) << values.min << " " << values.max << ": "
                                                                            << message;
        EXPECT_TRUE(YAxis_Compare(a.axis, b.axis)) << values.min << " " << values.max;
        EXPECT_EQ(values.integral, p.Integral);
    }
}

TEST_F(YAxisDialog, ExactTexts) {
    AxisHolder a(params(u(250), u(750), u(0), u(1000), true));
    YAxisDialogValues values = {};
    YAxis_GetDialogText(a.axis, &values);
    EXPECT_STREQ(values.min, "250");
    EXPECT_STREQ(values.max, "750");
    AxisHolder b(params(u(0), u(3000000000ull), u(0), u(3000000000ull), true));
    YAxis_GetDialogText(b.axis, &values);
    EXPECT_STREQ(values.min, "0");
    // Digits are grouped in threes with ordinary spaces.
    EXPECT_STREQ(values.max, "3 000 000 000");
    AxisHolder c(params(d(0.001), d(0.002), d(0.001), d(0.002), false));
    YAxis_GetDialogText(c.axis, &values);
    // The half spaces are dropped by default.
    EXPECT_STREQ(values.min, "0.00100000");
    EXPECT_STREQ(values.max, "0.00200000");
    xswitch_values[XSW_NoYAxisDialogHalfSpaces] = 0;
    YAxis_GetDialogText(c.axis, &values);
    // Each literal ends right after \xFF because a hexadecimal escape takes in all hexadecimal
    // digits that follow, and would swallow the zeros. With the switch at 0, the byte 0xFF
    // separates the groups after the decimal point.
    EXPECT_STREQ(values.min, "0.001\xFF" "000\xFF" "00");
    EXPECT_STREQ(values.max, "0.002\xFF" "000\xFF" "00");
    // An axis that does not validate gets the plain texts of its ends.
    AxisHolder e(params(d(5), d(5), d(5), d(5), false));
    YAxis_GetDialogText(e.axis, &values);
    EXPECT_STREQ(values.min, "5");
    EXPECT_STREQ(values.max, "5");
}

TEST_F(YAxisDialog, ApplyMessages) {
    AxisHolder a(params(d(0), d(100), d(0), d(100), false));
    YAxisDialogValues values = {};
    char message[512] = "";
    // An empty message marks a row that must succeed. The rows run in order on one axis, so the
    // last row decides its final range.
    const struct {
        const char *min, *max;
        bool unrestricted;
        const char *message;
    } cases[] = {
        {"abc", "10", false, "Couldn't parse min value"},
        {"1", "", false, "Couldn't parse max value"},
        {"50", "20", false, "Min must be less than Max"},
        {"-500", "20", false, "Tried to zoom or pan too far away from the data"},
        {"-500", "20", true, ""},
        {"1 000", "2 000", true, ""},
    };
    for (const auto &c : cases) {
        std::strcpy(values.min, c.min);
        std::strcpy(values.max, c.max);
        // Cleared for each row, so that a message from the row before cannot pass for this one's.
        message[0] = 0;
        bool ok = YAxis_ApplyDialogText(a.axis, &values, message, c.unrestricted);
        EXPECT_EQ(ok, c.message[0] == 0) << c.min;
        EXPECT_STREQ(message, c.message) << c.min;
    }
    // The last row's "1 000" is read with its group space, as 1000 and not 1.
    EXPECT_EQ(dmin(a.axis), 1000.0);
    // Integral data from 0 to 1 has just two distinct values, so even a well-formed range is
    // refused.
    AxisHolder few(params(u(0), u(2), u(0), u(1), true));
    std::strcpy(values.min, "0");
    std::strcpy(values.max, "1");
    EXPECT_FALSE(YAxis_ApplyDialogText(few.axis, &values, message, false));
    EXPECT_STREQ(message, "Signals with fewer than three distinct values cannot be zoomed or panned");
}

TEST_F(YAxisDialog, HexadecimalValues) {
    AxisHolder a(params(u(0), u(1000), u(0), u(1000), true), YAXIS_MODE_HEX);
    YAxisNum v;
    ASSERT_TRUE(YAxis_ParseDialogValue(a.axis, "0x1f", &v));
    EXPECT_EQ(YAxisNum_ToDouble(&v), 31.0);
    // The sign stands before the 0x prefix and applies to the whole number: 0x10 is 16, giving
    // -16.
    ASSERT_TRUE(YAxis_ParseDialogValue(a.axis, "-0x10", &v));
    EXPECT_EQ(YAxisNum_ToDouble(&v), -16.0);
    EXPECT_FALSE(YAxis_ParseDialogValue(a.axis, "zz", &v));
}

using YAxisFingerprint = YAxisTest;

TEST_F(YAxisFingerprint, RoundTripAndRejections) {
    AxisHolder a(params(u(250), u(750), u(0), u(1000), true), YAXIS_MODE_BYTE);
    char text[89] = {};
    // The first call fills the empty buffer and returns true; the repeat, with nothing changed,
    // returns false.
    EXPECT_TRUE(YAxis_Fingerprint(a.axis, text));
    EXPECT_FALSE(YAxis_Fingerprint(a.axis, text));
    // Two numbers of 40 hexadecimal characters each, then 8 characters of flags, make 88; the
    // buffer has one more for the terminator.
    ASSERT_EQ(std::strlen(text), 88u);
    for (char c : std::string(text))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    // Flags: integral and byte mode.
    EXPECT_EQ(std::string(text + 80), "03000000");

    AxisHolder b(params(u(0), u(1000), u(0), u(1000), true));
    ASSERT_TRUE(YAxis_ApplyFingerprint(b.axis, text));
    EXPECT_EQ(dmin(b.axis), 250.0);
    EXPECT_EQ(dmax(b.axis), 750.0);
    EXPECT_EQ(YAxis_GetMode(b.axis), YAXIS_MODE_BYTE);
    char again[89] = {};
    YAxis_Fingerprint(b.axis, again);
    EXPECT_STREQ(again, text);

    AxisHolder c(params(u(0), u(1000), u(0), u(1000), true));
    std::string upper = text;
    // Only the first letter is turned to upper case, so a single such digit must be enough for a
    // refusal. A letter is there to find, because 250 is 0xfa.
    for (char &ch : upper)
        if (ch >= 'a' && ch <= 'f') {
            ch = static_cast<char>(ch - 'a' + 'A');
            break;
        }
    EXPECT_FALSE(YAxis_ApplyFingerprint(c.axis, upper.c_str()));
    EXPECT_FALSE(YAxis_ApplyFingerprint(c.axis, std::string(text, 87).c_str()));
    EXPECT_FALSE(YAxis_ApplyFingerprint(c.axis, (std::string(text) + "0").c_str()));
    EXPECT_FALSE(YAxis_ApplyFingerprint(c.axis, std::string(88, 'g').c_str()));
    // Carried pixels beyond the plot, from a fingerprint: refused.
    std::string padded = text;
    // Characters 32 to 39 are the first number's padPixels, after 20 for the value, 4 zeros and 8
    // for the origin. Read low byte first, ffffff7f is 0x7fffffff, the largest int32_t.
    padded.replace(32, 8, "ffffff7f");
    EXPECT_FALSE(YAxis_ApplyFingerprint(c.axis, padded.c_str()));
    // Axis c took every refused text above, so its untouched range and mode cover all of them.
    EXPECT_EQ(dmax(c.axis), 1000.0);
    EXPECT_EQ(YAxis_GetMode(c.axis), YAXIS_MODE_PLAIN);
}

} // namespace
