/*
 * Keeps the run loop's table of objects (standard streams, timers, output files, child processes)
 * and its queue of pending events. Arriving bytes, expired timers and closed objects become
 * events, which Cxx_QueueEvent sorts by priority and Cxx_PopEvent hands out. Output goes the other
 * way: Cxx_Output and Cxx_OutputLine gather text into whole lines, and deliver_line records them
 * and writes them to the object's channel. In replay mode lines are checked against the log
 * instead, and timers and output files have no real target. Objects are found by ascending id, and
 * closing one deletes it while its Closed event stays queued.
 */
#include "runloop/cxx_runloop.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "eventloop/process/ut_command_listener.h"
#include "eventloop/ut_delete_at_exit.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "foundation/genvp.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_replaylog.h"

namespace {

// Deleted by the exit handlers before the event loop goes, so that the
// standard-stream writers still send what they hold.
constexpr float kStdioDrainOrder = 50.0f;
// The standard streams' fixed ids must lie below this, or the ascending order of the table breaks
// once a counted object follows them.
constexpr uint64_t kFirstCountedId = 4;

struct CxxRunloopState {
    // Plain pointers: the tables outlive every exit handler that may still
    // post events while the process ends.
    std::vector<CxxObject *> *objects = nullptr;
    // Highest priority first, and in order of arrival among equals. A queued event owns its heap
    // text until it is popped or dropped.
    std::list<CxxEvent> *pending = nullptr;
    uint64_t next_id = kFirstCountedId;
    // Set and cleared by the listener's own constructor and destructor.
    CxxStdioListener *stdio = nullptr;
    bool drain_registered = false;
    cxx_fatal_hook fatal_hook = nullptr;
};
CxxRunloopState runloop_state;

// Creates the table on first use, so lookups work even before Cxx_CreateTables has run.
std::vector<CxxObject *> &objects() {
    if (runloop_state.objects == nullptr)
        runloop_state.objects = new std::vector<CxxObject *>;
    return *runloop_state.objects;
}

std::list<CxxEvent> &pending() {
    if (runloop_state.pending == nullptr)
        runloop_state.pending = new std::list<CxxEvent>;
    return *runloop_state.pending;
}

// Holds nothing itself: being deleted by the exit handlers is what triggers the drain.
class CxxStdioDrain : public DeleteAble {
public:
    ~CxxStdioDrain() override { Cxx_DrainStdio(); }
};

// Resets the dropped mark too, so a caller that wants to go on dropping must set the mark after
// this call.
void clear_partial(CxxObject *obj) {
    gen_free_hook(obj->partial);
    obj->partial = nullptr;
    obj->partial_length = 0;
    obj->partial_capacity = 0;
    obj->partial_dropped = 0;
}

void report_dropped_line() {
    gen_error("line longer than %llu bytes dropped", static_cast<unsigned long long>(CXX_PARTIAL_LINE_CAP));
}

// Appends n bytes to the object's partial line. The buffer grows by doubling,
// so a line that arrives in many pieces costs time linear in its length. A
// line that would grow beyond the cap is reported and dropped, and so is the
// rest of it, up to its line end.
void append_partial(CxxObject *obj, const char *bytes, uint64_t n) {
    if (obj->partial_dropped || n == 0)
        return;
    // Summed in 64 bits, so the length cannot wrap before it is compared with the cap.
    uint64_t need = static_cast<uint64_t>(obj->partial_length) + n;
    if (need > CXX_PARTIAL_LINE_CAP) {
        report_dropped_line();
        clear_partial(obj);
        // Set after clear_partial, which would erase it. From here on pieces are ignored until a
        // line end clears the mark.
        obj->partial_dropped = 1;
        return;
    }
    // One byte more than the text is needed for the closing NUL. A first piece of 100 bytes needs
    // 101, so 64 doubles to 128; 50 more bytes need 151, and the buffer grows to 256.
    if (obj->partial == nullptr || need + 1 > obj->partial_capacity) {
        uint64_t capacity = obj->partial != nullptr && obj->partial_capacity > 0 ? obj->partial_capacity : 64;
        while (capacity < need + 1)
            capacity *= 2;
        // The cap check above guarantees that need + 1 still fits after this trim.
        if (capacity > CXX_PARTIAL_LINE_CAP + 1)
            capacity = CXX_PARTIAL_LINE_CAP + 1;
        auto *grown = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(capacity)));
        if (obj->partial_length > 0)
            memcpy(grown, obj->partial, obj->partial_length);
        gen_free_hook(obj->partial);
        obj->partial = grown;
        obj->partial_capacity = static_cast<uint32_t>(capacity);
    }
    memcpy(obj->partial + obj->partial_length, bytes, n);
    obj->partial_length = static_cast<uint32_t>(need);
    // The terminator lets the partial line be used as C text; partial_length does not count it.
    obj->partial[need] = '\0';
}

