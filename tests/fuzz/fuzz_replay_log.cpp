// A replay log from bytes: opened as the replay mode opens it and read to
// its end as events, exchanged values and output checks. Mismatches are
// warnings (as with "--force"), so that the whole log is read.
#include <cstdio>
#include <string>

#include "fuzz_daemon_env.h"
#include "fuzz_entries.h"
#include "foundation/genalloc.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"

int fuzz_replay_log(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_env::temp_path(".log");
    fuzz_env::write_file(path, data, size);
    Cxx_ResetReplayLog();
    Cxx_SetReplayForce(true);
    if (Cxx_OpenReplayInput(path.c_str())) {
        Cxx_SetReplaying(true);
        for (int i = 0; i < 64; i++) {
            char *header = Cxx_ReadLogLine();
            if (header == nullptr) break;
            bool last = std::string(header).find("----") == 0;
            if (i == 0) Cxx_SetReplayMapping(header, "local.zoq");
            char *mapped = Cxx_MapReplayPath(header);
            char *plain = Cxx_UnescapeDup(mapped);
            Cxx_AutoMapTracePath(plain);
            gen_free_hook(plain);
            gen_free_hook(mapped);
            gen_free_hook(header);
            if (last) break;
        }
        CxxEvent event{};
        for (int i = 0; i < 4096 && Cxx_ReadEvent(&event); i++) {
            if (event.text != nullptr) {
                std::string line = std::string(event.text) + "\n";
                Cxx_CheckOutput(event.id, line.c_str(), line.size());
            }
            gen_free_hook(event.text);
            event = CxxEvent{};
            if (i % 8 == 0) gen_free_hook(Cxx_ReadExchange());
        }
        Cxx_CheckOutput(CXX_STDOUT_ID, "filter_done\n", 12);
    }
    Cxx_SetReplaying(false);
    Cxx_ResetReplayLog();
    std::remove(path.c_str());
    return 0;
}
