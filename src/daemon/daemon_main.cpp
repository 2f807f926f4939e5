/*
 * Runs the daemon from its first call to its last, either live or from a recorded log. In live
 * mode daemon_init prepares the state, then the loop hands events one at a time to daemon_dispatch
 * and adds an Idle event whenever nothing is pending. In replay mode the arguments and environment
 * come from the log's header instead, and the logged events go to the same dispatcher. Both modes
 * share main_state, whose argument vectors a replay swaps for the logged ones. A started run ends
 * in daemon_shutdown, which must come before the standard streams are drained.
 */
#include "daemon/daemon_main.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/callbrowser.h"
#include "daemon/dataset.h"
#include "daemon/profiler.h"
#include "daemon/scope.h"
#include "daemon/signal_ref.h"
#include "daemon/zoq_match.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/filter_export.h"
#include "daemon/searcher.h"
#include "daemon/summarizer.h"
#include "display/time_axis/time_axis.h"
#include "eventloop/ut_idle.h"
#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "eventloop/ut_quote.h"
#include "foundation/genfile.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_process.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"
#include "runloop/xswitch.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_read.h"

namespace {

// The largest int32 wait, about 24.8 days in milliseconds. Should it end without an event,
// daemon_run_loop checks its end conditions and waits again.
constexpr int32_t kForever = 0x7fffffff;
constexpr int kExitSleepMs = 25;
constexpr int32_t kCrashFeature = 4310;
constexpr uint64_t kReplayLogLimit = 134217728; // 128 MiB
constexpr const char *kDefaultReplayLog = "varnel_replay.log";

// One instance serves the whole process. The pointers are borrowed: from the process's own
// arguments or, once replay_header has succeeded, from the static vectors in daemon_replay_main.
struct MainState {
    int argc = 0;
    char **argv = nullptr;
    char **envp = nullptr;
    // The Idle request starts set, so the first pass dispatches one Idle.
    bool idle_requested = true;
    const char *replay_path = nullptr;
    // Set together with zoq_local by a complete --zoq option, so testing one of them for NULL is
    // enough.
    const char *zoq_logged = nullptr;
    const char *zoq_local = nullptr;
    bool force = false;
    // The trace file loaded when the daemon shut down: the shutdown leaves it
    // to the end of the process, and keeps it here so that it stays reachable.
    ZOQ_File *left_open = nullptr;
};
MainState main_state;

} // namespace

void Cxx_RequestIdle() { main_state.idle_requested = true; }
bool Cxx_IdleRequested() { return main_state.idle_requested; }
// The request is a single flag, so several requests made before this call still give one Idle.
bool Cxx_TakeIdleRequest() {
    bool requested = main_state.idle_requested;
    main_state.idle_requested = false;
    return requested;
}
bool daemon_exit_requested() { return daemon_state.exit_requested; }

bool Cxx_RunOnce(int32_t timeoutMs) {
    Cxx_PumpEvents(timeoutMs);
    CxxEvent event{};
    if (!Cxx_PopEvent(&event))
        return false;
    // Logging and dispatch both read event.text, which belongs to this function and is freed right
    // after them. A dispatched handler must copy what it wants to keep.
    Cxx_LogEvent(&event);
    daemon_dispatch(event.id, event.type, event.text);
    gen_free_hook(event.text);
    return true;
}

void daemon_run_loop() {
    for (;;) {
        // Tested before the wait: an exit word run during an Idle leaves no request behind, and
        // the next pass could then block with nothing left to wake it.
        if (daemon_exit_requested())
            break;
        // With work waiting the pass just polls (0); otherwise it sleeps until something happens.
        int32_t timeout = Cxx_HasPendingEvents() || main_state.idle_requested ? 0 : kForever;
        if (Cxx_RunOnce(timeout)) {
            // Each dispatched event asks for an Idle, so a burst of three events is followed by
            // one Idle after the third, not by three.
            main_state.idle_requested = true;
        } else if (!Cxx_HasPendingEvents() && Cxx_TakeIdleRequest()) {
            CxxEvent idle{0, 0, CXX_EVENT_IDLE, nullptr};
            // The made-up Idle is logged like a real event, so that a replay dispatches it at the
            // same point in the sequence.
            Cxx_LogEvent(&idle);
            daemon_dispatch(0, CXX_EVENT_IDLE, nullptr);
        }
        // A handler that has more to do calls Cxx_RequestIdle during its Idle, which keeps the
        // loop alive even with no run-loop object left.
        if (!main_state.idle_requested && Cxx_ObjectCount() == 0)
            break;
    }
}

