// A stand-in for the replay log on both sides of the exchange layer: a
// recorder of exchanged values, a scripted source of exchanges for replay,
// and a collector of replay errors (which returns, as a forced replay does).
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <string>
#include <vector>

#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "runloop/cxx_files.h"

struct ExchangeLog {
    std::vector<std::string> recorded;
    std::deque<std::string> script;
    std::vector<std::string> errors;
    int reads_at_end = 0; // reads after the script ran out
};

inline ExchangeLog &exchange_log() {
    static ExchangeLog log;
    return log;
}

inline void fixture_record(const char *text) { exchange_log().recorded.emplace_back(text); }

inline char *fixture_read() {
    ExchangeLog &log = exchange_log();
    if (log.script.empty()) {
        ++log.reads_at_end;
        return nullptr;
    }
    char *text = gen_strdup(log.script.front().c_str());
    log.script.pop_front();
    return text;
}

__attribute__((format(printf, 1, 2))) inline void fixture_replay_error(const char *format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    gen_vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    exchange_log().errors.emplace_back(buf);
}

// Recording while the test runs; nothing is installed afterwards.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        exchange_log() = ExchangeLog{};
        cxx_exchange = cxx_exchange_link{fixture_record, nullptr, nullptr};
    }
    void TearDown() override { cxx_exchange = cxx_exchange_link{}; }
    const std::vector<std::string> &recorded() { return exchange_log().recorded; }
};

// Replaying a script of exchanges.
class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        exchange_log() = ExchangeLog{};
        cxx_exchange = cxx_exchange_link{nullptr, fixture_read, fixture_replay_error};
    }
    void TearDown() override { cxx_exchange = cxx_exchange_link{}; }
    void script(std::initializer_list<const char *> lines) {
        for (const char *l : lines) exchange_log().script.emplace_back(l);
    }
    const std::vector<std::string> &errors() { return exchange_log().errors; }
    size_t left() { return exchange_log().script.size(); }
};