void queue_simple(uint64_t id, uint32_t priority, uint32_t type) {
    Cxx_QueueEvent(CxxEvent{id, priority, type, nullptr});
}

// Hands one whole line (with its LF) to the object's channel.
bool deliver_line(CxxObject *obj, const char *line, size_t n) {
    // Replayed output for the standard streams and files ends here: it is compared with the log,
    // not written.
    if (Cxx_IsReplaying()) {
        Cxx_CheckOutput(obj->id, line, n);
        // Only a process that runs for real gets the line.
        if (obj->kind == CXX_KIND_PROCESS_STDIN && obj->target != nullptr)
            static_cast<UTCommandListener *>(obj->target)->write(line, static_cast<uint32_t>(n));
        return true;
    }
    // Recorded before delivery, so the log holds the line even when the channel has no target or
    // the write fails.
    if (Cxx_ReplayLogIsOpen())
        Cxx_LogOutput(obj->id, line, n);
    switch (obj->kind) {
    case CXX_KIND_STDOUT:
        if (obj->target)
            static_cast<CxxStdioListener *>(obj->target)->write(line, static_cast<uint32_t>(n));
        return true;
    case CXX_KIND_STDERR:
        if (obj->target)
            static_cast<CxxStdioListener *>(obj->target)->writeStderr(line, static_cast<uint32_t>(n));
        return true;
    case CXX_KIND_PROCESS_STDIN: {
        auto *listener = static_cast<UTCommandListener *>(obj->target);
        // A line for a child that has already ended is discarded, yet counts as delivered.
        if (listener != nullptr && !listener->isInputAtEnd())
            listener->write(line, static_cast<uint32_t>(n));
        return true;
    }
    case CXX_KIND_OUTPUT_FILE: {
        auto *file = static_cast<FILE *>(obj->target);
        if (file == nullptr)
            return true;
        // Of all the channels only an output file can report failure, here through a short write.
        return fwrite(line, 1, n, file) == n;
    }
    default:
        return true;
    }
}

} // namespace

// ---- Listeners ----

CxxStdioListener::CxxStdioListener() : _id(CXX_STDIN_ID) {
    runloop_state.stdio = this;
}

// Posting Closed also removes the three objects, so none is left pointing at this listener. If
// Cxx_CloseNow has removed them already, the posts do nothing.
CxxStdioListener::~CxxStdioListener() {
    Cxx_PostClosed(CXX_STDIN_ID);
    Cxx_PostClosed(CXX_STDOUT_ID);
    Cxx_PostClosed(CXX_STDERR_ID);
    if (runloop_state.stdio == this)
        runloop_state.stdio = nullptr;
}

void CxxStdioListener::dataReceived(const uint8_t *bytes, uint32_t n) {
    Cxx_InputData(_id, bytes, n);
}

// Goes through the stderr object like other output, so it is split into lines and recorded; text
// without an LF waits in the partial line.
void CxxStdioListener::reportError(const char *text) {
    Cxx_Output(CXX_STDERR_ID, text);
}

