// compact: the result, and that no block's content is ever lost, however
// the command is stopped.
#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include "helpers.h"
#include "image/findings.h"

namespace {

using namespace t;

constexpr uint32_t BS = 4096;  // small blocks keep the many cases fast

struct test_image {
    std::vector<uint32_t> map;
    std::vector<std::string> places;  // data places in the file
    uint32_t allocated;               // as stored in the header
    uint32_t block_size = BS;
};

// Places hold a pattern, or zeros where zero[k] is set.
test_image make_test_image(const std::vector<uint32_t>& map, const std::vector<bool>& zero,
                     uint32_t block_size = BS) {
    test_image s{map, {}, 0, block_size};
    for (size_t k = 0; k < zero.size(); ++k)
        s.places.push_back(zero[k] ? std::string(block_size, '\0')
                                   : pattern_block(block_size, static_cast<uint32_t>(k) + 1));
    for (uint32_t e : map) s.allocated += e != FREE && e != ZERO;
    return s;
}

void write_test_image(const std::string& name, const test_image& s) {
    layout l;
    l.blocks = static_cast<uint32_t>(s.map.size());
    l.block_size = s.block_size;
    l.allocated = s.allocated;
    write_image(name, l, s.map, s.places);
}

// Every disk block's content as the image describes it.
std::vector<std::string> content_of(const std::string& name) { return disk_blocks(read_file(name)); }

// Empty when the compacted image keeps what compact promises for a
// well-formed one, whatever places it picks, else what it breaks: every
// disk block's content kept; the blocks that are all zero released, the
// others stored; consistent and open to VirtualBox; blocks_allocated the
// count stored and the file cut right after them; and the next writer,
// which stores a block at place blocks_allocated, overwrites nothing.
std::string broken_guarantee(const std::vector<std::string>& before, const std::string& after) {
    if (disk_blocks(after) != before) return "a disk block's content changed";
    std::string problem = inconsistency(after);
    if (!problem.empty()) return "inconsistent: " + problem;
    problem = virtualbox_refusal(after);
    if (!problem.empty()) return "VirtualBox refuses it: " + problem;
    const std::vector<uint32_t> map = map_of(after);
    const uint32_t block_size = get32(after, 376);
    uint32_t stored = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        bool zero = before[i] == std::string(block_size, '\0');
        bool kept = map[i] != FREE && map[i] != ZERO;
        if (zero == kept) return "disk block " + std::to_string(i) + (zero ? ": all zero, still stored" : ": not stored");
        stored += kept;
    }
    if (get32(after, 388) != stored) return "blocks_allocated is not the count of blocks stored";
    if (after.size() != get32(after, 344) + static_cast<uint64_t>(stored) * block_size)
        return "the file does not end after the blocks stored";
    uint32_t written;
    const std::string data = pattern_block(block_size, 99);
    std::string next = next_writer(after, data, &written);
    std::vector<std::string> expected = before;
    if (written != FREE) expected[written] = data;
    if (disk_blocks(next) != expected) return "the next writer overwrote a block";
    return "";
}

class Compact : public scratch {
protected:
    std::string img() { return path("a.vdi"); }
};

TEST_F(Compact, EdgeCases) {
    struct {
        const char* what;
        std::vector<uint32_t> map;
        std::vector<bool> zero;  // per data place
        uint32_t seen, to_compact, kept;
    } cases[] = {
        {"one zero block, one move", {0, 1, 2, 3}, {0, 1, 0, 0}, 4, 1, 3},
        {"target held through the map", {2, 0, 1, 3}, {0, 0, 1, 0}, 4, 1, 3},
        {"all zero", {0, 1, FREE, 2}, {1, 1, 1}, 3, 3, 0},
        {"zero blocks at the top, no move", {0, 1, 2, 3}, {0, 0, 1, 1}, 4, 2, 2},
        {"several moves", {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 0, 1, 0, 0, 0}, 8, 3, 5},
        {"places in reverse disk order", {7, 6, 5, 4, 3, 2, 1, 0}, {1, 1, 0, 0, 0, 0, 0, 0}, 8, 2, 6},
        {"free blocks between", {FREE, 2, FREE, 0, 1, FREE}, {0, 1, 0}, 3, 1, 2},
    };
    for (const auto& c : cases) {
        test_image s = make_test_image(c.map, c.zero);
        write_test_image(img(), s);
        std::vector<std::string> before = content_of(img());
        result r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        std::string counts = "Blocks allocated: " + std::to_string(c.seen) + "\nBlocks to compact: " +
                             std::to_string(c.to_compact) + "\nBlocks containing data: " +
                             std::to_string(c.kept) + "\n";
        EXPECT_NE(r.out.find(counts), std::string::npos) << c.what << r.out;
        EXPECT_NE(r.out.find("compacting finished\n"), std::string::npos) << c.what;
        std::string after = read_file(img());
        EXPECT_EQ(broken_guarantee(before, after), "") << c.what;
        EXPECT_EQ(get32(after, 388), c.kept) << c.what;
    }
}

