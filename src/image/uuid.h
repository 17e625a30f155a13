// UUIDs as VirtualBox stores them in a header: 16 bytes, the first three
// fields (4, 2 and 2 bytes) little-endian, the last two as they read. Shown
// in the usual 8-4-4-4-12 form, as VirtualBox shows them.
#pragma once

#include <cstdint>

// 36 characters and the zero byte.
constexpr uint32_t UUID_TEXT_BYTES = 37;

// The UUID as text, lower case, into text (UUID_TEXT_BYTES).
void format_uuid(const uint8_t* uuid, char* text);
// Reads the 8-4-4-4-12 form, any letter case, optionally in braces. False
// for anything else.
bool parse_uuid(const char* text, uint8_t* uuid);
bool uuid_is_zero(const uint8_t* uuid);
bool uuids_equal(const uint8_t* a, const uint8_t* b);
