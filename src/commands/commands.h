// One handler per command. Each takes the whole command line, owns every
// file and buffer it opens, and returns 0 (RETURN_OK) or 20 (RETURN_FAIL).
#pragma once

#include <cstdint>

int cmd_create(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_compact(int argc, char** argv);
int cmd_convertfromraw(int argc, char** argv);
int cmd_converttoraw(int argc, char** argv);
int cmd_resize(int argc, char** argv);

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

// A size is a whole number of GiB: a decimal number, optionally followed by
// "G", "GB" or "GiB" in any letter case. Anything else after the number
// ("10T", "1.5", "0x10") is refused rather than read as something else.
bool parse_size(const char* text, int32_t* gib);