// Zero blocks (VirtualBox's released blocks) are not stored: not counted,
// not read, never moved, and left as they are.
TEST_F(Compact, ZeroBlocksStayAsTheyAre) {
    test_image s = make_test_image({ZERO, 0, ZERO, 2, FREE, 1}, {1, 0, 0});
    write_test_image(img(), s);
    std::vector<std::string> before = content_of(img());
    result r = run_cmd({"compact", img()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Blocks allocated: 3\nBlocks to compact: 1\nBlocks containing data: 2\n"),
              std::string::npos) << r.out;
    std::string after = read_file(img());
    EXPECT_EQ(map_of(after), (std::vector<uint32_t>{ZERO, FREE, ZERO, 0, FREE, 1}));
    EXPECT_EQ(disk_blocks(after), before);
    EXPECT_EQ(inconsistency(after), "");
    // Zero blocks alone make no work.
    write_test_image(img(), make_test_image({ZERO, 0, ZERO}, {0}));
    std::string untouched = read_file(img());
    ASSERT_EQ(run_cmd({"compact", img()}).rc, 0);
    EXPECT_EQ(read_file(img()), untouched);
}

// The checking pass reads blocks through a mapping: a file cut under it by
// another program is a read error, reported as one, never a crash.
TEST_F(Compact, FileCutWhileChecked) {
    write_test_image(img(), make_test_image({0, 1}, {1, 0}));
    hook_cut_before_scan(get32(read_file(img(), 512), 344));  // place 0, all zero, is cut off
    result r = run_cmd({"compact", img()});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, img() + ": Input/output error\n" + img() + ": failed to read block 0\n");
    EXPECT_EQ(hook_open_files(), 0);
}

TEST_F(Compact, ExactOutput) {
    write_test_image(img(), make_test_image({0, 1, 2, 3}, {0, 1, 0, 0}));
    result r = run_cmd({"compact", img()});
    EXPECT_EQ(r.all, std::string(BANNER) +
                         "\rchecking 0%\rchecking 25%\rchecking 50%\rchecking 75%\rchecking 100%\n"
                         "Blocks allocated: 4\nBlocks to compact: 1\nBlocks containing data: 3\n"
                         "\rcompacting 0%\rcompacting 100%\n"
                         "compacting finished\n");
}

TEST_F(Compact, NothingToDoLeavesTheFileAlone) {
    struct {
        const char* what;
        test_image image;
        std::string out;
    } cases[] = {
        {"no zero block", make_test_image({1, FREE, 0}, {0, 0}),
         "\rchecking 0%\rchecking 50%\rchecking 100%\n"
         "Blocks allocated: 2\nBlocks to compact: 0\nBlocks containing data: 2\n"},
        {"nothing allocated, total 0", make_test_image({FREE, FREE}, {}),
         "Blocks allocated: 0\nBlocks to compact: 0\nBlocks containing data: 0\n"},
        {"no block at all", make_test_image({}, {}),
         "Blocks allocated: 0\nBlocks to compact: 0\nBlocks containing data: 0\n"},
    };
    for (auto& c : cases) {
        write_test_image(img(), c.image);
        std::string before = read_file(img());
        hook_reset();
        result r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.out, BANNER + c.out) << c.what;
        EXPECT_EQ(read_file(img()), before) << c.what;
        EXPECT_EQ(hook_calls(CALL_WRITE), 0u) << c.what;
    }
}

