// UTCommandListener: serves a running UTCommand's pipes on the event loop.
//
// attachCommand takes the command over: a reader on its standard output and
// one on its standard error (each when that pipe exists) and a writer to its
// standard input; from then on the command only waits for its process. Bytes
// from standard output go to dataReceived, from standard error to
// errorDataReceived; once every output stream has ended, commandFinished runs
// once. The listener owns the readers, the writer and the command, and
// deletes them with itself (the command's pipe ends close with it).
#pragma once

#include <cstdint>

#include "eventloop/ut_stdio.h"

class UTCommand;

class UTCommandListener : public CommonIOListener {
public:
    struct State {
        UTCommand *command;
        uint8_t log;
        int32_t log_fd;
        GenericIOInputListener *stdout_listener;
        GenericIOInputListener *stderr_listener;
        GenericIOOutputWriter *writer;
    };

    UTCommandListener();
    ~UTCommandListener() override;

    // False when the command is not running.
    bool attachCommand(UTCommand *command);
    // On: what is written to the child is also copied to the file at path
    // (created, truncated); nothing changes when it cannot be opened.
    void setLogFile(bool on, const char *path);

    void writeString(const char *text) override;
    void write(const void *bytes, uint32_t n) override;
    void writeStringAndWait(const char *text, bool runLoop) override;
    void writeAndWait(const void *bytes, uint32_t n, bool runLoop) override;
    // With a reader on standard output, whether it has ended; without one,
    // whether standard error has.
    bool isInputAtEnd() override;
    void setInputEnabled(bool enabled) override;
    bool ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) override;
    void ioInputClosed(GenericIOInputListener *listener) override;
    virtual void errorDataReceived(const uint8_t *bytes, uint32_t n) = 0;
    virtual void commandFinished();

    // Blocking reads of the child's output; 0 without that reader.
    uint32_t readStdout(uint8_t *buf, uint32_t n, bool runLoop);
    uint32_t readStderr(uint8_t *buf, uint32_t n, bool runLoop);

    UTCommand *command() const { return _state->command; }
    bool isFinished() const { return _finished; }

protected:
    State *_state;
    bool _finished;

private:
    void logBytes(const void *bytes, uint32_t n);
};