void CxxTimerListener::timerExpired(uint32_t /*now*/) {
    CxxObject *obj = Cxx_FindObject(_id);
    if (obj == nullptr)
        return;
    // Queued before the close, with the same priority, so a one-shot timer's Timer event comes out
    // ahead of its Closed event.
    queue_simple(_id, obj->priority, CXX_EVENT_TIMER);
    // Closing a one-shot timer deletes this listener: nothing may follow.
    if (!obj->periodic)
        Cxx_Close(_id);
}

// ---- Tables ----

void Cxx_CreateTables() {
    // A repeated call starts over: objects, partial lines and undelivered event texts are freed
    // and ids restart. The objects' targets are not released here, and the listener pointer, drain
    // flag and fatal hook stay as they are.
    if (runloop_state.objects != nullptr) {
        for (CxxObject *obj : *runloop_state.objects) {
            gen_free_hook(obj->partial);
            delete obj;
        }
        delete runloop_state.objects;
        runloop_state.objects = nullptr;
    }
    if (runloop_state.pending != nullptr) {
        for (CxxEvent &event : *runloop_state.pending)
            gen_free_hook(event.text);
        delete runloop_state.pending;
        runloop_state.pending = nullptr;
    }
    objects();
    pending();
    runloop_state.next_id = kFirstCountedId;
}

// Ids are not reused until Cxx_CreateTables resets the counter. A replay matches its log by id, so
// both modes must draw ids in the same order.
uint64_t Cxx_NewId() {
    return runloop_state.next_id++;
}

CxxObject *Cxx_AddObject(uint64_t id, uint32_t kind, void *target) {
    std::vector<CxxObject *> &table = objects();
    // Cxx_FindObjectIndex depends on this order, and appending keeps it only while each new id is
    // the largest.
    gen_assert(table.empty() || table.back()->id < id, "ids ascend", __FILE__, __LINE__, 0);
    auto *obj = new CxxObject{};
    obj->id = id;
    obj->kind = kind;
    obj->target = target;
    // The table stores pointers, so a returned object stays at its address while the vector grows,
    // until it is removed.
    table.push_back(obj);
    return obj;
}

int32_t Cxx_FindObjectIndex(uint64_t id) {
    // Id 0 stands for no object; Cxx_OpenOutputFile returns it on failure.
    if (id == 0)
        return -1;
    std::vector<CxxObject *> &table = objects();
    if (table.empty())
        return -1;
    // Ids ascend and are seldom removed: where none below id was removed
    // (the standard streams, looked up on every pass of the loop), the
    // object sits at its distance from the first id.
    uint64_t guess = id - table.front()->id;
    // For an id below the first one the subtraction wraps, so the order test must come before the
    // guess is used. With ids 4, 5, 6, 9, id 6 gives guess 2 and hits at once; id 9 gives 5, past
    // the end, and goes on to the search.
    if (id >= table.front()->id && guess < table.size() && table[static_cast<size_t>(guess)]->id == id)
        return static_cast<int32_t>(guess);
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(table.size()) - 1;
    // Halves the range until lo and hi are neighbours or equal; on a match both move to mid. For
    // id 9 in 4, 5, 6, 9, lo goes from 0 to 1 to 2 while hi stays 3.
    while (hi - lo > 1) {
        int32_t mid = (lo + hi) / 2;
        uint64_t at = table[static_cast<size_t>(mid)]->id;
        if (at <= id)
            lo = mid;
        if (at >= id)
            hi = mid;
    }
    // At most two candidates remain. For id 9 these are indexes 2 and 3, and 3 matches; id 7 would
    // end at the same pair and give -1.
    for (int32_t i = lo; i <= hi; i++)
        if (table[static_cast<size_t>(i)]->id == id)
            return i;
    return -1;
}

