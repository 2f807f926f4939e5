/*
 * Connects a running UTCommand to event-loop readers and a writer. Attaching takes over the
 * command's pipes; arriving bytes are told apart by the reader that delivered them and passed to
 * dataReceived or errorDataReceived, while input for the child goes out through the writer and is
 * copied to an optional log. Until a command is attached, or for a stream it has no pipe for, the
 * reader or writer is null and calls on it do nothing or return 0 or false.
 */
#include "eventloop/process/ut_command_listener.h"


#include <cstring>

#include "eventloop/process/ut_command.h"
#include "eventloop/ut_os.h"
#include "eventloop/ut_overlapped.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"

UTCommandListener::UTCommandListener()
    : _state(static_cast<State *>(gen_calloc_hook(1, sizeof(State)))), _finished(false) {
    // The zero-filled block would leave 0 here, which is a valid descriptor.
    _state->log_fd = -1;
}

UTCommandListener::~UTCommandListener() {
    // The readers and the writer go before the command, which owns the pipe ends whose descriptors
    // they use.
    delete _state->stdout_listener;
    delete _state->stderr_listener;
    delete _state->writer;
    delete _state->command;
    if (_state->log)
        ut_os_close(_state->log_fd);
    gen_free_hook(_state);
}

// On true the listener owns the command and deletes it; on false the caller keeps it.
bool UTCommandListener::attachCommand(UTCommand *command) {
    if (command == nullptr || !command->isExecuting())
        return false;
    _state->command = command;
    if (UTPipeEnd *out = command->stdoutPipe())
        _state->stdout_listener = new GenericIOInputListener(out->fd(), this, true);
    if (UTPipeEnd *err = command->stderrPipe())
        _state->stderr_listener = new GenericIOInputListener(err->fd(), this, true);
    if (UTPipeEnd *in = command->stdinPipe())
        _state->writer = new GenericIOOutputWriter(in->fd(), this, true);
    // From here on the command's own polling must not compete with the readers for the same bytes.
    command->detachPipes();
    return true;
}

void UTCommandListener::setLogFile(bool on, const char *path) {
    // Turning logging on while it is on keeps the current file and ignores the new path.
    if ((_state->log != 0) == on)
        return;
    if (on) {
        int fd = path != nullptr ? gen_open64(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC, 0666) : -1;
        // A missing path or failed open leaves logging off.
        if (fd < 0)
            return;
        _state->log_fd = fd;
    } else {
        ut_os_close(_state->log_fd);
        _state->log_fd = -1;
    }
    _state->log = on ? 1 : 0;
}

void UTCommandListener::logBytes(const void *bytes, uint32_t n) {
    if (_state->log && _state->log_fd >= 0 && n > 0)
        ut_os_write_all(_state->log_fd, bytes, n, -1);
}

void UTCommandListener::writeString(const char *text) { write(text, static_cast<uint32_t>(strlen(text))); }

void UTCommandListener::write(const void *bytes, uint32_t n) {
    if (_state->writer == nullptr)
        return;
    logBytes(bytes, n);
    _state->writer->write(bytes, n);
}

void UTCommandListener::writeStringAndWait(const char *text, bool runLoop) {
    writeAndWait(text, static_cast<uint32_t>(strlen(text)), runLoop);
}

void UTCommandListener::writeAndWait(const void *bytes, uint32_t n, bool runLoop) {
    if (_state->writer == nullptr)
        return;
    if (runLoop) {
        // write logs the bytes itself, so only the other branch calls logBytes and each byte is
        // logged once.
        write(bytes, n);
        waitForWriter(_state->writer);
    } else {
        logBytes(bytes, n);
        _state->writer->writeAndWait(bytes, n);
    }
}

bool UTCommandListener::isInputAtEnd() {
    // A child that closes its standard error first still has output to
    // come: with a reader on standard output only its end counts.
    if (_state->stdout_listener != nullptr)
        return _state->stdout_listener->isAtEnd();
    return _state->stderr_listener != nullptr && _state->stderr_listener->isAtEnd();
}

void UTCommandListener::setInputEnabled(bool enabled) {
    if (_state->stdout_listener != nullptr)
        _state->stdout_listener->setInputEnabled(enabled);
    if (_state->stderr_listener != nullptr)
        _state->stderr_listener->setInputEnabled(enabled);
}

bool UTCommandListener::ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) {
    // The base class sees the data first; when it returns true, the data goes no further.
    if (CommonIOListener::ioDataArrived(listener, bytes, n))
        return true;
    if (listener == _state->stdout_listener)
        dataReceived(bytes, n);
    else if (listener == _state->stderr_listener)
        errorDataReceived(bytes, n);
    return true;
}

// Finishing needs both readers at their end, in either order: if standard error closes first, this
// returns until standard output closes too.
void UTCommandListener::ioInputClosed(GenericIOInputListener * /*listener*/) {
    if (_finished)
        return;
    if (_state->stdout_listener != nullptr && !_state->stdout_listener->isAtEnd())
        return;
    if (_state->stderr_listener != nullptr && !_state->stderr_listener->isAtEnd())
        return;
    // Set before the call, so a close reported during commandFinished cannot run it again.
    _finished = true;
    commandFinished();
}

void UTCommandListener::commandFinished() {}

uint32_t UTCommandListener::readStdout(uint8_t *buf, uint32_t n, bool runLoop) {
    GenericIOInputListener *listener = _state->stdout_listener;
    if (listener == nullptr)
        return 0;
    return runLoop ? readBlocking(listener, buf, n) : listener->readNow(buf, n);
}

uint32_t UTCommandListener::readStderr(uint8_t *buf, uint32_t n, bool runLoop) {
    GenericIOInputListener *listener = _state->stderr_listener;
    if (listener == nullptr)
        return 0;
    return runLoop ? readBlocking(listener, buf, n) : listener->readNow(buf, n);
}
