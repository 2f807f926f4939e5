// A small program on the run-loop adapter that starts children on command,
// so that tests can record a session with child processes and replay it.
//
//   cxx_spawn_driver [--logbase DIR]       live; records into DIR/driver.log
//   cxx_spawn_driver --replay LOG [--force]
//
// Command lines on standard input:
//   spawn SCRIPT    /bin/sh -c SCRIPT with a stdin writer, stdout and stderr
//   exempt SCRIPT   the same, replay-exempt, with stdout only
//   quiet SCRIPT    a child without stdout and stderr objects
//   run PROGRAM     PROGRAM itself (no shell) with stdout; answers
//                   "started RESULT PROCESS STDOUT" (RESULT 1 or 0)
//   write ID TEXT   TEXT and a newline to object ID, then a flush
//   close ID        closes object ID
//   exit            ends once no child is left
// Lines of the children come back as "input ID TEXT", their ends as
// "closed ID"; a spawn answers "spawned" with the new ids.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eventloop/ut_stdio.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "runloop/cxx_process.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"

namespace {

bool exiting = false;

void output(const std::string &text) { Cxx_Output(CXX_STDOUT_ID, text.c_str()); }

void spawn(const char *script, int mode) {
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(script), nullptr};
    uint64_t process = 0, in = 0, out = 0, err = 0;
    if (mode == 0)
        process = Cxx_SpawnCommand(argv, &out, &err);
    else if (mode == 1)
        Cxx_Spawn(argv, &process, nullptr, &out, nullptr, 1, true);
    else
        Cxx_Spawn(argv, &process, &in, nullptr, nullptr, 1, false);
    char *line = gen_strdupf("spawned %llu %llu %llu\n", static_cast<unsigned long long>(process),
                             static_cast<unsigned long long>(out), static_cast<unsigned long long>(err));
    output(line);
    gen_free_hook(line);
}

void run(const char *program) {
    char *argv[] = {const_cast<char *>(program), nullptr};
    uint64_t process = 0, out = 0;
    bool started = Cxx_Spawn(argv, &process, nullptr, &out, nullptr, 1, false);
    char *line = gen_strdupf("started %d %llu %llu\n", started ? 1 : 0, static_cast<unsigned long long>(process),
                             static_cast<unsigned long long>(out));
    output(line);
    gen_free_hook(line);
}

void command(const char *text) {
    unsigned long long id = 0;
    int used = 0;
    if (gen_strprefix(text, "spawn "))
        spawn(text + 6, 0);
    else if (gen_strprefix(text, "exempt "))
        spawn(text + 7, 1);
    else if (gen_strprefix(text, "quiet "))
        spawn(text + 6, 2);
    else if (gen_strprefix(text, "run "))
        run(text + 4);
    else if (sscanf(text, "write %llu %n", &id, &used) == 1 && used > 0) {
        std::string line = std::string(text + used) + "\n";
        Cxx_Output(id, line.c_str());
        Cxx_Flush(id);
    } else if (sscanf(text, "close %llu", &id) == 1)
        Cxx_Close(id);
    else if (gen_streq(text, "exit"))
        exiting = true;
}

void dispatch(uint64_t id, uint32_t type, const char *text) {
    char *line = nullptr;
    if (id == CXX_STDIN_ID && type == CXX_EVENT_INPUT)
        command(text);
    else if (type == CXX_EVENT_INPUT)
        line = gen_strdupf("input %llu %s\n", static_cast<unsigned long long>(id), text ? text : "");
    else if (type == CXX_EVENT_CLOSED && id > CXX_STDERR_ID)
        line = gen_strdupf("closed %llu\n", static_cast<unsigned long long>(id));
    if (line != nullptr)
        output(line);
    gen_free_hook(line);
}

bool children_left() {
    for (uint64_t id = 4; id < 64; id++)
        if (CxxObject *obj = Cxx_FindObject(id))
            if (obj->kind >= CXX_KIND_PROCESS && obj->kind <= CXX_KIND_PROCESS_STDERR)
                return true;
    return false;
}

int replay(const char *path, bool force) {
    Cxx_SetReplaying(true);
    if (!Cxx_OpenReplayInput(path)) {
        fprintf(stderr, "Unable to open %s for reading\n", path);
        return 255;
    }
    Cxx_SetReplayForce(force);
    for (;;) {
        char *line = Cxx_ReadLogLine();
        if (line == nullptr)
            return 255;
        bool end = gen_strprefix(line, "---------------------");
        gen_free_hook(line);
        if (end)
            break;
    }
    Cxx_ReplayEvents(dispatch);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Cxx_CreateTables();
    Cxx_InitStdio();
    int result = 0;
    if (argc >= 3 && gen_streq(argv[1], "--replay")) {
        result = replay(argv[2], argc >= 4 && gen_streq(argv[3], "--force"));
    } else {
        Cxx_SetLogArguments(argc, argv, nullptr);
        if (argc >= 3 && gen_streq(argv[1], "--logbase")) {
            std::string log = std::string(argv[2]) + "/driver.log";
            Cxx_OpenReplayLog(log.c_str());
        }
        for (;;) {
            if (exiting && !children_left() && !Cxx_HasPendingEvents())
                break;
            if (Cxx_ObjectCount() == 0)
                break;
            Cxx_PumpEvents(Cxx_HasPendingEvents() ? 0 : 100);
            CxxEvent event{};
            if (!Cxx_PopEvent(&event))
                continue;
            Cxx_LogEvent(&event);
            dispatch(event.id, event.type, event.text);
            gen_free_hook(event.text);
        }
    }
    Cxx_DrainStdio();
    return result;
}