// The pointer is good only until the object is removed, which any closing call may do; keep the id
// and look it up again.
CxxObject *Cxx_FindObject(uint64_t id) {
    int32_t index = Cxx_FindObjectIndex(id);
    return index < 0 ? nullptr : objects()[static_cast<size_t>(index)];
}

void Cxx_RemoveObject(uint64_t id) {
    int32_t index = Cxx_FindObjectIndex(id);
    if (index < 0)
        return;
    std::vector<CxxObject *> &table = objects();
    CxxObject *obj = table[static_cast<size_t>(index)];
    // Erasing in place keeps the remaining ids ascending. The target is not released: that is up
    // to the caller.
    table.erase(table.begin() + index);
    gen_free_hook(obj->partial);
    delete obj;
}

int32_t Cxx_ObjectCount() {
    return static_cast<int32_t>(objects().size());
}

// ---- Events ----

void Cxx_QueueEvent(CxxEvent event) {
    std::list<CxxEvent> &list = pending();
    // Only an event that outranks the last one needs the walk. With priorities 5, 5, 0 queued, a
    // new 5 goes in before the 0 and behind both other 5s; a new 0 is simply appended.
    if (!list.empty() && list.back().priority < event.priority) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->priority < event.priority) {
                list.insert(it, event);
                return;
            }
        }
    }
    list.push_back(event);
}

void Cxx_DropEvents(uint64_t id) {
    std::list<CxxEvent> &list = pending();
    for (auto it = list.begin(); it != list.end();) {
        if (it->id == id) {
            // The list does not free texts by itself, so a dropped event's text must go first.
            gen_free_hook(it->text);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

bool Cxx_HasPendingEvents() {
    return !pending().empty();
}

bool Cxx_PopEvent(CxxEvent *out) {
    std::list<CxxEvent> &list = pending();
    if (list.empty())
        return false;
    *out = list.front();
    // The text is not freed: it now belongs to the caller.
    list.pop_front();
    return true;
}

// ---- Standard streams ----

void Cxx_InitStdio() {
    // The listener must exist before its three objects, and they are added in ascending id order,
    // ahead of any counted object.
    CxxStdioListener *listener = new CxxStdioListener;
    Cxx_AddObject(CXX_STDIN_ID, CXX_KIND_STDIN, listener);
    Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_STDOUT, listener);
    Cxx_AddObject(CXX_STDERR_ID, CXX_KIND_STDERR, listener);
    // Registered once per process, even if the streams are set up again: the drain looks up the
    // current listener when it runs.
    if (!runloop_state.drain_registered) {
        runloop_state.drain_registered = true;
        registerDeleteAtExit(new CxxStdioDrain, kStdioDrainOrder);
    }
}

CxxStdioListener *Cxx_StdioListener() {
    return runloop_state.stdio;
}

void Cxx_DrainStdio() {
    CxxStdioListener *listener = runloop_state.stdio;
    if (listener == nullptr)
        return;
    // The listener's objects must not refer to it once it is gone; its
    // destructor posts their Closed events and removes them.
    delete listener;
    runloop_state.stdio = nullptr;
}

// ---- Input, output, closing ----

void Cxx_InputData(uint64_t id, const uint8_t *bytes, uint32_t n) {
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr) {
        // Bytes may still arrive after standard input was closed and are ignored; for any other id
        // a missing object is an error.
        if (id == CXX_STDIN_ID)
            return;
        gen_assert(0, "obj != NULL", __FILE__, __LINE__, 0);
        return;
    }
    // Only the new bytes are scanned: the partial line holds no line end.
    const char *text = reinterpret_cast<const char *>(bytes);
    uint64_t total = n, pos = 0;
    for (;;) {
        uint64_t cut = pos;
        while (cut < total && text[cut] != '\r' && text[cut] != '\n')
            cut++;
        // No line end is left in the chunk, so the rest waits in the partial line for the next
        // call.
        if (cut == total) {
            append_partial(obj, text + pos, total - pos);
            break;
        }
        // Joins the held piece with the new one. With "ab" held and "c\nd" arriving, the length is
        // 2 + 1, "abc" is queued and "d" becomes the new partial line.
        uint64_t length = static_cast<uint64_t>(obj->partial_length) + (cut - pos);
        if (obj->partial_dropped) {
            // The end of a line that was dropped.
        } else if (length > CXX_PARTIAL_LINE_CAP) {
            report_dropped_line();
        } else {
            char *line = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(length + 1)));
            if (obj->partial_length > 0)
                memcpy(line, obj->partial, obj->partial_length);
            if (cut > pos)
                memcpy(line + obj->partial_length, text + pos, cut - pos);
            Cxx_QueueEvent(CxxEvent{id, obj->priority, CXX_EVENT_INPUT, line});
        }
        // Also ends the dropping of an overlong line, so the text after this line end is accepted
        // again.
        clear_partial(obj);
        pos = cut;
        // Line ends in a row are skipped together, so CR LF ends one line, and blank lines
        // directly after it in the chunk give no events.
        while (pos < total && (text[pos] == '\r' || text[pos] == '\n'))
            pos++;
    }
}

