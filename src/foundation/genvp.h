// Viewpathing: a stack of directory trees seen as one. Reads find a file in
// the first tree (node) that has it, writes go to the top node, copying the
// lower file up first when needed.
//
// gen_access, gen_open, gen_fopen, gen_freopen, gen_creat, gen_stat,
// gen_unlink and gen_chdir are the viewpath-aware forms of the runtime calls;
// with viewpathing off they are the plain calls (a NULL path gives -1 or
// NULL). The module also keeps the path map: a list of directories against
// which paths are made relative. Returned char * are new strings (freed by
// the caller through gen_free_hook) unless said otherwise.
#pragma once

#include <cstdio>

struct gen_stat_t;

// 0 off, 1 SLOW (a write-only open copies the lower file up first), 2 FAST.
// Other values are illegal.
typedef int gen_viewpath_mode;

// Switches viewpathing; reads KYT_VP_XSW and KYT_VP_DEBUG first.
void gen_viewpathing(gen_viewpath_mode mode);
// Reads the node list from NVPATH (else NVSRPATH); returns the node count.
int V_get_vpath();
// Frees the nodes (viewpathing becomes inactive) and the path map.
void gen_vp_cleanup();

// purpose 0 read (first node that has the file), 1 write (the file is copied
// up into the top node first), 2 create (no search). A copy of path while
// viewpathing is inactive.
char *gen_vp_resolve(const char *path, int purpose);
char *gen_vp_locate(const char *path);
// The path relative to the top node (or to the alternate root); "." for the
// node itself; NULL when under neither.
char *gen_vp_relpath(const char *path);
char *gen_vp_top_path(const char *path);
char *gen_vp_next_lower(const char *path);
int gen_vp_copy_up(const char *path);

// X_OK is tested as R_OK.
int gen_access(const char *path, int mode);
int gen_access_read(const char *path, int mode); // without the write bit
int gen_open(const char *path, int flags, int mode);
// Streams opened here are not inherited by child processes.
FILE *gen_fopen(const char *path, const char *mode);
// gen_fopen whose open never waits for the other end of a FIFO: a FIFO
// opened for writing without a reader fails at once with ENXIO.
FILE *gen_fopen_nowait(const char *path, const char *mode);
FILE *gen_freopen(const char *path, const char *mode, FILE *stream);
// Keeps only the mode bits 0600.
int gen_creat(const char *path, int mode);
int gen_stat(const char *path, gen_stat_t *st);
// gen_stat without the 32-bit size limit.
int gen_stat64(const char *path, gen_stat_t *st);
int gen_unlink(const char *path);
// Also forgets the cached current directory.
int gen_chdir(const char *path);
// Closes nothing (and returns 0) while the process is exiting.
int gen_fclose(FILE *stream);
// Sets or clears the inheritance of the stream's descriptor by child programs.
void gen_set_inherit(FILE *stream, bool inherit);
int gen_vp_mkdir_like(const char *path);
bool gen_vp_active();
const char *gen_vp_env(); // NVPATH
// Not available: reports an error, sets *nodes to NULL and returns 0.
int gen_getviewpathnodes(char ***nodes);

// Canonicalise a '/' path in place: "" becomes ".", repeated '/', "."
// components, "name/.." pairs and a trailing '/' are removed. V2_compath
// takes absolute paths only (anything else is fatal) and drops ".." at the
// root. Both give up (path unchanged, error reported) above 128 components.
// The result is never longer than the path, except that "" needs 2 bytes.
void V_compath(char *path);
void V2_compath(char *path);

// The path map. gen_pathmap_set takes a ';' or ',' separated list and
// returns the entry count; gen_pathmap_set_raw keeps the entries as written.
int gen_pathmap_set(const char *list, bool normalize);
int gen_pathmap_set_raw(const char *list);
// The remainder of path after the first matching entry ("." for the entry
// itself) with *index the entry; NULL and -1 when none matches.
char *gen_pathmap_lookup(const char *path, int *index);
// The module's arrays (canonical form, as written or NULL) and the count.
int gen_pathmap_get(char ***canonical, char ***written);
void gen_pathmap_use_viewpath();
