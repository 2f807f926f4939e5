// Installation and configuration directories: the program's own directory
// (the IDE installation), the compiler installation it is linked to through a
// ".redirect_tools" file, the configuration and site-default directories
// inside each, the target directory, the per-user configuration directories,
// and the search of all of them for configuration files.
//
// Every answer is cached for the life of the process; the const char *
// results belong to the module. A program directory laid out as a source
// tree uses the paths below "../src" instead of the installed names.
#pragma once

// 1 the IDE installation, 2 and 3 the compiler installation, 4 the program
// directory; other values are unsupported (one warning, NULL).
typedef int gen_install_type;

const char *gen_getplatform();
bool gen_is_wow64(); // no 32-bit emulation here: false
// The ".redirect_tools" target of dir (KYT_REDIRECT_TOOLS_PATH in its place
// unless ignore_env), absolute against dir; new, or NULL without the file.
char *gen_getredirectdir(const char *dir, bool ignore_env);
const char *gen_getinstalldir(gen_install_type type);
const char *gen_getidedir();
char *gen_find_tool(const char *name, const char *dir, bool prefer_64); // new
char *gen_compiler_path(const char *name);                              // new
bool gen_is_ide_install();
bool gen_rtos_is_solvane();
bool gen_set_solvane_compiler_dir(const char *dir);

// KYT_VAL_CFG_DIR, else the application-data directory joined with "KYT".
// With create the directory is made once (mode 0755); when that fails and
// error is given, *error receives a new message.
void gen_set_usercfgdir(const char *dir);
const char *gen_getusercfgdir(bool create, char **error);
// The user configuration directory joined with "v<major version>".
const char *gen_getuserversioncfgdir(bool create, char **error);
const char *gen_getprogconfigdir();
const char *gen_getinstallconfigdir(gen_install_type type);
const char *gen_getsitedefaultconfigdir(gen_install_type type);
const char *gen_getsitedefaultsdir(gen_install_type type); // the same
const char *gen_gettargetdir();
const char *gen_getrtoscompatdir();

// Searches for a configuration file: the user directories (unless no_user),
// extra_dirs, the program's configuration directory (unless no_user), its
// site-default directory and fallback_dirs (both lists NULL-terminated or
// NULL). The first candidate accessible with mode that is no directory, as a
// new string; NULL when none. *error (when given) is set to NULL first and
// may receive a new message about the user version directory.
char *gen_find_config_file(const char *name, int mode, bool no_user, char **extra_dirs, char **fallback_dirs,
                           char **error);
// types is 0-terminated. Mode 1 asks for a program file.
char *gen_find_in_installs(const int *types, const char *name, int mode);
char *gen_find_in_config_dirs(const int *types, bool no_user, const char *name, int mode);
char *gen_find_in_config_dirs_with(const int *types, const char *extra_dir, bool no_user, const char *name,
                                   int mode);
// dir/override/name.cfg (with use_override, when it exists), dir/kyt.cfg
// (when it exists or without prefer_name), else dir/name.cfg. New.
char *gen_find_cfg(const char *dir, const char *name, bool prefer_name, bool use_override);
void gen_forget_config_dirs();

// Reports a broken installation link and hands over to the linkage tool;
// returns 1 when the running program is that tool or the installer.
int gen_linkage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void gen_check_linkage(gen_install_type type);