void Cxx_PostClosed(uint64_t id) {
    // In replay mode the id's undelivered events are discarded, leaving just the Closed event
    // queued below.
    if (Cxx_IsReplaying())
        Cxx_DropEvents(id);
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr)
        return;
    // The object's priority is read here because the next call deletes the object.
    queue_simple(id, obj->priority, CXX_EVENT_CLOSED);
    Cxx_RemoveObject(id);
}

void Cxx_PollChildren() {
    // Closing a process removes objects: the ended ones are collected first.
    std::vector<uint64_t> ended;
    for (CxxObject *obj : objects())
        if (obj->kind == CXX_KIND_PROCESS && obj->target != nullptr &&
            static_cast<UTCommandListener *>(obj->target)->isInputAtEnd())
            ended.push_back(obj->id);
    // Closing one process may remove further objects; ids are collected rather than pointers, and
    // Cxx_CloseNow ignores an id that is gone.
    for (uint64_t id : ended)
        Cxx_CloseNow(id);
    CxxObject *in = Cxx_FindObject(CXX_STDIN_ID);
    if (in == nullptr || in->target == nullptr)
        return;
    // Closing standard input closes all three streams; in replay mode Cxx_Close leaves them open.
    if (static_cast<CxxStdioListener *>(in->target)->isInputAtEnd())
        Cxx_Close(CXX_STDIN_ID);
}

bool Cxx_Output(uint64_t id, const char *text) {
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr || text == nullptr)
        return false;
    const char *p = text;
    while (*p != '\0') {
        const char *lf = strchr(p, '\n');
        if (lf == nullptr) {
            // Text without an LF is only held back, and that counts as success.
            append_partial(obj, p, strlen(p));
            return true;
        }
        uint64_t piece = static_cast<uint64_t>(lf - p) + 1;
        bool ok = true;
        if (obj->partial_dropped) {
            clear_partial(obj); // the end of a dropped line
        } else if (obj->partial != nullptr) {
            append_partial(obj, p, piece);
            // The piece may have pushed the line over the cap, in which case append_partial has
            // freed the buffer and there is nothing to deliver.
            if (obj->partial != nullptr)
                ok = deliver_line(obj, obj->partial, obj->partial_length);
            // The line end was part of this piece, so a dropped mark set just above must not carry
            // over to the next line.
            clear_partial(obj);
        } else {
            // With nothing held, the line goes out straight from the caller's text, with no copy
            // and no cap check. After "ab", the text "c\nd\ne" delivers "abc\n" from the buffer,
            // "d\n" directly, and holds "e".
            ok = deliver_line(obj, p, piece);
        }
        // Gives up at the first failed line; the text after it is neither delivered nor held.
        if (!ok)
            return false;
        p = lf + 1;
    }
    return true;
}

