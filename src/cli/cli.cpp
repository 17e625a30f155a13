#include "cli/cli.h"

#include "commands/commands.h"
#include "console/usage.h"
#include "os/os.h"

// The version tag, for tools that look for one in the binary. Kept by the
// compiler and the linker although nothing reads it.
[[gnu::used, gnu::retain]] extern const char verstag[] = "\0$VER: imgsmith 1.2 (25.5.2011)";

namespace {

constexpr int VERSION_MAJOR = 1;
constexpr int VERSION_MINOR = 2;

struct command {
    const char* word;
    int (*handler)(int argc, char** argv);
};

constexpr command COMMANDS[] = {
    {"create", cmd_create},
    {"info", cmd_info},
    {"compact", cmd_compact},
    {"convertfromraw", cmd_convertfromraw},
    {"converttoraw", cmd_converttoraw},
    {"resize", cmd_resize},
};

bool is_one_of(const char* word, const char* a, const char* b) {
    return Stricmp(word, a) == 0 || Stricmp(word, b) == 0;
}

}  // namespace

int imgsmith_main(int argc, char** argv) {
    StdOut = Output();
    StdErr = ErrorOutput();
    if (!StdErr) StdErr = StdOut;

    Printf("imgsmith v%ld.%ld - VDI disk image tool\n", VERSION_MAJOR, VERSION_MINOR);

    if (argc < 2) {
        print_usage();
        return RETURN_OK;
    }
    if (argc == 2) {
        // The platform's help word "?" (any word starting with it), the
        // Linux ones, and a version request, which the banner answers.
        const char* word = argv[1];
        if (is_one_of(word, "--version", "-V")) return RETURN_OK;
        print_usage();
        return word[0] == '?' || is_one_of(word, "--help", "-h") ? RETURN_OK : RETURN_FAIL;
    }
    for (const command& c : COMMANDS) {
        if (Stricmp(argv[1], c.word) == 0) return c.handler(argc, argv);
    }
    print_usage();
    return RETURN_FAIL;
}
