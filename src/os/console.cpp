// The two console streams, their buffering, fault lines and formatted
// output.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os/internal.h"

namespace {

os_file stdout_file{1, true, false, false, false, false, 0, -1, -1, -1};
os_file stderr_file{2, true, false, false, false, false, 0, -1, -1, -1};

int32_t output_error = 0;

// Writes all of the text to a console stream. A failure does not stop the
// command (a closed or full console must not leave a user's files half
// changed); the first one on standard output is kept for OutputError.
void emit(os_file* stream, const char* text, size_t length) {
    if (length == 0) return;
    while (length > 0) {
        ssize_t n = syscalls.write(stream->fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stream == &stdout_file && output_error == 0)
                output_error = ERRNO_BASE + (n < 0 ? errno : ENOSPC);
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Standard output is buffered until Flush, until the buffer fills, or until
// anything is written to standard error, so both keep program order when
// they go to one place.
std::string out_buffer;
constexpr size_t OUT_BUFFER_LIMIT = 4096;

void flush_out() {
    emit(&stdout_file, out_buffer.data(), out_buffer.size());
    out_buffer.clear();
}

void put_text(os_file* stream, const char* text, size_t length) {
    if (stream == &stdout_file) {
        out_buffer.append(text, length);
        if (out_buffer.size() >= OUT_BUFFER_LIMIT) flush_out();
        return;
    }
    flush_out();
    emit(stream, text, length);
}

void append_number(std::string& out, uint32_t value, bool is_signed, int base, unsigned width,
                   bool zero_pad) {
    char digits[16];
    size_t n = 0;
    bool negative = is_signed && static_cast<int32_t>(value) < 0;
    // Negate in 32-bit unsigned arithmetic so INT32_MIN works.
    uint32_t magnitude = negative ? 0u - value : value;
    do {
        uint32_t d = magnitude % static_cast<uint32_t>(base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        magnitude /= static_cast<uint32_t>(base);
    } while (magnitude != 0);
    size_t used = n + (negative ? 1 : 0);
    size_t pad = width > used ? width - used : 0;
    if (negative && zero_pad) out += '-';
    out.append(pad, zero_pad ? '0' : ' ');
    if (negative && !zero_pad) out += '-';
    while (n > 0) out += digits[--n];
}

}  // namespace

os_file* StdOut = &stdout_file;
os_file* StdErr = &stderr_file;

os_file* Output() { return &stdout_file; }
os_file* ErrorOutput() { return &stderr_file; }

int32_t OutputError() { return output_error; }

namespace {

const char* fault_text(int32_t code, std::string* scratch) {
    if (code == ERROR_NO_FREE_STORE) return "not enough memory";
    if (code == ERROR_BREAK) return "interrupted";
    if (code == ERROR_OBJECT_IN_USE) return "in use by another program";
    if (code >= ERRNO_BASE) return std::strerror(code - ERRNO_BASE);
    *scratch = "error " + std::to_string(code);
    return scratch->c_str();
}

}  // namespace

void PrintFault(int32_t code, const char* header) {
    std::string scratch;
    std::string line = header ? header : "";
    line += ": ";
    line += fault_text(code, &scratch);
    line += '\n';
    put_text(StdErr ? StdErr : &stderr_file, line.data(), line.size());
}

void VFPrintf(os_file* stream, const char* format, const fmt_arg* args, size_t count) {
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        bool zero_pad = false;
        unsigned width = 0;
        if (*p == '0') {
            zero_pad = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p == 'l') ++p;
        char conversion = *p;
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if ((conversion != 's' && conversion != 'd' && conversion != 'u' && conversion != 'x') ||
            next >= count) {
            // Not a conversion this layer knows, or no argument left: show it as it stands.
            out.append(start, static_cast<size_t>(p - start) + (conversion ? 1 : 0));
            if (!conversion) break;
            continue;
        }
        const fmt_arg& arg = args[next++];
        if (conversion == 's') {
            const char* text = arg.text ? arg.text : "";
            size_t length = std::strlen(text);
            if (width > length) out.append(width - length, ' ');
            out += text;
        } else {
            append_number(out, arg.value, conversion == 'd', conversion == 'x' ? 16 : 10, width,
                          zero_pad);
        }
    }
    put_text(stream, out.data(), out.size());
}

void Flush(os_file* stream) {
    if (stream == &stdout_file) flush_out();
}
