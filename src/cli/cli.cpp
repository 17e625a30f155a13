#include "cli/cli.h"

#include "commands/commands.h"
#include "console/usage.h"
#include "os/os.h"

// The version tag, for tools that look for one in the binary. Kept by the
// compiler and the linker although nothing reads it.
[[gnu::used, gnu::retain]] extern const char verstag[] =
    "\0$VER: imgsmith " IMGSMITH_VERSION " (" IMGSMITH_VERSION_DATE ")";

namespace {

// From the build (the project's version).
constexpr int VERSION_MAJOR = IMGSMITH_VERSION_MAJOR;
constexpr int VERSION_MINOR = IMGSMITH_VERSION_MINOR;

// A command word, its handler, and the option words it accepts besides
// --help and --version (none yet; e.g. "--repair"). The handler sees
// accepted options as ordinary words, where they stand. A command that can
// write its data to standard output says from its words whether it will:
// its messages, the banner included, then go to standard error.
struct command {
    const char* word;
    int (*handler)(int argc, char** argv);
    const char* const* options;  // ends with a null pointer
    bool (*streams)(int argc, char** argv) = nullptr;
};

constexpr const char* NO_OPTIONS[] = {nullptr};
constexpr const char* TRIM_OPTIONS[] = {"--dry-run", nullptr};
constexpr const char* CHECK_OPTIONS[] = {"--repair", nullptr};

constexpr command COMMANDS[] = {
    {"create", cmd_create, NO_OPTIONS},
    {"info", cmd_info, NO_OPTIONS},
    {"compact", cmd_compact, NO_OPTIONS},
    {"convertfromraw", cmd_convertfromraw, NO_OPTIONS},
    {"converttoraw", cmd_converttoraw, NO_OPTIONS, converttoraw_streams},
    {"trim", cmd_trim, TRIM_OPTIONS},
    {"resize", cmd_resize, NO_OPTIONS},
    {"clone", cmd_clone, NO_OPTIONS},
    {"setuuid", cmd_setuuid, NO_OPTIONS},
    {"check", cmd_check, CHECK_OPTIONS},
};

// True when the command line's data goes to standard output.
bool streams_data(int argc, char** argv) {
    if (argc < 2) return false;
    for (const command& c : COMMANDS)
        if (Stricmp(argv[1], c.word) == 0) return c.streams && c.streams(argc, argv);
    return false;
}

bool is_option(const char* word) { return word[0] == '-' && word[1] == '-'; }
bool is_end_of_options(const char* word) { return is_option(word) && word[2] == '\0'; }

// What --help or --version, the first of them before the end of the
// options, asks for: 'h', 'v', or 0 when neither is given.
char help_or_version(int argc, char** argv) {
    for (int i = 1; i < argc && !(i > 1 && is_end_of_options(argv[i])); ++i) {
        if (Stricmp(argv[i], "--help") == 0) return 'h';
        if (Stricmp(argv[i], "--version") == 0) return 'v';
    }
    return 0;
}

bool is_accepted(const command& c, const char* word) {
    for (const char* const* option = c.options; *option; ++option)
        if (Stricmp(word, *option) == 0) return true;
    return false;
}

// Checks the options after the command word and takes the end-of-options
// marker out of the words (they move down one; argv[argc] stays null).
// False for an option the command does not know.
bool take_options(const command& c, int* argc, char** argv) {
    for (int i = 2; i < *argc; ++i) {
        if (is_end_of_options(argv[i])) {
            for (int j = i; j < *argc; ++j) argv[j] = argv[j + 1];
            --*argc;
            return true;
        }
        if (is_option(argv[i]) && !is_accepted(c, argv[i])) return false;
    }
    return true;
}

}  // namespace

int imgsmith_main(int argc, char** argv) {
    StdOut = Output();
    StdErr = ErrorOutput();
    if (!StdErr) StdErr = StdOut;
    // Standard output carries data: it gets nothing else.
    if (streams_data(argc, argv)) StdOut = StdErr;

    Printf("imgsmith v%ld.%ld - VDI disk image tool\n", VERSION_MAJOR, VERSION_MINOR);

    // --help and --version anywhere answer as they do alone; the banner is
    // the version.
    switch (help_or_version(argc, argv)) {
        case 'h': print_usage(); return RETURN_OK;
        case 'v': return RETURN_OK;
        default: break;
    }
    if (argc < 2) {
        print_usage();
        return RETURN_OK;
    }
    if (argc == 2) {
        // The platform's help word "?" (any word starting with it) and the
        // short Linux ones.
        const char* word = argv[1];
        if (Stricmp(word, "-V") == 0) return RETURN_OK;
        print_usage();
        return word[0] == '?' || Stricmp(word, "-h") == 0 ? RETURN_OK : RETURN_FAIL;
    }
    for (const command& c : COMMANDS) {
        if (Stricmp(argv[1], c.word) != 0) continue;
        if (!take_options(c, &argc, argv)) break;
        return c.handler(argc, argv);
    }
    print_usage();
    return RETURN_FAIL;
}
