// A fixture whose reply channels write into memory: fresh run-loop tables,
// reply output and x-switches, and the stdout and stderr objects (2 and 3)
// on memory streams, so that tests compare what was written exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/lines.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"

namespace testutil {

// A stream into memory; all() gives everything written, fresh() what was
// written since the last call of fresh().
class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&buf_, &len_)) {}
    ~MemoryStream() {
        std::fclose(file_);
        std::free(buf_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    FILE *file() const { return file_; }
    std::string all() {
        std::fflush(file_);
        return std::string(buf_, len_);
    }
    std::string fresh() {
        std::fflush(file_);
        std::string text(buf_ + seen_, len_ - seen_);
        seen_ = len_;
        return text;
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    size_t seen_ = 0;
    FILE *file_;
};

class MemoryOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runloop();
        out_stream_ = new MemoryStream;
        err_stream_ = new MemoryStream;
        Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, out_stream_->file());
        Cxx_AddObject(CXX_STDERR_ID, CXX_KIND_OUTPUT_FILE, err_stream_->file());
    }
    void TearDown() override {
        reset_runloop();
        delete out_stream_;
        delete err_stream_;
        out_stream_ = err_stream_ = nullptr;
    }
    MemoryStream &out_stream() { return *out_stream_; }
    MemoryStream &err_stream() { return *err_stream_; }

private:
    static void reset_runloop() {
        Cxx_CreateTables();
        daemon_output_reset();
        xswitch_init();
    }
    MemoryStream *out_stream_ = nullptr;
    MemoryStream *err_stream_ = nullptr;
};

} // namespace testutil
