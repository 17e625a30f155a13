// One handler per command. Each takes the whole command line, owns every
// file and buffer it opens, and returns 0 (RETURN_OK) or 20 (RETURN_FAIL).
#pragma once

#include <cstdint>

int cmd_create(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_compact(int argc, char** argv);
int cmd_convertfromraw(int argc, char** argv);
int cmd_converttoraw(int argc, char** argv);
// True when the command line (as given, before its options are taken)
// sends converttoraw's raw disk to standard output: the output word is "-"
// or names standard output. Every message then goes to standard error.
bool converttoraw_streams(int argc, char** argv);
int cmd_trim(int argc, char** argv);
int cmd_resize(int argc, char** argv);
int cmd_clone(int argc, char** argv);
int cmd_setuuid(int argc, char** argv);
// check returns 0, 5 (RETURN_WARN: only harmless findings), 10
// (RETURN_ERROR: errors found) or 20 (could not check).
int cmd_check(int argc, char** argv);

constexpr int RETURN_WARN = 5;
constexpr int RETURN_ERROR = 10;