// The checking percentages count against the entries that name a place,
// whatever the stored count says: they climb to 100% and no further.
TEST_F(Compact, PercentagesCountStoredEntries) {
    for (uint32_t stored : {4u, 8u, 1u, 0u}) {
        test_image s = make_test_image({0, 1, FREE, 2, 3}, {0, 1, 0, 0});
        s.allocated = stored;
        write_test_image(img(), s);
        result r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 0) << stored;
        EXPECT_NE(r.out.find("\rchecking 0%\rchecking 25%\rchecking 50%\rchecking 75%\rchecking 100%\n"
                             "Blocks allocated: 4\n"),
                  std::string::npos)
            << stored;
        EXPECT_EQ(get32(read_file(img()), 388), 3u) << stored;
    }
}

TEST_F(Compact, Refusals) {
    test_image s = make_test_image({0}, {1});
    struct {
        const char* what;
        void (*change)(std::string&);
        std::string err;
    } cases[] = {
        {"fixed", [](std::string& b) { put32(b, 76, 2); }, ": not a dynamic vdi file\n"},
        {"differencing", [](std::string& b) { put32(b, 76, 4); }, ": not a dynamic vdi file\n"},
        {"dynamic with a parent", [](std::string& b) { b[0x1A8] = 1; },
         ": differencing image: its content depends on its parent image\n"},
        {"version 1.0", [](std::string& b) { put32(b, 68, 0x00010000); }, ": unsupported vdi version\n"},
        {"version 1.2", [](std::string& b) { put32(b, 68, 0x00010002); }, ": unsupported vdi version\n"},
        {"block size 0", [](std::string& b) { put32(b, 376, 0); }, ": unsupported block size 0\n"},
        {"map over the header", [](std::string& b) { put32(b, 340, 0); },
         ": block map overlaps header or data\n"},
        {"map over the data", [](std::string& b) { put32(b, 384, 200); },
         ": block map overlaps header or data\n"},
        {"not an image", [](std::string& b) { b[0] = 'x'; b[10] = 0; }, ": not a vdi file\n"},
    };
    for (const auto& c : cases) {
        write_test_image(img(), s);
        std::string bytes = read_file(img());
        c.change(bytes);
        write_file(img(), bytes);
        result r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.out, BANNER) << c.what;
        EXPECT_EQ(r.err, img() + c.err) << c.what;
        EXPECT_EQ(read_file(img()), bytes) << c.what;
    }
    // A read-only image fails at opening, with nothing changed.
    write_test_image(img(), s);
    hook_read_only_file(img());
    result r = run_cmd({"compact", img()});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, img() + ": Read-only file system\n");
}

