#!/usr/bin/env python3
"""Benchmark imgsmith against qemu-img on the same inputs, side by side.

    bench/run.py [--quick] [--runs N] [--dir DIR] [--imgsmith PATH]
                 [--modes cached,cold] [--reference PATH]

Makes its own inputs (4 GiB, or 256 MiB with --quick) in DIR (default: a
new directory under /var/tmp), runs each job's imgsmith and qemu-img
commands alternately, checks that both produced the same disk content, and
prints median wall time, CPU time and peak memory of each, their ratio,
and imgsmith's throughput over the data the job covers. In the cached mode
every input is read before each run, so that both tools find it in the
page cache; in the cold mode it is written back and dropped from the page
cache before each run (posix_fadvise DONTNEED, no root needed), so that
both read it from the disk. With --reference, another imgsmith (an earlier
version) runs each job once more, and its outputs must be byte-identical to
this one's but for the random UUIDs of new images.

Needs python3, GNU time and qemu-img (Debian: time, qemu-utils). Asserts
nothing.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_measured(argv):
    """Runs argv; returns (wall seconds, cpu seconds, peak RSS in KiB).

    GNU time reports the program's own peak memory; a child of this Python
    process would count the interpreter's pages from before exec as well.
    """
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"failed ({proc.returncode}): {' '.join(argv)}\n{proc.stderr.decode()}")
        user, system, peak = report.read().split()[-3:]
    return wall, float(user) + float(system), int(peak)


def make_raw(path, blocks, data_every, zeros_as_holes=False):
    """A raw disk of `blocks` MiB with data in every data_every-th block."""
    chunk = os.urandom(MiB)
    with open(path, "wb") as f:
        for i in range(blocks):
            if i % data_every == 0:
                f.seek(i * MiB)
                f.write(chunk[i % 251:] + chunk[: i % 251])
            elif not zeros_as_holes:
                f.seek(i * MiB)
                f.write(bytes(MiB))
        f.truncate(blocks * MiB)


def make_half_zero_dynamic(imgsmith, raw, image):
    """A dynamic image storing every block, half of them all zero."""
    subprocess.run([imgsmith, "convertfromraw", image, raw, "fixed"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(image, "r+b") as f:
        f.seek(76)
        f.write(struct.pack("<I", 1))  # the same layout, as a dynamic image
        f.seek(0)
        header = f.read(512)
        blocks = struct.unpack_from("<I", header, 384)[0]
        offset_data = struct.unpack_from("<I", header, 344)[0]
        # Every block stored: write the zero blocks out for real.
        zero = bytes(MiB)
        for i in range(blocks):
            if i % 2 == 1:
                f.seek(offset_data + i * MiB)
                f.write(zero)


def make_half_full_ext4(imgsmith, work, blocks, image):
    """A dynamic image of a disk holding one ext4, half full, whose free
    space holds old data (as a used disk's does): every other MiB written
    before mkfs, which does not discard it."""
    raw = os.path.join(work, "ext.raw")
    content = os.path.join(work, "ext-content")
    make_raw(raw, blocks, 2, zeros_as_holes=True)
    os.makedirs(content, exist_ok=True)
    chunk = os.urandom(MiB)
    size = min(256, blocks // 2)  # MiB per file
    for k in range(blocks // 2 // size):
        with open(os.path.join(content, f"f{k}"), "wb") as f:
            for i in range(size):
                f.write(chunk[i:] + chunk[:i])
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard", "-d", content, raw],
                   check=True)
    shutil.rmtree(content)
    subprocess.run([imgsmith, "convertfromraw", image, raw, "dynamic"], check=True,
                   stdout=subprocess.DEVNULL)
    free = []  # dumpe2fs's free ranges, in bytes
    out = subprocess.run(["dumpe2fs", raw], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Free blocks: ") and line[13:14].isdigit():
            for item in line[13:].split(", "):
                first, _, last = item.partition("-")
                free.append((int(first) * 4096, (int(last or first) + 1) * 4096))
    os.unlink(raw)
    return free


def released_every_free_block(image, free):
    """(wholly free blocks, of them released): blocks wholly inside
    dumpe2fs's free ranges, and those the image does not store."""
    with open(image, "rb") as f:
        header = f.read(512)
        offset_blocks, = struct.unpack_from("<I", header, 340)
        block_size, = struct.unpack_from("<I", header, 376)
        blocks, = struct.unpack_from("<I", header, 384)
        f.seek(offset_blocks)
        entries = struct.unpack(f"<{blocks}I", f.read(4 * blocks))
    wholly_free = set()
    for start, end in free:
        first = (start + block_size - 1) // block_size
        wholly_free.update(range(first, end // block_size))
    released = sum(1 for b in wholly_free if entries[b] >= 0xFFFFFFFE)
    return len(wholly_free), released


def warm(*paths):
    for p in paths:
        if os.path.isfile(p):
            with open(p, "rb") as f:
                while f.read(16 * MiB):
                    pass


def evict(*paths):
    """Writes everything back, then drops the files from the page cache."""
    os.sync()
    for p in paths:
        if os.path.isfile(p):
            fd = os.open(p, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def same_bytes_but_identity(a, b):
    """Byte-identical files, but for the two UUIDs of a new VDI image."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        first = True
        while True:
            x, y = fa.read(16 * MiB), fb.read(16 * MiB)
            if first and x[:64] == y[:64] and len(x) >= 512 and len(y) >= 512:
                x = x[:0x188] + bytes(32) + x[0x1A8:]
                y = y[:0x188] + bytes(32) + y[0x1A8:]
            first = False
            if x != y:
                return False
            if not x:
                return True


def same_content(a, b, fmt_a=None, fmt_b=None):
    argv = ["qemu-img", "compare"]
    if fmt_a:
        argv += ["-f", fmt_a]
    if fmt_b:
        argv += ["-F", fmt_b]
    return subprocess.run(argv + [a, b], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="256 MiB inputs, 3 runs")
    ap.add_argument("--runs", type=int, default=0, help="runs per command (default 5, quick 3)")
    ap.add_argument("--dir", help="where to make the inputs (needs about 4x the size free)")
    ap.add_argument("--imgsmith", default=os.path.join(ROOT, "build", "imgsmith"))
    ap.add_argument("--jobs", default="123456789at", help="which jobs to run, by number or letter (default all)")
    ap.add_argument("--mib", type=int, default=0, help="disk size in MiB (default 4096, quick 256)")
    ap.add_argument("--modes", default="cached,cold", help="cached, cold or both (default both)")
    ap.add_argument("--reference", help="an earlier imgsmith whose outputs must be the same")
    args = ap.parse_args()
    if not shutil.which("qemu-img") or not os.access("/usr/bin/time", os.X_OK):
        sys.exit("qemu-img and GNU time are needed (Debian: apt-get install qemu-utils time)")
    imgsmith = os.path.abspath(args.imgsmith)
    if not os.access(imgsmith, os.X_OK):
        sys.exit(f"{imgsmith}: build imgsmith first (see README)")
    blocks = args.mib or (256 if args.quick else 4096)
    runs = args.runs or (3 if args.quick else 5)
    work = args.dir or tempfile.mkdtemp(prefix="imgsmith-bench-", dir="/var/tmp")
    os.makedirs(work, exist_ok=True)
    p = lambda name: os.path.join(work, name)
    gib = blocks * MiB / (1 << 30)

    print(f"making inputs in {work} ({gib:g} GiB disks)...", flush=True)
    if set(args.jobs) & set("123689"):
        make_raw(p("third.raw"), blocks, 3)
        make_raw(p("sparse.raw"), blocks, 64, zeros_as_holes=True)
        subprocess.run([imgsmith, "convertfromraw", p("third.vdi"), p("third.raw"), "dynamic"],
                       check=True, stdout=subprocess.DEVNULL)
    if set(args.jobs) & set("45"):
        make_raw(p("half.raw"), blocks, 2)
        make_half_zero_dynamic(imgsmith, p("half.raw"), p("half.vdi"))
        os.unlink(p("half.raw"))
    if "8" in args.jobs:
        # A 10 GiB disk holding `blocks` MiB of data, made as create makes
        # it: its map has no room to grow before the data.
        make_raw(p("grow.raw"), blocks, 1)
        os.truncate(p("grow.raw"), 10 << 30)
        subprocess.run([imgsmith, "convertfromraw", p("grow.vdi"), p("grow.raw"), "dynamic"],
                       check=True, stdout=subprocess.DEVNULL)
        os.unlink(p("grow.raw"))

    trim_figures = None
    if "t" in args.jobs:
        free = make_half_full_ext4(imgsmith, work, blocks, p("ext.vdi"))
        subprocess.run([imgsmith, "trim", p("ext.vdi")], check=True, stdout=subprocess.DEVNULL)
        trim_figures = released_every_free_block(p("ext.vdi"), free)
        print(f"trim: {trim_figures[1]} of the {trim_figures[0]} blocks wholly free by dumpe2fs released",
              flush=True)

    # Each run starts with no output file and nothing dirty in the page
    # cache, so that neither tool pays for the writeback of the other's.
    def fresh(name):
        def prepare():
            if os.path.exists(p(name)):
                os.unlink(p(name))
            os.sync()
        return prepare

    # The image to compact is on disk already, as a user's would be:
    # compact makes its moves durable, and must not pay for the copy.
    def copy_half(name, source="half.vdi"):
        def prepare():
            shutil.copyfile(p(source), p(name))
            os.sync()
            (evict if cold else warm)(p(name))
        return prepare

    def copy_grow(name):
        def prepare():
            shutil.copyfile(p("grow.vdi"), p(name))
            os.sync()
            (evict if cold else warm)(p(name))
        return prepare

    # (name, data GiB touched, inputs, (prepare, argv) for each tool, check,
    #  output of ours to compare with the reference's)
    jobs = [
        ("1 convertfromraw dynamic", gib, ["third.raw"],
         (fresh("a.vdi"), [imgsmith, "convertfromraw", p("a.vdi"), p("third.raw"), "dynamic"]),
         (fresh("q.vdi"), ["qemu-img", "convert", "-f", "raw", "-O", "vdi", p("third.raw"), p("q.vdi")]),
         lambda: same_content(p("a.vdi"), p("q.vdi")), "a.vdi"),
        ("2 convertfromraw fixed", gib, ["third.raw"],
         (fresh("a.vdi"), [imgsmith, "convertfromraw", p("a.vdi"), p("third.raw"), "fixed"]),
         (fresh("q.vdi"), ["qemu-img", "convert", "-f", "raw", "-O", "vdi", "-o", "static=on",
                           p("third.raw"), p("q.vdi")]),
         lambda: same_content(p("a.vdi"), p("q.vdi")), "a.vdi"),
        ("3 converttoraw", gib, ["third.vdi"],
         (fresh("a.raw"), [imgsmith, "converttoraw", p("third.vdi"), p("a.raw")]),
         (fresh("q.raw"), ["qemu-img", "convert", "-f", "vdi", "-O", "raw", p("third.vdi"), p("q.raw")]),
         lambda: same_content(p("a.raw"), p("q.raw"), "raw", "raw"), "a.raw"),
        ("4 compact (qemu: convert)", gib, ["half.vdi"],
         (copy_half("compact.vdi"), [imgsmith, "compact", p("compact.vdi")]),
         (fresh("q.vdi"), ["qemu-img", "convert", "-f", "vdi", "-O", "vdi", p("half.vdi"), p("q.vdi")]),
         lambda: same_content(p("compact.vdi"), p("q.vdi")), "compact.vdi"),
        # What a qemu-img user does to end where compact ends: copy, put
        # the copy in the original's place, and make it durable.
        ("5 compact (qemu: copy, replace, sync)", gib, [],
         (copy_half("compact.vdi"), [imgsmith, "compact", p("compact.vdi")]),
         (copy_half("q2.vdi"), ["sh", "-c", f"qemu-img convert -f vdi -O vdi {p('q2.vdi')} {p('q.vdi')} && "
                                            f"mv {p('q.vdi')} {p('q2.vdi')} && sync"]),
         lambda: same_content(p("compact.vdi"), p("q2.vdi")), None),
        # A fixed image's space is reserved, so it must fit the disk.
        ("6 create fixed 8 GiB", 8.0, [],
         (fresh("t.vdi"), [imgsmith, "create", p("t.vdi"), "fixed", "8"]),
         (fresh("tq.vdi"), ["qemu-img", "create", "-q", "-f", "vdi", "-o", "static=on", p("tq.vdi"), "8G"]),
         lambda: os.path.getsize(p("t.vdi")) > (8 << 30), None),
        ("7 convertfromraw dynamic, sparse input", gib, ["sparse.raw"],
         (fresh("a.vdi"), [imgsmith, "convertfromraw", p("a.vdi"), p("sparse.raw"), "dynamic"]),
         (fresh("q.vdi"), ["qemu-img", "convert", "-f", "raw", "-O", "vdi", p("sparse.raw"), p("q.vdi")]),
         lambda: same_content(p("a.vdi"), p("q.vdi")), "a.vdi"),
        # A new standalone image of an image's disk; clone's result is
        # durable at its name when it ends, qemu-img's is not until synced.
        ("8 clone dynamic (qemu: convert)", gib, ["third.vdi"],
         (fresh("a.vdi"), [imgsmith, "clone", p("third.vdi"), p("a.vdi"), "dynamic"]),
         (fresh("q.vdi"), ["qemu-img", "convert", "-f", "vdi", "-O", "vdi", p("third.vdi"), p("q.vdi")]),
         lambda: same_content(p("a.vdi"), p("q.vdi")), None),
        ("9 clone dynamic (qemu: convert, sync)", gib, ["third.vdi"],
         (fresh("a.vdi"), [imgsmith, "clone", p("third.vdi"), p("a.vdi"), "dynamic"]),
         (fresh("q.vdi"), ["sh", "-c", f"qemu-img convert -f vdi -O vdi {p('third.vdi')} {p('q.vdi')} && "
                                       f"sync {p('q.vdi')}"]),
         lambda: same_content(p("a.vdi"), p("q.vdi")), None),
        # qemu-img cannot resize a VDI image: its users go through another
        # format and back. resize moves one block and writes two maps.
        ("a resize 10 -> 20 GiB (qemu: via qcow2)", gib, [],
         (copy_grow("resize.vdi"), [imgsmith, "resize", p("resize.vdi"), "20"]),
         (copy_grow("q2.vdi"), ["sh", "-c", f"qemu-img convert -f vdi -O qcow2 {p('q2.vdi')} {p('q.qcow2')} && "
                                            f"qemu-img resize -q {p('q.qcow2')} 20G && "
                                            f"qemu-img convert -f qcow2 -O vdi {p('q.qcow2')} {p('q.vdi')} && "
                                            f"rm {p('q.qcow2')} && sync"]),
         lambda: same_content(p("resize.vdi"), p("q.vdi")), None),
        # trim against compact on a trimmed half-full ext4: nothing more to
        # release, so the difference is the reading of the file system.
        ("t trim (other: compact)", gib, [],
         (copy_half("compact.vdi", "ext.vdi"), [imgsmith, "trim", p("compact.vdi")]),
         (copy_half("q2.vdi", "ext.vdi"), [imgsmith, "compact", p("q2.vdi")]),
         lambda: same_content(p("compact.vdi"), p("q2.vdi")) and trim_figures[0] == trim_figures[1], None),
    ]

    def reference_matches(ours_argv, output):
        """Runs the reference on the same job; its output must equal ours."""
        if not args.reference or not output:
            return None
        ref_out = p("ref-" + output)
        argv = [os.path.abspath(args.reference)] + [
            ref_out if a == p(output) else a for a in ours_argv[1:]]
        if output == "compact.vdi":
            shutil.copyfile(p("half.vdi"), ref_out)
        elif os.path.exists(ref_out):
            os.unlink(ref_out)
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        same = same_bytes_but_identity(p(output), ref_out)
        os.unlink(ref_out)
        return same

    modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    for mode in modes:
        cold = mode == "cold"
        print(f"\n{mode}: inputs {'not ' if cold else ''}in the page cache; {runs} runs each, "
              f"alternating; medians\n")
        header = (f"{'job':40} {'imgsmith wall':>13} {'cpu':>7} {'peak':>8}   "
                  f"{'qemu-img wall':>13} {'cpu':>7} {'peak':>8}   {'ratio':>6} {'GiB/s':>8}  same"
                  + ("  as ref" if args.reference else ""))
        print(header)
        print("-" * len(header))
        for name, data_gib, inputs, ours, theirs, check, output in jobs:
            if name[0] not in args.jobs:
                continue
            results = {"ours": [], "theirs": []}
            for _ in range(runs):
                for key, (prepare, argv) in (("ours", ours), ("theirs", theirs)):
                    prepare()
                    (evict if cold else warm)(*[p(i) for i in inputs])
                    results[key].append(run_measured(argv))
            same = check()
            as_ref = reference_matches(ours[1], output) if mode == modes[0] else None
            med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in results.items()}
            (ow, oc, om), (tw, tc, tm) = med["ours"], med["theirs"]
            ratio = ow / tw if tw > 0 else float("nan")
            ref_text = "" if not args.reference else ("  -" if as_ref is None else
                                                      "  yes" if as_ref else "  NO")
            print(f"{name:40} {ow:12.3f}s {oc:6.2f}s {om / 1024:6.1f}MiB  "
                  f"{tw:12.3f}s {tc:6.2f}s {tm / 1024:6.1f}MiB  {ratio:6.2f} {data_gib / ow:8.2f}  "
                  f"{'yes' if same else 'NO'}{ref_text}", flush=True)
            for out in ("a.vdi", "q.vdi", "a.raw", "q.raw", "t.vdi", "tq.vdi", "compact.vdi", "q2.vdi",
                        "resize.vdi"):
                if os.path.exists(p(out)):
                    os.unlink(p(out))
    if not args.dir:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
