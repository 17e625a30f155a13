// The progress line.
#include "console/progress.h"
#include "helpers.h"
#include "os/os.h"

namespace {

// One scripted call and the exact text it must add to the captured output; an empty `printed`
// means the call prints nothing.
struct step {
    char op;  // 'd': display_progress(label, current, total); 's': stop_progress()
    uint32_t current, total;
    const char* printed;
};

std::string run_steps(const std::vector<step>& steps, std::vector<std::string>* each) {
    os_capture c;
    hook_capture(&c);
    for (const step& s : steps) {
        // The output length before the call, so `substr(before)` keeps only this step's text: if
        // 14 bytes are captured already, the step's text starts at byte 14.
        size_t before = c.out.size();
        if (s.op == 'd')
            display_progress("converting", s.current, s.total);
        else
            stop_progress();
        // Flushing here means text still buffered is counted with the step that made it, not with
        // a later one.
        Flush(StdOut);
        each->push_back(c.out.substr(before));
    }
    // This closes any line a case leaves open, so the check on `last_percent` after each case sees
    // the reset state.
    stop_progress();
    hook_capture(nullptr);
    return c.out;
}

TEST(Progress, Table) {
    struct {
        const char* what;
        std::vector<step> steps;
    } cases[] = {
        {"quarters", {{'d', 0, 4, "\rconverting 0%"}, {'d', 1, 4, "\rconverting 25%"},
                      {'d', 1, 4, ""}, {'d', 4, 4, "\rconverting 100%"}, {'s', 0, 0, "\n"}}},
        {"stop without a line", {{'s', 0, 0, ""}, {'s', 0, 0, ""}}},
        {"stop twice", {{'d', 0, 4, "\rconverting 0%"}, {'s', 0, 0, "\n"}, {'s', 0, 0, ""}}},
        {"shown again after a stop",
         {{'d', 1, 2, "\rconverting 50%"}, {'s', 0, 0, "\n"}, {'d', 1, 2, "\rconverting 50%"},
          {'s', 0, 0, "\n"}}},
        {"whole percentages only",
         {{'d', 0, 1000, "\rconverting 0%"}, {'d', 9, 1000, ""}, {'d', 10, 1000, "\rconverting 1%"}}},
        {"total 0 prints nothing", {{'d', 0, 0, ""}, {'d', 5, 0, ""}, {'s', 0, 0, ""}}},
        {"total 0 keeps an open line",
         {{'d', 1, 4, "\rconverting 25%"}, {'d', 0, 0, ""}, {'s', 0, 0, "\n"}}},
        // current * 100 is beyond 32 bits here.
        {"no wrap", {{'d', 42949673, 100000000, "\rconverting 42%"}, {'d', UINT32_MAX, UINT32_MAX, "\rconverting 100%"}}},
        {"beyond the total", {{'d', 6, 4, "\rconverting 150%"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> each;
        run_steps(c.steps, &each);
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(each[i], c.steps[i].printed) << c.what << ", step " << i;
        // Every case ends stopped, and `last_percent` must then read 0xFFFFFFFF again, so the next
        // case's first display prints.
        EXPECT_EQ(last_percent, 0xFFFFFFFFu);
    }
}

// On a 60,000 GiB disk (61,440,000 blocks of 1 MiB) the line climbs from
// 0 to 100 once, each percentage shown once.
TEST(Progress, ClimbsOnceOnAnyDisk) {
    // 61,440,000 blocks fit in 32 bits, but i * 100 reaches about 6.1e9, which does not.
    const uint32_t blocks = 60000u * 1024u;
    os_capture c;
    hook_capture(&c);
    for (uint32_t i = 0; i < blocks; ++i) display_progress("converting", i, blocks);
    // The loop stops at blocks - 1, which is 99%, so this call supplies the 100%.
    display_progress("converting", blocks, blocks);
    stop_progress();
    hook_capture(nullptr);
    std::string expected;
    for (int p = 0; p <= 100; ++p) expected += "\rconverting " + std::to_string(p) + "%";
    EXPECT_EQ(c.out, expected + "\n");
}

TEST(Progress, BreakClosesTheLine) {
    hook_reset();
    os_capture c;
    hook_capture(&c);
    display_progress("checking", 1, 2);
    EXPECT_FALSE(break_requested());
    // After this, `break_requested` sees a break; it must end the open line with "\n" before the
    // interrupted message and reset `last_percent`.
    hook_break_at_poll(1);
    EXPECT_TRUE(break_requested());
    hook_capture(nullptr);
    EXPECT_EQ(c.all, "\rchecking 50%\nimgsmith: interrupted\n");
    EXPECT_EQ(last_percent, 0xFFFFFFFFu);
}

}  // namespace