TEST_F(Compact, IllFormedMapsKeepEveryBlock) {
    struct {
        const char* what;
        std::vector<uint32_t> map;
        std::vector<bool> zero;
    } cases[] = {
        {"unnamed places below D", {5, 6, 7}, {1, 1, 1, 1, 1, 0, 0, 0}},
        {"one place named twice, kept", {3, 3, 0, 1}, {0, 1, 1, 0}},
        {"one place named twice above D", {5, 5, 0}, {0, 0, 0, 0, 0, 0}},
        {"shared zero place", {1, 1, 0, 2}, {0, 1, 0}},
        {"gaps and a zero", {0, 4, 9, 2}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        test_image s = make_test_image(c.map, c.zero);
        write_test_image(img(), s);
        std::vector<std::string> before = content_of(img());
        result r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 0) << c.what << r.err;
        std::string after = read_file(img());
        EXPECT_EQ(disk_blocks(after), before) << c.what;
        uint32_t d = get32(after, 388);
        for (uint32_t e : map_of(after)) {
            if (e != FREE) {
                EXPECT_LT(e, d) << c.what;
            }
        }
        EXPECT_EQ(after.size(), get32(after, 344) + static_cast<size_t>(d) * BS) << c.what;
    }
    // Data beyond D and nothing to release: the pass still runs and finishes.
    write_test_image(img(), make_test_image({5, 6}, {1, 1, 1, 1, 1, 0, 0}));
    result r = run_cmd({"compact", img()});
    EXPECT_NE(r.out.find("Blocks to compact: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("compacting finished\n"), std::string::npos);
    EXPECT_EQ(map_of(read_file(img())), (std::vector<uint32_t>{0, 1}));
}

// Many generated maps, well-formed and not, against the rules.
TEST_F(Compact, GeneratedMaps) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        bool well_formed = round % 2 == 0;
        uint32_t n = 1 + rng() % 10;
        std::vector<uint32_t> map(n, FREE);
        std::vector<bool> zero;
        if (well_formed) {
            uint32_t a = rng() % (n + 1);
            std::vector<uint32_t> blocks(n);
            for (uint32_t i = 0; i < n; ++i) blocks[i] = i;
            std::shuffle(blocks.begin(), blocks.end(), rng);
            for (uint32_t k = 0; k < a; ++k) map[blocks[k]] = k;
            for (uint32_t k = 0; k < a; ++k) zero.push_back(rng() % 5 < 2);
        } else {
            uint32_t places = 1 + rng() % 12;
            for (uint32_t& e : map)
                if (rng() % 10 >= 3) e = rng() % places;
            for (uint32_t k = 0; k < places; ++k) zero.push_back(rng() % 5 < 2);
        }
        test_image s = make_test_image(map, zero);
        if (!well_formed) s.allocated = rng() % 12;
        write_test_image(img(), s);
        std::vector<std::string> before = content_of(img());
        result r = run_cmd({"compact", img()});
        ASSERT_EQ(r.rc, 0) << round << r.err;
        std::string after = read_file(img());
        ASSERT_EQ(disk_blocks(after), before) << "round " << round;
        std::vector<uint32_t> new_map = map_of(after);
        auto d = static_cast<uint32_t>(n - std::count(new_map.begin(), new_map.end(), FREE));
        for (uint32_t e : new_map) {
            ASSERT_TRUE(e == FREE || e < d) << "round " << round;
        }
        if (well_formed) {
            ASSERT_EQ(broken_guarantee(before, after), "") << "round " << round;
            // A second run finds nothing to do.
            r = run_cmd({"compact", img()});
            ASSERT_EQ(read_file(img()), after) << "round " << round;
        }
    }
}

// The image of the interruption tests: three moves, released blocks
// between, and a block not stored for the next writer to fill.
test_image interrupted_image(uint32_t block_size = BS) {
    return make_test_image({0, 1, 2, 3, 4, 5, 6, 7, FREE}, {1, 0, 1, 0, 1, 0, 0, 0}, block_size);
}

class CompactInterrupted : public Compact {
protected:
    // check's verdict on a state a stopped run left: at most harmless
    // findings (a count above the blocks stored, a file longer than its
    // last place), never an error.
    void expect_check_verdict(const std::string& file, const std::string& what) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
        uint32_t errors = 0, harmless = 0;
        ASSERT_TRUE(count_findings(bytes, bytes + get32(file, 340), file.size(), &errors, &harmless)) << what;
        EXPECT_EQ(errors, 0u) << what;
    }
    // A state a stopped run left: consistent, every disk block as before,
    // and safe for the next writer, which stores a new block at place
    // blocks_allocated and must change no other block.
    void check_state(const std::string& file, const std::string& what) {
        expect_check_verdict(file, what);
        ASSERT_EQ(inconsistency(file), "") << what;
        EXPECT_EQ(virtualbox_refusal(file), "") << what;
        ASSERT_EQ(disk_blocks(file), before_) << what;
        expect_next_writer_safe(file, before_, what);
    }
    // After a stopped run: a sound state, and a second run that ends
    // exactly where an uninterrupted run ends.
    void check_and_finish(const std::string& what) {
        check_state(read_file(img()), what);
        hook_reset();
        result verdict = run_cmd({"check", img()});
        EXPECT_TRUE(verdict.rc == 0 || verdict.rc == 5) << what << verdict.out;
        result r = run_cmd({"compact", img()});
        ASSERT_EQ(r.rc, 0) << what << r.err;
        EXPECT_EQ(read_file(img()), finished_) << what;
    }
    void start() {
        write_test_image(img(), interrupted_image());
        before_ = content_of(img());
        hook_reset();
    }
    // The uninterrupted run, whose result every finished run must equal.
    void run_whole() {
        start();
        const std::vector<uint32_t> start_map = map_of(read_file(img()));
        ASSERT_EQ(run_cmd({"compact", img()}).rc, 0);
        finished_ = read_file(img());
        ASSERT_EQ(broken_guarantee(before_, finished_), "");
        // Five blocks kept, at places 1, 3, 5, 6 and 7: three must move.
        const std::vector<uint32_t> end_map = map_of(finished_);
        int moved = 0;
        for (size_t i = 0; i < end_map.size(); ++i) moved += end_map[i] != FREE && end_map[i] != start_map[i];
        ASSERT_EQ(moved, 3);
    }
    std::vector<std::string> before_;
    std::string finished_;
};

