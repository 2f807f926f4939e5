// Listeners that group readers and writers into one object per peer.
//
// CommonIOListener is the abstract base: it turns deliveries into the
// virtual operations a program overrides and offers a blocking read and a
// wait for a writer, both of which keep the event loop running while they
// wait. StdIOListener serves the process's own standard input, output and
// error, each relayed by a thread of its own (ut_overlapped.h); it owns its
// reader and two writers, and deleting it writes out what they still hold.
#pragma once

#include <cstdint>

class GenericIOInputListener;
class GenericIOOutputWriter;

// A blocking read waiting for its bytes (listener NULL when none is).
struct BlockingRead {
    uint8_t *buffer;
    int32_t remaining;
    int32_t received;
    GenericIOInputListener *listener;
};

class CommonIOListener {
public:
    CommonIOListener();
    virtual ~CommonIOListener();
    CommonIOListener(const CommonIOListener &) = delete;
    CommonIOListener &operator=(const CommonIOListener &) = delete;

    // Bytes that no blocking read took; n is 0 for the delivery that tells
    // the end of a relayed stream.
    virtual void dataReceived(const uint8_t *bytes, uint32_t n) = 0;
    virtual void writeString(const char *text) = 0;
    virtual void write(const void *bytes, uint32_t n) = 0;
    virtual void writeStringAndWait(const char *text, bool runLoop) = 0;
    virtual void writeAndWait(const void *bytes, uint32_t n, bool runLoop) = 0;
    // The library's own errors (pipes, threads, failed writes).
    virtual void reportError(const char *text) = 0;
    virtual bool isInputAtEnd() = 0;
    virtual void setInputEnabled(bool enabled) = 0;
    // A reader's delivery; true when the bytes were taken (a blocking read
    // on that reader is waiting for them).
    virtual bool ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n);
    // Runs the loop until the reader delivered something or ended; the
    // bytes received (at most n), 0 at the end or without a notifier.
    virtual uint32_t readBlocking(GenericIOInputListener *listener, uint8_t *buf, uint32_t n);
    // Runs the loop while the writer has a write in flight.
    virtual void waitForWriter(GenericIOOutputWriter *writer);
    virtual void ioInputClosed(GenericIOInputListener *listener);

protected:
    BlockingRead *_blocking;
};

class StdIOListener : public CommonIOListener {
public:
    // Opens /dev/null on a closed standard stream, then starts the reader
    // on standard input and the writers on standard output and error.
    StdIOListener();
    ~StdIOListener() override;

    void writeString(const char *text) override;
    void write(const void *bytes, uint32_t n) override;
    void writeStringAndWait(const char *text, bool runLoop) override;
    void writeAndWait(const void *bytes, uint32_t n, bool runLoop) override;
    // Errors met while the listener is being built cannot reach a derived
    // class yet; this default writes them to standard error.
    void reportError(const char *text) override;
    bool isInputAtEnd() override;
    void setInputEnabled(bool enabled) override;
    bool ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) override;

    void writeStderr(const void *bytes, uint32_t n);
    void writeStderrString(const char *text);
    void writeStderrAndWait(const void *bytes, uint32_t n, bool runLoop);
    void writeStderrStringAndWait(const char *text, bool runLoop);
    // With runLoop a blocking read that keeps the loop running, else one
    // that waits for the stream alone.
    uint32_t read(uint8_t *buf, uint32_t n, bool runLoop);

protected:
    GenericIOInputListener *_stdin;
    GenericIOOutputWriter *_stdout;
    GenericIOOutputWriter *_stderr;
};