int32_t daemon_shutdown() {
    // Work still holding iterators into the loaded file ends before it goes.
    callbrowser_free();
    profiler_reset();
    summarizer_reset();
    scope_take_down_set();
    searcher_state_reset();
    ZOQSearch_FreeValueText();
    ZOQSearch_FreeNameIndex();
    ZOQSearch_FreeBuffers();
    if (daemon_state.loaded != nullptr) {
        // The file has to be fetched first, since the dataset that knows it is gone after the next
        // call.
        ZOQ_File *file = dataset_file(daemon_state.loaded);
        dataset_destroy(daemon_state.loaded);
        // Clearing the pointer makes a second shutdown skip this block.
        daemon_state.loaded = nullptr;
        daemon_state.filter_start_record = nullptr;
        // The file is not closed: it goes with the process. Only where one
        // process shuts the daemon down more than once (in-process runs) does
        // the file of an earlier shutdown close here, so that they do not pile up.
        ZOQ_FreeFile(main_state.left_open);
        main_state.left_open = file;
    }
    return 0;
}

int32_t Cxx_Exit() {
    // The normal end is the process's one end too: a fault on another thread
    // after this waits for it, and one before it (its end handed to this
    // thread) is taken here.
    gen_end_claim();
    gen_msleep(kExitSleepMs);
    // The shutdown runs before the drain, so that output it causes is still sent.
    int32_t result = daemon_shutdown();
    Cxx_DrainStdio();
    return result;
}

void daemon_batch_range(int argc, char **argv, uint64_t first_tsc, uint64_t last_tsc, uint64_t *start,
                        uint64_t *end) {
    *start = 0;
    *end = DAEMON_TSC_MAX;
    // Stops one short of the end because an option needs a value after it. When an option is
    // repeated, the last readable value wins.
    for (int i = 0; i + 1 < argc; i++) {
        bool is_min = gen_strcaseeq(argv[i], "-min");
        bool is_max = gen_strcaseeq(argv[i], "-max");
        if (!is_min && !is_max)
            continue;
        unsigned long long value = 0;
        // A value that is not a number leaves the bound alone, and the word is then looked at as
        // an option itself: in "-min -max 50" just the end is set, to 50.
        if (sscanf(argv[i + 1], "%llu", &value) != 1)
            continue;
        if (is_min)
            *start = value;
        else
            *end = value;
    }
    // This cap must come before the signed comparison below. With an end of 2^64-1 and last_tsc
    // 1000 the difference would wrap to +1001, and the end would not be cut.
    if (*end >= DAEMON_TSC_MAX)
        *end = DAEMON_TSC_MAX;
    // The sign of the wrapped difference tells which is larger. For last_tsc 1000 and the default
    // end 2^63-1 it is negative, so the end becomes 1000.
    if (static_cast<int64_t>(last_tsc - *end) < 0)
        *end = last_tsc;
    if (static_cast<int64_t>(*start - first_tsc) < 0)
        *start = first_tsc;
}

bool daemon_init(int argc, char **argv, char **envp) {
    (void)envp;
    gen_init(argc > 0 ? argv[0] : nullptr, 0, static_cast<gen_viewpath_mode>(0));
    gen_bugreport_set_feature(kCrashFeature);
    gen_bugreport_set_auto(0);
    gen_catch_fatal_signals(1);
    gen_exit_hook = filter_export_exit;
    cvtswitch_apply_args(static_cast<uint32_t>(argc), argv);

    // Has to precede the batch branch below: it frees the command queue and overwrites the whole
    // state, including the loaded dataset's pointer.
    daemon_state_reset();

    // Handed over before the log is opened, because the log's header carries the arguments and
    // environment that replay_header reads back.
    Cxx_SetLogArguments(argc, argv, envp);
    const char *log_dir = nullptr;
    for (int i = 1; i < argc; i++) {
        // Arguments taken as switches are skipped here; of several --logbase options the last one
        // counts.
        if (xswitch_parse_arg(argv[i]))
            continue;
        if (gen_streq(argv[i], "--logbase") && i + 1 < argc)
            log_dir = argv[i + 1];
    }
    if (log_dir != nullptr) {
        char *path = gen_path_join(log_dir, "varnel_search.log");
        Cxx_OpenReplayLog(path);
        gen_free_hook(path);
    }
    if (xswitch_values[XSW_HistoryXSwitchFile]) {
        xswitch_read_files();
        // Closes the log again that --logbase may have opened just above. LogIO is looked at after
        // the switch files have been read.
        if (!xswitch_values[XSW_LogIO])
            Cxx_CloseLogs();
    }
    if (!xswitch_values[XSW_UnlimitedLogSize])
        Cxx_SetLogLimit(kReplayLogLimit);

    // Batch mode: argument 1 is the trace, argument 2 the export path. The range is limited to
    // what the dataset covers.
    if (xswitch_values[XSW_SimpleJSON]) {
        const char *trace = argc > 1 ? argv[1] : nullptr;
        ZOQ_File *file = trace ? ZOQ_LoadFile(trace) : nullptr;
        if (file == nullptr)
            return false;
        dataset *set = dataset_create(file, 0, trace);
        if (set == nullptr) {
            // Without a dataset nothing else holds the file: it goes here.
            ZOQ_FreeFile(file);
            return false;
        }
        daemon_state.loaded = set;
        uint64_t start = 0;
        uint64_t end = 0;
        daemon_batch_range(argc, argv, dataset_first_tsc(set), dataset_last_tsc(set), &start, &end);
        // The path is a heap copy because profiler_begin takes it over and frees it.
        profiler_begin(gen_strdup(argc > 2 ? argv[2] : nullptr), start, end);
        // Queued so that the main loop ends by itself after the export. It must be a heap text,
        // since daemon_state_reset frees queue entries that are not reply markers.
        daemon_queue_append(gen_strdup("exit"));
    }

    TimeAxis_Init();
    daemon_style_table_create();
    return true;
}