TEST_F(CompactInterrupted, BreakAtEveryPoll) {
    run_whole();
    result r;
    uint32_t polls = 9 + 5;  // one per disk block, then one per place below D
    for (uint32_t poll = 1; poll <= polls; ++poll) {
        start();
        std::string untouched = read_file(img());
        hook_break_at_poll(poll);
        r = run_cmd({"compact", img()});
        EXPECT_EQ(r.rc, 20) << poll;
        EXPECT_EQ(r.err, "imgsmith: interrupted\n") << poll;
        EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n") << poll;  // progress line closed
        if (poll <= 9) {
            EXPECT_EQ(read_file(img()), untouched) << poll;  // checking pass: untouched
        }
        EXPECT_EQ(hook_open_files(), 0);
        EXPECT_EQ(hook_live_allocations(), 0);
        check_and_finish("break at poll " + std::to_string(poll));
    }
}

TEST_F(CompactInterrupted, EveryCallFailingInTurn) {
    run_whole();
    uint32_t counts[CALL_KINDS];
    for (int k = 0; k < CALL_KINDS; ++k) counts[k] = hook_calls(static_cast<os_call>(k));
    ASSERT_GE(counts[CALL_WRITE], 3u);  // map, final map, header
    ASSERT_GE(counts[CALL_COPY], 3u);   // three moves
    for (int k = 0; k < CALL_KINDS; ++k) {
        const auto kind = static_cast<os_call>(k);
        for (uint32_t nth = 1; nth <= counts[kind]; ++nth) {
            start();
            hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
            result r = run_cmd({"compact", img()});
            std::string what = std::string(call_name(kind)) + " #" + std::to_string(nth);
            if (r.rc == 0) {
                // A call the command can do without (reading ahead, mapping,
                // looking for holes): the same result, and nothing said.
                EXPECT_EQ(r.err, "") << what;
                EXPECT_EQ(read_file(img()), finished_) << what;
                continue;
            }
            expect_failed_cleanly(r, what);
            check_and_finish(what);
        }
    }
}

TEST_F(CompactInterrupted, CrashAfterEveryChange) {
    run_whole();
    start();
    const std::string original = read_file(img());
    std::vector<os_change> journal;
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"compact", img()}).rc, 0);
    hook_journal(nullptr);
    ASSERT_FALSE(journal.empty());

    std::mt19937 rng(7);
    for (size_t cut = 0; cut <= journal.size(); ++cut) {
        for (int variant = 0; variant < 16; ++variant) {
            std::string file = crash_state(original, journal, cut, variant, rng);
            std::string what = "cut after change " + std::to_string(cut) + ", variant " + std::to_string(variant);
            check_state(file, what);
            if (variant < 3) {  // a rerun from a few of them ends where a whole run does
                write_file(img(), file);
                ASSERT_EQ(run_cmd({"compact", img()}).rc, 0) << what;
                EXPECT_EQ(read_file(img()), finished_) << what;
            }
        }
    }
}

}  // namespace
