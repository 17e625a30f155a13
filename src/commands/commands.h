// One handler per command. Each takes the whole command line, owns every
// file and buffer it opens, and returns 0 (RETURN_OK) or 20 (RETURN_FAIL).
#pragma once

int cmd_create(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_compact(int argc, char** argv);
int cmd_convertfromraw(int argc, char** argv);
int cmd_converttoraw(int argc, char** argv);
int cmd_setuuid(int argc, char** argv);
// check returns 0, 5 (RETURN_WARN: only harmless findings), 10
// (RETURN_ERROR: errors found) or 20 (could not check).
int cmd_check(int argc, char** argv);

constexpr int RETURN_WARN = 5;
constexpr int RETURN_ERROR = 10;

// Refuses a conversion whose output is its input (any path to the same
// file): opening the output would empty it. True when refused, reported
// with the output's name.
bool same_file_refused(const char* input, const char* output);

// Refuses to make an image in the place of anything but an image or an
// empty file (a device, a directory, a document typed by mistake): true
// when refused, reported with the name. Only the first 512 bytes are read.
bool image_place_refused(const char* name);

// Parses a type word: "fixed" or "dynamic", any letter case. Sets *fixed
// and returns true, or returns false for any other word.
bool parse_image_type(const char* word, bool* fixed);