namespace {

// The next header line; at the end of the log the replay cannot go on.
char *replay_header_line() {
    char *line = Cxx_ReadLogLine();
    if (line == nullptr)
        Cxx_ReplayError("Unexpected end of log in its header\n");
    return line;
}

// Replaces the running environment with the logged one; the new vector's
// entries are appended to env (heap texts).
void replay_environment(int m, std::vector<char *> *env) {
    // The names are copied first, because removing variables while walking the environment array
    // would change it under the loop.
    std::vector<std::string> names;
    for (char **e = gen_environ(); e && *e; e++) {
        const char *eq = strchr(*e, '=');
        names.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : strlen(*e));
    }
    for (const std::string &name : names)
        gen_setenv(name.c_str(), nullptr);
    for (int i = 0; i < m; i++) {
        char *line = Cxx_ReadLogLine();
        // The log ended inside the block; replay_header asks for the next line itself and stops
        // there.
        if (line == nullptr)
            return;
        const char *end = nullptr;
        // A line holds two quoted words, name and value: "LANG" "C" gives LANG=C. The value is
        // parsed from where the name ended.
        char *name = ut_unquote(line, &end);
        char *value = name ? ut_unquote(ut_skip_blanks(end), &end) : nullptr;
        if (name == nullptr || value == nullptr) {
            gen_fprintf(stderr, "WARNING: malformed envp line: %s\n", line);
        } else {
            gen_setenv(name, value);
            env->push_back(gen_strdupf("%s=%s", name, value));
        }
        gen_free_hook(name);
        gen_free_hook(value);
        gen_free_hook(line);
    }
}

// Reads the header, runs daemon_init with the logged arguments and
// environment; false when the replay cannot start (result in *result).
bool replay_header(std::vector<char *> *args, std::vector<char *> *env, int *result) {
    *result = -1;
    char *line = replay_header_line();
    if (line == nullptr)
        return false;
    if (gen_strprefix(line, "Executable: ")) {
        char *logged = Cxx_UnescapeDup(line + 12);
        // Compared with the running program; a difference just warns, as the replay may still
        // work.
        if (!gen_samefile_quick(logged, main_state.argv[0]))
            gen_fprintf(stderr, "WARNING: This is not the same executable.\n");
        gen_free_hook(logged);
    } else {
        Cxx_ReplayError("Expected Executable: ..., got %s\n", line);
    }
    gen_free_hook(line);
    if ((line = replay_header_line()) == nullptr)
        return false;
    // This line is optional. When it is absent, the line already read is tested as the Arguments
    // line.
    if (gen_strprefix(line, "VCInfo: ")) {
        char *mine = Cxx_VCInfoText();
        if (mine && !gen_strcaseeq(mine, line + 8))
            gen_fprintf(stderr, "WARNING: VCInfo does not match the log.\n");
        gen_free_hook(mine);
        gen_free_hook(line);
        if ((line = replay_header_line()) == nullptr)
            return false;
    }
    if (!gen_strprefix(line, "Arguments: ")) {
        gen_fprintf(stderr, "ERROR: Expected Arguments: ..., got %s\n", line);
        gen_free_hook(line);
        return false;
    }
    int n = 0;
    if (sscanf(line + 11, "%d", &n) != 1 || n < 0)
        n = 0;
    gen_free_hook(line);
    // The log counts the arguments without the program name, so the running one is put in front: n
    // = 2 gives three texts and argc 3.
    args->push_back(gen_strdup(main_state.argv[0]));
    for (int i = 0; i < n; i++) {
        if ((line = replay_header_line()) == nullptr)
            return false;
        // Without a mapping from --zoq, each argument is offered as a trace path until one yields
        // a mapping.
        if (!Cxx_HasReplayMapping()) {
            char *plain = Cxx_UnescapeDup(line);
            Cxx_AutoMapTracePath(plain);
            gen_free_hook(plain);
        }
        // The mapping is applied to the text as logged, still escaped; unescaping comes after it.
        char *mapped = Cxx_MapReplayPath(line);
        args->push_back(Cxx_UnescapeDup(mapped));
        gen_free_hook(mapped);
        gen_free_hook(line);
    }
    if ((line = replay_header_line()) == nullptr)
        return false;
    if (gen_strprefix(line, "Environment: ")) {
        int m = 0;
        if (sscanf(line + 13, "%d", &m) != 1 || m < 0)
            m = 0;
        replay_environment(m, env);
        gen_free_hook(line);
        if ((line = replay_header_line()) == nullptr)
            return false;
    } else {
        // A log without an environment block replays under the current environment, copied so that
        // env owns its texts in both cases.
        for (char **e = gen_environ(); e && *e; e++)
            env->push_back(gen_strdup(*e));
    }
    while (!gen_strprefix(line, "---------------------")) {
        gen_fprintf(stderr, "WARNING: Expected end of header, got %s\n", line);
        gen_free_hook(line);
        if ((line = replay_header_line()) == nullptr)
            return false;
    }
    gen_free_hook(line);
    // Both vectors end in NULL, as argv and envp must.
    args->push_back(nullptr);
    env->push_back(nullptr);
    main_state.argc = n + 1;
    // Taken after the last push_back, since a later one could move the storage and leave these
    // pointers dangling.
    main_state.argv = args->data();
    main_state.envp = env->data();
    *result = 0;
    return true;
}

} // namespace

