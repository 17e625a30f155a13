#include "image/uuid.h"

#include "image/format.h"

namespace {

// Where each byte of the stored UUID stands in the text's order of digits:
// the first three fields are reversed (little-endian), the rest as stored.
constexpr uint8_t TEXT_ORDER[UUID_BYTES] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Characters of the text before which a dash stands.
bool dash_before(uint32_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void format_uuid(const uint8_t* uuid, char* text) {
    static const char digits[] = "0123456789abcdef";
    char* out = text;
    for (uint32_t k = 0; k < UUID_BYTES; ++k) {
        if (dash_before(k)) *out++ = '-';
        uint8_t b = uuid[TEXT_ORDER[k]];
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
    *out = '\0';
}

bool parse_uuid(const char* text, uint8_t* uuid) {
    const char* p = text;
    bool braced = *p == '{';
    if (braced) ++p;
    uint8_t bytes[UUID_BYTES];
    for (uint32_t k = 0; k < UUID_BYTES; ++k) {
        if (dash_before(k) && *p++ != '-') return false;
        int high = hex_value(p[0]);
        int low = high < 0 ? -1 : hex_value(p[1]);
        if (low < 0) return false;
        bytes[TEXT_ORDER[k]] = static_cast<uint8_t>(high << 4 | low);
        p += 2;
    }
    if (braced && *p++ != '}') return false;
    if (*p != '\0') return false;
    for (uint32_t k = 0; k < UUID_BYTES; ++k) uuid[k] = bytes[k];
    return true;
}

bool uuid_is_zero(const uint8_t* uuid) {
    for (uint32_t k = 0; k < UUID_BYTES; ++k)
        if (uuid[k] != 0) return false;
    return true;
}

bool uuids_equal(const uint8_t* a, const uint8_t* b) {
    for (uint32_t k = 0; k < UUID_BYTES; ++k)
        if (a[k] != b[k]) return false;
    return true;
}
