// Text: number parsing and formatting, comparison and bounded copying.
#include <cstring>

#include "os/internal.h"

// A sign with no digit after it returns -1. Example: for "  -99999999999" the digits stop
// accumulating after ten, since magnitude has passed 2^31, so it cannot overflow; the rest are
// still consumed, the value saturates to INT32_MIN and 14 is returned.
int32_t StrToLong(const char* text, int32_t* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return -1;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        if (magnitude <= INT64_C(0x80000000)) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return static_cast<int32_t>(p - text);
}

// Only ASCII A to Z are folded, and bytes compare unsigned. The result is -1, 0 or 1; a prefix
// sorts first because its terminating zero is smaller.
int32_t Stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

// Returns the full source length, so a result of size or more means the copy was cut; a size of
// zero writes nothing.
uint32_t Strlcpy(char* destination, const char* source, uint32_t size) {
    uint32_t length = static_cast<uint32_t>(std::strlen(source));
    if (size > 0) {
        uint32_t n = length < size - 1 ? length : size - 1;
        std::memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}

// Digits are produced lowest first and then copied reversed; the do loop makes zero give "0". The
// largest 64-bit value has 20 digits.
const char* FormatDecimal(uint64_t value, char* text) {
    char digits[DECIMAL_BYTES];
    uint32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char* at = text;
    while (n > 0) *at++ = digits[--n];
    *at = '\0';
    return text;
}