int daemon_replay_main(const char *path) {
    if (!Cxx_OpenReplayInput(path)) {
        gen_fprintf(stderr, "Unable to open %s for reading\n", path);
        return -1;
    }
    Cxx_SetReplayForce(main_state.force);
    if (main_state.zoq_logged != nullptr)
        Cxx_SetReplayMapping(main_state.zoq_logged, main_state.zoq_local);
    // The vectors stay alive for the whole run, the saved arguments point
    // into them; their texts go when the process ends.
    struct LoggedVectors {
        std::vector<char *> args, env;
        ~LoggedVectors() {
            for (char *text : args)
                gen_free_hook(text);
            for (char *text : env)
                gen_free_hook(text);
        }
    };
    static LoggedVectors logged;
    std::vector<char *> &args = logged.args;
    std::vector<char *> &env = logged.env;
    int result = 0;
    if (!replay_header(&args, &env, &result))
        return result;
    // Runs with the logged arguments, which replay_header has put into main_state.
    daemon_init(main_state.argc, main_state.argv, main_state.envp);
    Cxx_ReplayEvents(daemon_dispatch);
    // Called directly rather than through Cxx_Exit, as daemon_main claims the end and drains the
    // streams for a replay itself.
    daemon_shutdown();
    return 0;
}

int daemon_main(int argc, char **argv, char **envp) {
    main_state.argc = argc;
    main_state.argv = argv;
    main_state.envp = envp;

    Cxx_CreateTables();
    Cxx_InitStdio();

    if (gen_getenv_nonempty("CYGWIN") != nullptr)
        gen_setenv("TZ", nullptr);

    for (int i = 1; i < argc; i++) {
        // The path is optional: "--replay --force" uses the default log and still sets force,
        // because a word starting with "--" is not taken as a path.
        if (gen_streq(argv[i], "--replay")) {
            main_state.replay_path =
                i + 1 < argc && !gen_strprefix(argv[i + 1], "--") ? argv[i + 1] : kDefaultReplayLog;
        } else if (gen_streq(argv[i], "--zoq")) {
            // Both values must be there; an incomplete option is ignored.
            if (i + 2 < argc) {
                main_state.zoq_logged = argv[i + 1];
                main_state.zoq_local = argv[i + 2];
            }
        } else if (gen_streq(argv[i], "--force")) {
            main_state.force = true;
        }
    }

    if (main_state.replay_path != nullptr) {
        // Set before the log is opened, so that everything the replay calls already sees the mode.
        Cxx_SetReplaying(true);
        int result = daemon_replay_main(main_state.replay_path);
        gen_end_claim();
        Cxx_DrainStdio();
        return result;
    }

    // A failed start skips the loop but still goes through the full shutdown.
    if (!daemon_init(argc, argv, envp))
        return Cxx_Exit();
    daemon_run_loop();
    return Cxx_Exit();
}