bool Cxx_OutputLine(uint64_t id, const char *line, size_t n) {
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr || line == nullptr)
        return false;
    // The shortcut is only right for a complete line with nothing held before it. Otherwise
    // Cxx_Output takes over, which ignores n and reads up to the NUL, so the line must be
    // terminated.
    if (obj->partial != nullptr || obj->partial_dropped || n == 0 || line[n - 1] != '\n')
        return Cxx_Output(id, line);
    return deliver_line(obj, line, n);
}

void Cxx_Close(uint64_t id) {
    if (!Cxx_IsReplaying()) {
        Cxx_CloseNow(id);
        return;
    }
    CxxObject *obj = Cxx_FindObject(id);
    // In replay mode only process objects are really closed; for other kinds the call does
    // nothing. The range test relies on the process kinds being numbered in a row.
    if (obj != nullptr && obj->kind >= CXX_KIND_PROCESS && obj->kind <= CXX_KIND_PROCESS_STDERR)
        Cxx_CloseNow(id);
}

void Cxx_CloseNow(uint64_t id) {
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr)
        return;
    char *note = gen_strdupf("Closing %llu", static_cast<unsigned long long>(id));
    Cxx_Log("Cxx", note);
    gen_free_hook(note);
    // Copied out first, since the calls below delete the object.
    uint32_t kind = obj->kind;
    uint32_t priority = obj->priority;
    void *target = obj->target;
    switch (kind) {
    case CXX_KIND_STDIN:
    case CXX_KIND_STDOUT:
    case CXX_KIND_STDERR:
        // The streams share one listener, so closing any of them closes all three. The listener
        // itself stays until Cxx_DrainStdio deletes it.
        Cxx_PostClosed(CXX_STDIN_ID);
        Cxx_PostClosed(CXX_STDOUT_ID);
        Cxx_PostClosed(CXX_STDERR_ID);
        break;
    case CXX_KIND_TIMER: {
        queue_simple(id, priority, CXX_EVENT_CLOSED);
        auto *listener = static_cast<CxxTimerListener *>(target);
        if (listener != nullptr) {
            // The notifier must let go of the listener before it is deleted, or it would keep a
            // dangling pointer.
            if (IdleNotifier *notifier = IdleNotifier::get())
                notifier->removeTimer(listener);
            delete listener;
        }
        Cxx_RemoveObject(id);
        break;
    }
    case CXX_KIND_OUTPUT_FILE:
        queue_simple(id, priority, CXX_EVENT_CLOSED);
        if (target != nullptr)
            gen_fclose(static_cast<FILE *>(target));
        Cxx_RemoveObject(id);
        break;
    case CXX_KIND_PROCESS:
    case CXX_KIND_PROCESS_STDIN:
    case CXX_KIND_PROCESS_STDOUT:
    case CXX_KIND_PROCESS_STDERR:
        // The listener, shared by the process's objects, posts Closed for
        // all of them; a replayed process's objects have none.
        delete static_cast<UTCommandListener *>(target);
        // Does nothing if the object is gone already; without a listener, as in replay, it is what
        // removes the object.
        Cxx_RemoveObject(id);
        break;
    default:
        Cxx_RemoveObject(id);
        break;
    }
}

// ---- Files, timers, priorities ----

uint64_t Cxx_ReadFileEvents(const char *path) {
    // Drawn before the replay check, so later ids are the same in both modes. No object is added
    // for it.
    uint64_t id = Cxx_NewId();
    if (Cxx_IsReplaying())
        return id;
    FILE *file = path ? gen_fopen(path, "r") : nullptr;
    if (file != nullptr) {
        for (;;) {
            char *line = gen_fgetline(file);
            // Reading stops at an empty text, but a line holding only its LF passes and becomes an
            // event with empty text.
            if (line == nullptr || *line == '\0') {
                gen_free_hook(line);
                break;
            }
            size_t n = strlen(line);
            if (n > 0 && line[n - 1] == '\n')
                line[n - 1] = '\0';
            Cxx_QueueEvent(CxxEvent{id, 0, CXX_EVENT_INPUT, line});
        }
        gen_fclose(file);
    }
    // Queued even when the file could not be opened, so the reader sees an end in either case; at
    // equal priority it follows the lines.
    queue_simple(id, 0, CXX_EVENT_CLOSED);
    return id;
}

