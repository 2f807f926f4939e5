// A program on the standard-stream listener for the tests: it echoes its
// standard input to standard output. When input ends it writes
// "--tail N" bytes (a repeating pattern) and the line "END" to standard
// output, the line "bye" to standard error, deletes the listener (which
// writes out what is still held) and exits 0 at once.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_stdio.h"

namespace {

class EchoListener : public StdIOListener {
public:
    void dataReceived(const uint8_t *bytes, uint32_t n) override {
        if (n > 0)
            write(bytes, n);
    }
    void reportError(const char *text) override { writeStderrString(text); }
};

} // namespace

int main(int argc, char **argv) {
    long tail = 0;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--tail") == 0)
            tail = strtol(argv[i + 1], nullptr, 10);

    EchoListener *listener = new EchoListener;
    IdleNotifier *notifier = IdleNotifier::get();
    while (!listener->isInputAtEnd()) {
        notifier->notifySocketActivity(1000, true, true);
        notifier->notifyTimers(true);
    }
    if (tail > 0) {
        std::vector<uint8_t> data(static_cast<size_t>(tail));
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i % 251);
        listener->write(data.data(), static_cast<uint32_t>(data.size()));
    }
    listener->writeString("END\n");
    listener->writeStderrString("bye\n");
    delete listener;
    return 0;
}
