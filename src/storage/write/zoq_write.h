// The trace-file writer (zoq_write): one process-wide writer that turns
// ZOQ_Entry records into a ZOQ trace file. Start-up with the message limiter,
// the writer options, creating a file, reopening a finished file to append a
// revision, publishing consistent revisions (also periodically while a file
// grows), closing with the final publish and the ".ready" marker, and the
// translation of a source file's references into item-table indexes.
//
// Calling order: ZOQWrite_Init; options; ZOQWrite_CreateFile or
// ZOQWrite_ReopenFile; any number of ZOQWrite_AddEntries (and, after a
// create, ZOQWrite_PeriodicPublish between them); ZOQWrite_CloseFile, or
// ZOQWrite_AbandonFile to publish nothing; ZOQWrite_Release where the
// process goes on without the writer.
// All state lives in zoqFile (zoq_write_state.h).
#pragma once

#include <cstdint>

#include "foundation/genout.h"
#include "storage/write/zoq_entry.h"
#include "storage/write/zoq_write_entries.h"

// Start-up: installs the limiter as the message hook, with handler (when not
// NULL) as the sink of the messages it passes, and sets the converter
// switches to their defaults for the writer; the hook and the switches it
// found are kept for ZOQWrite_Release. Later calls do nothing until then.
// Always true.
bool ZOQWrite_Init(const char *directory, gen_message_fn handler);
// Ends what ZOQWrite_Init set up, for a process whose use of the writer is
// over (the file closed or abandoned): the message hook and the converter
// switches are again those ZOQWrite_Init found, the limiter's count starts
// again from 0, and the next ZOQWrite_Init sets up anew. Nothing before a
// ZOQWrite_Init.
void ZOQWrite_Release();
// The message hook: 25 counted messages pass (the 25th followed by the
// suppression warning), then only codes 0 to 2, each of which restarts the count.
void ZOQWrite_LimitMessages(gen_message_code code, const char *format, va_list args);
uint32_t ZOQWrite_InterfaceVersion(); // 9
// The 62 converter switch values; *count (when given) gets 62.
uint8_t *ZOQWrite_GetSwitches(uint32_t *count);
// Applies one writer option or converter switch; the number of arguments
// used, 0 when arg is not one (or its value is refused).
uint32_t ZOQWrite_ParseOption(const char *arg, const char *next);

int ZOQWrite_CreateFile(const char *path); // 1 on success, 0 on failure
// 1 on success, 0 on failure; a file whose newest revision the reader would
// refuse is refused too, with the reader's messages, and left as it was.
// So is one that a load reads otherwise than its writer wrote it, or that
// the append would make read otherwise (a page named past the revision's
// metadata block, a string block off its chunk or in a chunk that overlaps
// another, a task naming no address space, a finished revision valid from
// after its first TSC): the warning "Cannot reopen PATH: REASON", with the
// reader's text where it has one.
int ZOQWrite_ReopenFile(const char *path);
void ZOQWrite_PeriodicPublish();
// Finishes, publishes and closes the open file: 1. A reopened file whose
// revision readers would refuse (ZOQWrite_CheckPublishable), or one of whose
// trees the append took past the format's five levels (the warning "Cannot
// reopen PATH: REASON"), is abandoned instead: 0, as when no file is open.
int ZOQWrite_CloseFile();
// Whether readers load the revision that closing the open file would publish
// now, and no tree of it needed more than five levels; when not, false with a
// warning naming the file.
bool ZOQWrite_CheckPublishable();
// Closes the open file without publishing. A reopened file is left as it was
// before the reopen: every byte written since is taken back and its marker
// file, when the reopen removed one, is made again.
void ZOQWrite_AbandonFile();
// For the handler of a fatal message: a reopened file whose close has not
// published yet is put back as ZOQWrite_AbandonFile puts it back (its bytes,
// its marker, its length), without freeing the writer's state. Otherwise
// nothing.
void ZOQWrite_PutBackFile();
// Publishes the open file now (create, close, PUB and the periodic publish
// use it): true. A created file publishes only a revision readers load: one
// they would refuse is left out while the file is written (false, with a
// warning the first time), and at the close ends the process with a fatal
// message, without the marker.
bool ZOQWrite_Publish();
// Creates or touches the marker file (path + ".ready") when the setting is
// on; one that cannot be made gets a warning naming it with the system's
// reason (without it, readers that wait for the marker never take the file).
void ZOQWrite_CreateReadyMarker();
// Fills the target fields of a TGT entry from the current metadata; the
// first 16 bytes are left as they were.
ZOQ_Entry *ZOQWrite_GetFileInfo(ZOQ_Entry *out);
// The index within its kind's table of the item a reference of the source
// file names, or all ones when there is none.
uint64_t ZOQWrite_TranslateRef(uint64_t time, uint32_t kind, uint64_t id, uint64_t group, uint32_t index,
                               uint8_t groupType);

// Frees everything the state holds and empties it.
void ZOQWrite_FreeState();
// Puts the settings back to their defaults (for tests and tools that make
// several files in one process).
void ZOQWrite_ResetSettings();

// The platform layer (zoq_write_posix.cpp).
int ZOQWrite_OsCreate(const char *path);      // read-write, created, truncated, mode 0660; -1 with errno
int ZOQWrite_OsOpen(const char *path);        // read-write; -1 with errno
bool ZOQWrite_OsAccessRW(const char *path);
bool ZOQWrite_OsIsRegular(const char *path);  // links followed; the path is not opened
void ZOQWrite_OsClose(int fd);
bool ZOQWrite_OsRemove(const char *path);     // whether it removed one; missing files are no error
// Created, or its times set to now; 0, or the errno of the failed open. errno is left as it was.
int ZOQWrite_OsTouch(const char *path);