uint64_t Cxx_OpenOutputFile(const char *path) {
    FILE *file = nullptr;
    if (Cxx_IsReplaying()) {
        char *text = cxx_exchange.read ? cxx_exchange.read() : nullptr;
        bool opened = gen_streq(text, "1");
        gen_free_hook(text);
        if (!opened)
            return 0;
    } else {
        file = path ? gen_fopen(path, "w") : nullptr;
        // The outcome is recorded, failure included, so a replay takes the same branch without
        // touching the file. Both modes draw an id only on success, which keeps the numbering
        // equal.
        Cxx_WriteExchange(gen_strdupf("%d", file != nullptr ? 1 : 0));
        if (file == nullptr)
            return 0;
    }
    uint64_t id = Cxx_NewId();
    Cxx_AddObject(id, CXX_KIND_OUTPUT_FILE, file);
    return id;
}

bool Cxx_Flush(uint64_t id) {
    if (Cxx_IsReplaying())
        return true;
    CxxObject *obj = Cxx_FindObject(id);
    if (obj == nullptr)
        return false;
    // Flushes what was already delivered; a partial line still waiting for its LF stays in the
    // object.
    if (obj->kind == CXX_KIND_OUTPUT_FILE)
        return obj->target == nullptr || fflush(static_cast<FILE *>(obj->target)) == 0;
    if (obj->kind == CXX_KIND_PROCESS_STDIN && obj->target != nullptr)
        static_cast<UTCommandListener *>(obj->target)->writeAndWait(nullptr, 0, false);
    return true;
}

uint64_t Cxx_CreateTimer(uint32_t ms, bool periodic) {
    uint64_t id = Cxx_NewId();
    CxxTimerListener *listener = nullptr;
    // A replayed timer gets an id and an object but no listener, so it never expires by itself.
    if (!Cxx_IsReplaying()) {
        listener = new CxxTimerListener(id);
        if (IdleNotifier *notifier = IdleNotifier::get())
            notifier->addTimer(listener, ms);
    }
    CxxObject *obj = Cxx_AddObject(id, CXX_KIND_TIMER, listener);
    obj->periodic = periodic ? 1 : 0;
    return id;
}

void Cxx_SetPriority(uint64_t id, uint32_t priority) {
    // Affects events queued from now on; pending ones keep their place, so after a raise a new
    // event can overtake older ones of the same object.
    if (CxxObject *obj = Cxx_FindObject(id))
        obj->priority = priority;
}

// ---- Fatal errors ----

void Cxx_SetFatalHook(cxx_fatal_hook hook) {
    runloop_state.fatal_hook = hook;
}

void Cxx_Fatal(const char *text) {
    gen_end_claim();
    if (text != nullptr) {
        gen_error("Fatal: %s\n", text);
        char *line = gen_strdupf("Fatal: %s", text);
        Cxx_Log("Cxx", line);
        gen_free_hook(line);
    }
    // The logs go to disk before the hook, which is given the replay log's path, and before the
    // exit hook ends the run.
    Cxx_CommitLogs();
    if (runloop_state.fatal_hook != nullptr)
        runloop_state.fatal_hook(Cxx_ReplayLogPath(), Cxx_IsReplaying());
    gen_call_exit_hook(-1);
}

void Cxx_AssertFail(bool condition, const char *expression, const char *file, int line) {
    // A failed condition ends in Cxx_Fatal, so the message reaches the event log and the logs are
    // committed before the exit.
    if (condition)
        return;
    char buffer[1024];
    gen_snprintf(buffer, sizeof buffer, "Assertion failure: '%s' at %s:%d", expression, file, line);
    Cxx_Fatal(buffer);
}
