#!/usr/bin/env python3
"""bench.py: veltra side by side with its peers, in one run.

Every benchmark runs its contenders alternately (A B, then B A, ...) for
several rounds, takes the median of each, and reports the ratio of their speeds
(peer time / veltra time: above 1 means veltra is faster). The programs run
as shipped but for the pauses (the benchmark build returns from a pause at
once); their screen is a pseudo-terminal that a terminal emulator reads.

    bench.py [--quick] [--rounds N] [--out FILE]

--quick runs everything at 1/100 of its size, once (CI: does it still
work?); its figures mean nothing. --only big,renames,small,listing runs
some of the benchmarks (big: the one-file rows). The source side lives in /dev/shm (a
tmpfs), the destination side in /tmp (here an ext4 disk). It builds what it
needs first (tools/deps.sh bench, tools/build.sh).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
BUILD = os.path.join(TOP, "build", "bench")
PTYRUN = os.path.join(BUILD, "ptyrun")
VELTRA = os.path.join(BUILD, "veltra1-bench")
STEPS = os.path.join(BUILD, "veltra1-steps")


def tool(name):
    return os.path.join(BUILD, name)


def timed(cmd, cwd, headless=False):
    """(seconds, terminal bytes, peak KiB, processor seconds) of one run;
    fails loudly."""
    args = [PTYRUN] + (["--headless"] if headless else []) + cmd
    out = subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True).stdout
    seconds, nbytes, rss, status, cpu = out.split()
    if status != "0":
        raise RuntimeError("%s ended %s in %s" % (cmd, status, cwd))
    return float(seconds), int(nbytes), int(rss), float(cpu)


def write_config(cwd, src, dst):
    with open(os.path.join(cwd, "veltra2.cfg"), "wb") as f:
        f.write(src.encode() + b"\r\n" + dst.encode() + b"\r\n")


def drop(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []
        self.mounts = []
        self.memory_big = 0
        self.memory_list = ""
        self.base = tempfile.mkdtemp(prefix="veltra-bench-", dir="/tmp")  # ext4 here
        self.shm = tempfile.mkdtemp(prefix="veltra-bench-", dir="/dev/shm")  # tmpfs

    def scale(self, n):
        return max(1, n // 100) if self.args.quick else n

    def rounds(self):
        return 1 if self.args.quick else self.args.rounds

    def warm(self, nbytes):
        """Writes nbytes to a file in memory and frees it again. On a
        virtual machine that hands freed memory back to its host, a page
        the host must supply again costs more than copying it: identical
        copies then take from 0.7 s to 3 s a GiB, whichever contender runs.
        Done before each run, it gives every contender memory that was in
        use a moment ago; elsewhere it changes nothing."""
        path = os.path.join(self.shm, "warm")
        chunk = b"\0" * (4 << 20)
        with open(path, "wb") as f:
            for _ in range(nbytes // len(chunk) + 1):
                f.write(chunk)
        os.unlink(path)

    def compare(self, title, contenders, prepare, measures="", warm=0, after=None):
        """contenders: [(label, cmd, cwd, headless)]; prepare(label) makes
        the input afresh before each run; warm: bytes of memory to use and
        free before each run; after(label), if given, looks at what a run
        left. Returns {label: median seconds}."""
        times = {c[0]: [] for c in contenders}
        extra = {}
        self.cpu = {}
        for r in range(self.rounds()):
            # The order turns every round: on this kind of machine whoever
            # runs first after a large file is freed and made again pays
            # for it.
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for label, cmd, cwd, headless in order:
                prepare(label)
                subprocess.run(["sync"])
                if warm:
                    self.warm(warm)
                s, nbytes, rss, cpu = timed(cmd, cwd, headless)
                if after:
                    after(label)
                times[label].append(s)
                extra.setdefault(label, []).append((nbytes, rss))
                self.cpu.setdefault(label, []).append(cpu)
        med = {k: statistics.median(v) for k, v in times.items()}
        first = contenders[0][0]
        for label, *_ in contenders[1:]:
            ratio = med[label] / med[first]
            self.rows.append((title, "%s vs %s" % (first, label), times[first], times[label],
                              ratio, measures if label == contenders[1][0] else ""))
        self.extra = extra
        return med

    def table(self):
        # Each time is the median, with the fastest and the slowest round
        # beside it: where the two ranges overlap, the ratio is within the
        # machine's noise.
        # The paired ratio is each round's own (A and B ran one after the
        # other): the machine's drift over minutes, which moves both, drops
        # out of it.
        lines = ["| benchmark | what it measures | pair (A vs B) | A s (fastest–slowest) "
                 "| B s (fastest–slowest) | speed A/B | paired, per round (middle half; lowest–highest) |",
                 "|---|---|---|---|---|---|---|"]

        def seconds(runs):
            if not runs:
                return ""
            if len(runs) == 1:
                return "%.3f" % runs[0]
            return "%.3f (%.2f–%.2f)" % (statistics.median(runs), min(runs), max(runs))

        def paired(a, b):
            if len(a) < 2 or len(a) != len(b):
                return ""
            ratios = [y / x for x, y in zip(a, b)]
            # The middle half of the rounds beside the extremes: a target
            # inside it is a tie that more rounds may not settle.
            q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
            return "%.2f× (%.2f–%.2f; %.2f–%.2f)" % (statistics.median(ratios), q1, q3,
                                                   min(ratios), max(ratios))

        for title, pair, a, b, ratio, measures in self.rows:
            ratio_text = "" if ratio != ratio else "%.2f×" % ratio
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                title, measures, pair, seconds(a), seconds(b), ratio_text, paired(a, b)))
        return "\n".join(lines)

    def note(self, title, text, measures=""):
        self.rows.append((title, text, [], [], float("nan"), measures))

    # ------------------------------------------------------------ benchmarks

    def big_file(self, dst_root, title, peers, measures, size, src_root=None, cold=False,
                 after=None):
        src_root = src_root or self.shm
        src_dir = os.path.join(src_root, "big-in")
        master = os.path.join(self.shm, "big-master")
        dst_dir = os.path.join(dst_root, "big-out")
        cwd = os.path.join(src_root, "big-work")
        os.makedirs(cwd, exist_ok=True)
        if not os.path.exists(master) or os.path.getsize(master) != size:
            with open(master, "wb") as f:
                f.truncate(0)
                chunk = os.urandom(1 << 20)
                for _ in range(size >> 20):
                    f.write(chunk)
        write_config(cwd, "in", dst_dir)
        if os.path.lexists(os.path.join(cwd, "in")):
            os.unlink(os.path.join(cwd, "in"))
        os.symlink(src_dir, os.path.join(cwd, "in"))

        def prepare(_):
            drop(src_dir)
            drop(dst_dir)
            subprocess.run(["cp", "--reflink=never", master, os.path.join(src_dir, "big")], check=True)
            if cold:
                # The source is read from the disk, not from the page cache.
                subprocess.run(["sync"])
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("1")

        src = os.path.join(src_dir, "big")
        dst = os.path.join(dst_dir, "big")
        contenders = [("veltra", [VELTRA], cwd, False)]
        for p in peers:
            if p == "bare":
                contenders.append(("bare loop+fsync", [tool("bare_copy"), src, dst, dst_dir], cwd, True))
            elif p == "bare-nosync":
                contenders.append(("bare loop", [tool("bare_copy"), src, dst, dst_dir, "nosync"],
                                   cwd, True))
            elif p == "device":
                # What the device itself takes: large direct writes that
                # bypass the page cache, then the cache flush.
                contenders.append(("device (dd direct 4 MiB)", ["sh", "-c",
                                   'dd if="$1" of="$2" bs=4M oflag=direct conv=fsync status=none && rm "$1"',
                                   "-", src, dst], cwd, True))
            elif p == "floor":
                # The floor of a durable move: the device's own write of
                # the file (direct, 32 writes in flight), one flush, the
                # source's delete.
                contenders.append(("floor (direct writes, depth 32, flush, delete)",
                                   [tool("bare_direct"), src, dst], cwd, True))
            elif p == "clone":
                contenders.append(("durable clone (cp --reflink=always, sync, rm)", [
                    "sh", "-c", 'cp --reflink=always "$1" "$2" && sync "$2" && rm "$1"',
                    "-", src, dst], cwd, True))
            elif p == "steps":
                contenders.append(("the steps alone (no bytes moved)", [STEPS], cwd, False))
            elif p == "cp+sync":
                contenders.append(("cp+sync", ["sh", "-c", 'cp "$1" "$2" && sync "$2" && rm "$1"',
                                               "-", src, dst], cwd, True))
            elif p == "cp":
                contenders.append(("cp", ["sh", "-c", 'cp "$1" "$2" && rm "$1"', "-", src, dst],
                                   cwd, True))
            elif p == "headless":
                contenders.append(("veltra headless", [VELTRA], cwd, True))
        # What a run allocates: the copy's page cache, and a source made
        # afresh in memory.
        med = self.compare(title, contenders, prepare, measures, warm=size * 3 // 2,
                           after=after and (lambda label: after(label, dst_dir)))
        return med, self.extra

    def wanted(self, name):
        return not self.args.only or name in self.args.only.split(",")

    def run_all(self):
        if self.wanted("big"):
            self.big_rows()
        if self.wanted("renames"):
            self.renames(self.scale(100000))
            self.renames(self.scale(20000))
        if self.wanted("small"):
            self.small_files(self.scale(10000))
        if self.wanted("listing"):
            self.listing(self.scale(100000))
        if self.wanted("record"):
            self.record_rows()
        if self.wanted("verify"):
            self.verify_rows()
        if self.wanted("big"):
            self.note("peak memory", "1 GiB file: %d KiB%s" % (
                self.memory_big, "; " + self.memory_list if self.memory_list else ""),
                "the largest resident size of a run")

    def big_rows(self):
        """The one-file rows: across file systems, in memory, durable on
        journaled file systems, within one, from a cold source."""
        gib = self.scale(1 << 30)
        gib -= gib % (1 << 20)
        gib = max(gib, 1 << 20)
        label = "%d MiB" % (gib >> 20)

        # One big file across file systems: tmpfs to the disk (ext4).
        _, extra = self.big_file(self.base, "%s file tmpfs→ext4, pty" % label,
                                 ["bare", "cp+sync", "device", "floor", "steps"],
                                 "one file moved across file systems, on the disk before the source goes", gib)
        self.memory_big = max(r for _, r in extra["veltra"])
        # Page cache only.
        self.big_file(self.shm, "%s file tmpfs→tmpfs, pty" % label, ["cp", "bare-nosync", "steps"],
                      "the same in the page cache: the processor's part of a copy", gib)
        # In the page cache no write-back thread of the kernel does part of
        # the work on a contender's behalf: the processor times compare.
        cpu = {k: statistics.median(v) * (1 << 30) / gib for k, v in self.cpu.items()}
        self.note("processor time per GiB", "tmpfs→tmpfs: veltra %.2f s, bare loop %.2f s, cp %.2f s "
                  "(veltra / bare loop %.2f)" % (cpu["veltra"], cpu["bare loop"], cpu["cp"],
                                                 cpu["veltra"] / cpu["bare loop"]),
                  "user + system time of the run, the terminal emulator not counted")
        # Terminal output and the cost of the screen.
        _, extra = self.big_file(self.shm, "%s file tmpfs→tmpfs: pty vs headless" % label,
                                 ["headless"], "what drawing the progress line costs", gib)
        per_gib = statistics.median(b for b, _ in extra["veltra"]) * (1 << 30) / gib
        self.note("terminal output", "%.0f bytes to the terminal per GiB copied" % per_gib,
                  "bytes the progress line sends")

        self.durable_rows(gib, label)

        # Scaling: the same at a tenth of the size.
        if not self.args.quick:
            self.scaling(gib)

    def loop_fs(self, kind, size, name=""):
        """A file system of its own on a loop image in the base directory
        (root only): its mount point, or None."""
        if os.geteuid() != 0:
            return None
        image = os.path.join(self.base, "%s%s.img" % (kind, name))
        point = os.path.join(self.base, "mnt-" + kind + name)
        os.makedirs(point, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(size)
        mkfs = {"ext4": ["mkfs.ext4", "-q", "-F", image], "xfs": ["mkfs.xfs", "-q", "-f", image],
                "btrfs": ["mkfs.btrfs", "-q", "-f", image]}[kind]
        if not shutil.which(mkfs[0]) or subprocess.run(
                mkfs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return None
        if subprocess.run(["mount", "-o", "loop", image, point], stderr=subprocess.DEVNULL).returncode != 0:
            return None
        self.mounts.append(point)
        return point

    def durable_rows(self, gib, label):
        """The durable one-file move where the destination is a journaled
        ext4 or an xfs on a loop image, one file system, and a cold source."""
        image_size = max(gib * 3, 512 << 20)
        for kind in ("ext4", "xfs"):
            point = self.loop_fs(kind, image_size)
            if point:
                self.big_file(point, "%s file tmpfs→%s journaled (loop image), pty" % (label, kind),
                              ["bare", "cp+sync", "device", "floor"],
                              "the durable move to a journaled file system", gib)
        self.one_file_system_rows(gib, label)
        self.big_file(self.base, "%s file ext4→ext4, one file system, pty" % label,
                      ["bare", "cp+sync", "device", "floor"], "the durable move within one file system", gib,
                      src_root=self.base)
        self.note("deleting the source", "%s file, synced: from the disk %.3f s, from tmpfs %.3f s"
                  % (label, self.delete_time(self.base, gib), self.delete_time(self.shm, gib)),
                  "a part of every contender's time in the rows above (each deletes its source)")
        if os.geteuid() == 0:
            self.big_file(self.base, "%s file ext4→ext4, cold source, pty" % label,
                          ["bare", "cp+sync"], "the same with the source read from the disk", gib,
                          src_root=self.base, cold=True)

    def one_file_system_rows(self, gib, label):
        """Within one xfs or btrfs (loop images), where the kernel can share
        the source's extents: against the durable clone, with the extents
        each copy ends with."""
        for kind in ("xfs", "btrfs"):
            point = self.loop_fs(kind, max(gib * 3, 512 << 20), "-one")
            if not point:
                self.note("%s file %s→%s, one file system" % (label, kind, kind),
                          "not run: needs root and mkfs.%s (tools/deps.sh bench)" % kind)
                continue
            extents = {}

            def count(who, dst_dir):
                out = subprocess.run(["filefrag", os.path.join(dst_dir, "big")],
                                     capture_output=True, text=True).stdout
                extents.setdefault(who, []).append(int(out.split(": ")[-1].split()[0]))

            self.big_file(point, "%s file %s→%s, one file system, pty" % (label, kind, kind),
                          ["clone", "cp+sync"], "the move within one file system that shares extents",
                          gib, src_root=point, after=count)
            self.note("extents after the move, %s" % kind, ", ".join(
                "%s %d" % (k, max(v)) for k, v in extents.items()),
                "the copy's extents (filefrag), most of any round")

    def delete_time(self, root, size):
        """Median seconds to delete a file of size bytes (the big rows'
        master copied afresh and synced) from root: what deleting the
        source costs every contender alike."""
        path = os.path.join(root, "big-delete")
        times = []
        for _ in range(self.rounds()):
            subprocess.run(["cp", "--reflink=never", os.path.join(self.shm, "big-master"), path],
                           check=True)
            subprocess.run(["sync"])
            start = time.perf_counter()
            os.unlink(path)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def make_files(self, directory, count, size=0):
        drop(directory)
        data = b"x" * size
        t = 1600000000
        for i in range(count):
            p = os.path.join(directory, "f%06d" % i)
            with open(p, "wb") as f:
                f.write(data)
            os.utime(p, (t + i, t + i))

    def renames(self, count):
        cwd = os.path.join(self.base, "ren")
        src, dst = os.path.join(cwd, "in"), os.path.join(cwd, "out")
        os.makedirs(cwd, exist_ok=True)
        write_config(cwd, src, dst)  # absolute paths: one drive field

        def prepare(_):
            self.make_files(src, count)
            drop(dst)

        title = "%d renames, one file system, pty" % count
        self.compare(title, [
            ("veltra", [VELTRA], cwd, False),
            ("bare renameat2", [tool("bare_rename"), src, dst], cwd, True),
            ("bare renameat2 oldest first", [tool("bare_rename"), src, dst, "oldest"], cwd, True),
            ("find+mv -n", ["sh", "-c", 'find "$1" -mindepth 1 -maxdepth 1 -exec mv -n -t "$2" {} +',
                            "-", src, dst], cwd, True),
        ], prepare, "moves by rename, one directory to another")

    def small_files(self, count):
        cwd = os.path.join(self.shm, "small")
        src = os.path.join(cwd, "in")
        dst = os.path.join(self.base, "small-out")
        os.makedirs(cwd, exist_ok=True)
        write_config(cwd, "in", dst)

        def prepare(_):
            self.make_files(src, count, 1024)
            drop(dst)

        self.compare("%d files of 1 KiB tmpfs→ext4, pty" % count, [
            ("veltra", [VELTRA], cwd, False),
            ("bare copy loop", [tool("bare_small"), src, dst], cwd, True),
        ], prepare, "the copy road's cost per file: a new file, copy, metadata, sync, rename, directory sync, delete")

    def record_rows(self):
        """What --record costs: a run with it beside the same run without,
        where its lines weigh most (many renames, many small copies, each
        line of the copy road put on the disk) and on the durable big move.
        The record lies on the disk (ext4), made anew before each run."""
        rec = os.path.join(self.base, "bench-record.jsonl")

        def fresh(prepare):
            def p(label):
                prepare(label)
                if os.path.exists(rec):
                    os.unlink(rec)
            return p

        def pair(title, cwd, prepare, measures):
            self.compare(title, [("veltra --record", [VELTRA, "--record", rec], cwd, False),
                                 ("veltra", [VELTRA], cwd, False)], fresh(prepare), measures)

        count = self.scale(20000)
        cwd = os.path.join(self.base, "rec-ren")
        src, dst = os.path.join(cwd, "in"), os.path.join(cwd, "out")
        os.makedirs(cwd, exist_ok=True)
        write_config(cwd, src, dst)

        def renames(_):
            self.make_files(src, count)
            drop(dst)

        pair("%d renames with a record, pty" % count, cwd, renames,
             "the record's cost on the rename road (target: at most 10 %)")

        count = self.scale(10000)
        cwd = os.path.join(self.shm, "rec-small")
        src, dst = os.path.join(cwd, "in"), os.path.join(self.base, "rec-small-out")
        os.makedirs(cwd, exist_ok=True)
        write_config(cwd, "in", dst)

        def small(_):
            self.make_files(src, count, 1024)
            drop(dst)

        pair("%d files of 1 KiB tmpfs→ext4 with a record, pty" % count, cwd, small,
             "the record's cost on the copy road: a line synced before each delete")

        size, cwd, _, _, big, done = self.one_big_file("rec-big")
        pair("%d MiB file tmpfs→ext4 with a record, pty" % (size >> 20), cwd, big,
             "the record's cost on the durable move (target: at most 2 %)")
        done()

    def one_big_file(self, name):
        """A working directory in memory whose source holds one file of a
        GiB (at this scale), its destination on the disk: (size, cwd, src,
        dst, prepare, done); prepare puts the file there afresh from a
        master copy, done removes the master."""
        size = max(self.scale(1 << 30), 1 << 20)
        cwd = os.path.join(self.shm, name)
        src, dst = os.path.join(cwd, "in"), os.path.join(self.base, name + "-out")
        master = os.path.join(self.shm, name + "-master")
        os.makedirs(cwd, exist_ok=True)
        write_config(cwd, "in", dst)
        with open(master, "wb") as f:
            chunk = bytes(range(256)) * 4096
            for _ in range(size // len(chunk)):
                f.write(chunk)

        def prepare(_):
            drop(src)
            drop(dst)
            shutil.copyfile(master, os.path.join(src, "big"))

        return size, cwd, src, dst, prepare, lambda: os.unlink(master)

    def verify_rows(self):
        """What --verify costs on the durable move: against the same move
        without it, and against cp, sync and a read of the copy past the
        page cache compared with the source; and the hash's own speed."""
        size, cwd, src, dst, prepare, done = self.one_big_file("verify")
        label = "%d MiB file tmpfs→ext4, read back, pty" % (size >> 20)
        peer = ('cp "$1/big" "$2/big" && sync "$2/big" && '
                'dd if="$2/big" iflag=direct bs=1M status=none | cmp -s - "$1/big" && rm "$1/big"')
        self.compare(label, [
            ("veltra --verify", [VELTRA, "--verify"], cwd, False),
            ("veltra", [VELTRA], cwd, False),
            ("cp+sync+direct read+cmp", ["sh", "-c", peer, "-", src, dst], cwd, True),
        ], prepare, "the read-back's cost (targets: within 1.1x of cp+sync+read+cmp, at most 1.6x the move)")
        done()
        out = subprocess.run([tool("hash_speed"), str(self.scale(1024) or 1)], capture_output=True,
                             text=True).stdout.strip().replace("\n", ", ")
        self.note("SHA-256 alone", out, "the hash of --verify over memory, each way to the digest")

    def listing(self, count):
        src = os.path.join(self.base, "list-in")
        out = os.path.join(self.base, "list-out.dat")
        self.make_files(src, count)
        cwd = self.base

        def prepare(_):
            pass

        self.compare("listing %d entries" % count, [
            ("veltra", [tool("list_bench"), src, out], cwd, True),
            ("bare readdir+stat+sort", [tool("bare_list"), src, out], cwd, True),
            ("ls -t", ["sh", "-c", 'ls -t -r "$1" > "$2"', "-", src, out], cwd, True),
        ], prepare, "the listing alone: read the directory, stat, sort, write")
        rss = max(r for _, r in self.extra["veltra"])
        self.memory_list = "%d entries listed: %d KiB (%.0f bytes an entry)" % (
            count, rss, rss * 1024.0 / count)

    def scaling(self, gib):
        tenth = (gib // 10) - (gib // 10) % (1 << 20)
        full = [r for r in self.rows if r[0].startswith("%d MiB file tmpfs→ext4" % (gib >> 20))]
        self.big_file(self.base, "%d MiB file tmpfs→ext4, pty" % (tenth >> 20), ["bare"],
                      "the first row at a tenth of the size", tenth)
        small = self.rows[-1]
        self.note("scaling", "1 GiB / 1/10 GiB time: veltra %.1f, bare %.1f (linear ≈ 10)" % (
            statistics.median(full[0][2]) / statistics.median(small[2]),
            statistics.median(full[0][3]) / statistics.median(small[3])),
            "whether time grows with size alone")

    def cleanup(self):
        for point in self.mounts:
            subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)
        shutil.rmtree(self.shm, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(TOP, "build", "bench-results.md"))
    ap.add_argument("--only", default="", help="comma-separated: big, renames, small, listing, record, verify")
    args = ap.parse_args()
    subprocess.run([os.path.join(TOP, "tools", "deps.sh"), "bench"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(TOP, "tools", "build.sh")], check=True, stdout=subprocess.DEVNULL)
    b = Bench(args)
    started = time.time()
    try:
        b.run_all()
    finally:
        b.cleanup()
    table = b.table()
    header = "veltra benchmarks, %s, %d round(s), %.0f s%s\n\n" % (
        time.strftime("%Y-%m-%d"), b.rounds(), time.time() - started,
        " (quick: sizes /100, figures meaningless)" if args.quick else "")
    with open(args.out, "w") as f:
        f.write(header + table + "\n")
    print(header + table)
    print("\nwritten to", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
