"""Helpers for bench scenarios: make a unit, fill it, run the program in it.

    from benchlib import Unit, needs_bench, needs_loops

    @needs_bench
    class StartUp(unittest.TestCase):
        def test_x(self):
            unit = Unit(self)                       # removed again after the test
            unit.skip_waits()                       # fixed waits of whole seconds take 0 ms
            unit.write(UPDATE_ROOT + "/tiqa7351update/updatecfg.txt", "net\\n")
            unit.set_props({"ro.product.locale.language": "en"})
            r = unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", "2,0,0,0,0,0,0")
            r.status, r.lines, r.console, r.ended
            unit.exec("ls", "/cache").stdout       # inside the unit, same mounts
            unit.read_volume("/data", "property/persist.sys.first_update")

Paths given to Unit methods are paths inside the unit ("/storage/sdcard1/x").
The unit's /dev is made afresh at each run: a loop device and a node at its
device path for every image in DIR/parts (remove an image to take a partition
away, truncate it to resize it; a node removed inside a run is back at the next).
The built programs are taken from $BIN (set by CTest), else build/bin.
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("BIN") or os.path.join(HERE, "..", "..", "build", "bin")
BENCH = os.path.join(BIN, "bench")
# UPDATER_PROGRAM names another build of updater (the ARM one, say) that every run
# and exec of the scenarios uses in place of BIN's (bench's --program).
PROGRAM = os.environ.get("UPDATER_PROGRAM") or None

UPDATE_ROOT = "/storage/sdcard1"
BY_NAME = "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name"
PIPE_FD = 9            # what "@pipe" becomes
BENCH_FAILED = 126     # the bench could not set the run up
TIMED_OUT = 124
ENDED = 125            # ended by the bench: the program waits forever by design


def _missing_rights():
    if os.geteuid() != 0:
        return "the bench needs root (mount namespaces, chroot, loop devices)"
    if not os.path.exists(BENCH):
        return "bench is not built (%s)" % BENCH
    return None


def _missing_loops():
    reason = _missing_rights()
    if reason:
        return reason
    try:
        fd = os.open("/dev/loop-control", os.O_RDWR)
    except OSError as e:
        return "no loop devices on this host (%s)" % e.strerror
    try:
        fcntl.ioctl(fd, 0x4C82)  # LOOP_CTL_GET_FREE
    except OSError as e:
        return "no loop devices on this host (%s)" % e.strerror
    finally:
        os.close(fd)
    return None


NO_BENCH = _missing_rights()
NO_LOOPS = _missing_loops()
# Decorators for tests (or test classes) that need the bench at all, and
# those that need real block devices (partitions, ext4 volumes).
needs_bench = unittest.skipIf(NO_BENCH is not None, NO_BENCH or "")
needs_loops = unittest.skipIf(NO_LOOPS is not None, NO_LOOPS or "")


class BenchError(Exception):
    """The bench itself failed (status 126); its message says why."""


class RunResult:
    def __init__(self, status, pipe, stderr, console):
        self.status = status
        self.pipe = pipe                  # the pipe's bytes as received
        text = pipe.decode("utf-8", "surrogateescape")
        # One entry a pipe line, without its newline ("ui_print " stays).
        self.lines = text.split("\n")[:-1] if text.endswith("\n") else text.split("\n")
        if self.lines == [""]:
            self.lines = []
        self.stderr = stderr              # the bench's own report lines
        self.console = console            # the program's stdout and stderr
        self.ended = None                 # e.g. "reboot" when the bench ended it
        for line in stderr.splitlines():
            if line.startswith("bench: ended ("):
                self.ended = line[len("bench: ended ("):].split(")")[0]

    def __repr__(self):
        return "RunResult(status=%d, lines=%r, ended=%r)" % (self.status, self.lines, self.ended)

    def menu(self):
        """The step menu lines after the headline, without their numbers."""
        out = []
        for line in self.lines:
            for word in ("addmenu ", "fmenu "):
                if line.startswith(word):
                    text = line[len(word):]
                    out.append(text.split(".", 1)[1] if text[:1].isdigit() else text)
        return out[1:]


class Unit:
    """A simulated unit in a fresh temporary folder.

    Unit(testcase) removes it when the test ends; Unit() needs close().
    bench= names another bench executable (its folder then supplies updater).
    """

    def __init__(self, testcase=None, bench=BENCH):
        self.bench = bench
        self._tmp = tempfile.mkdtemp(prefix="unit-")
        self.dir = os.path.join(self._tmp, "unit")
        self._bench("new", self.dir)
        self.root = os.path.join(self.dir, "root")
        if testcase is not None:
            testcase.addCleanup(self.close)

    def close(self):
        shutil.rmtree(self._tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _bench(self, *args, **kw):
        p = subprocess.run([self.bench] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, **kw)
        if p.returncode == BENCH_FAILED:
            raise BenchError(p.stderr.decode(errors="replace"))
        return p

    def skip_waits(self, ms=0):
        """Each whole second of the program's fixed waits lasts `ms` ms."""
        with open(os.path.join(self.dir, "sleep"), "w") as f:
            f.write(str(ms))

    # --- the unit's plain folders (update root, /tmp, /proc files, ...)
    def path(self, path):
        """Host path of a path inside the unit's root."""
        return os.path.join(self.root, path.lstrip("/"))

    def write(self, path, data, mode=0o644):
        """Writes a file (str or bytes) into the unit, making its folders."""
        host = self.path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(host, mode)
        return host

    def read(self, path):
        with open(self.path(path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.path(path))

    # --- partitions and volumes
    def image(self, name):
        """Host path of a partition image, e.g. image("zeqdata")."""
        return os.path.join(self.dir, "parts", name + ".img")

    def read_image(self, name, offset=0, size=None):
        with open(self.image(name), "rb") as f:
            f.seek(offset)
            return f.read() if size is None else f.read(size)

    def remake_volume(self, name, size_mb):
        """Makes the ext4 volume image `name` afresh, sparse, of size_mb MiB."""
        img = self.image(name)
        with open(img, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-b", "4096", img],
                       check=True, stdout=subprocess.DEVNULL)
        return img

    def labels(self, name, paths):
        """The recorded labels (user.bench.selinux) of paths on the ext4
        image `name` (paths relative to the volume's root), read by debugfs;
        None for a path without one."""
        got = {}
        for p in paths:
            out = subprocess.run(["/usr/sbin/debugfs", "-R", "ea_list " + p, self.image(name)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
            m = re.search(r'user\.bench\.selinux \(\d+\) = "([^"]*)"', out)
            got[p] = m.group(1) if m else None
        return got

    def set_labels(self, name, labels):
        """Records labels (path -> label, paths relative to the volume's
        root) on the ext4 image `name` as the bench keeps them, written by
        debugfs; read them back with labels() to be sure they took."""
        for p, label in labels.items():
            subprocess.run(["/usr/sbin/debugfs", "-w", "-R",
                            "ea_set %s user.bench.selinux %s" % (p, label), self.image(name)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def add_sdcard(self, size_mb=32):
        """Puts an SD card in: /dev/block/mmcblk1p1 from the next run on.

        The table lists it as vfat; this host's kernel has no vfat, so the
        card is ext4, which the program's file-system probe reports.
        """
        return self.remake_volume("mmcblk1p1", size_mb)

    def read_volume(self, mount_point, path):
        """A file of an ext4 volume (mounted for the read only)."""
        p = self.exec("cat", mount_point.rstrip("/") + "/" + path.lstrip("/"),
                      mounted=[mount_point])
        if p.returncode != 0:
            raise FileNotFoundError("%s on %s: %s" % (path, mount_point,
                                                      p.stderr.decode(errors="replace")))
        return p.stdout

    # --- properties
    def set_props(self, props):
        if props:
            self._bench("prop", self.dir, *["%s=%s" % kv for kv in props.items()], check=True)

    def prop(self, key):
        """The property's value, or None when unset."""
        p = self._bench("prop", self.dir, key)
        return p.stdout.decode()[:-1] if p.returncode == 0 else None

    # --- simulated peers (DIR/peers/NAME/)
    def peer_file(self, name, file):
        """A peer's output file (e.g. peer_file("mcu", "flash.bin")), or None."""
        try:
            with open(os.path.join(self.dir, "peers", name, file), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def peer_log(self, name):
        """The lines of a simulator's log.txt, each without its time column."""
        text = (self.peer_file(name, "log.txt") or b"").decode("utf-8", "surrogateescape")
        return [line.split(None, 1)[1] if " " in line.strip() else line.strip()
                for line in text.splitlines()]

    # --- running
    @staticmethod
    def _options(timeout, mounted, root_device, mcu=None, dvd=None, hdmi=None, fm=None):
        opts = ["--timeout", str(timeout)]
        if PROGRAM:
            opts += ["--program", PROGRAM]
        for option, spec in (("--mcu", mcu), ("--dvd", dvd), ("--hdmi", hdmi), ("--fm", fm)):
            if spec:
                opts += [option, spec]
        if mounted is not None:
            opts += ["--mounted", ",".join(mounted) if mounted else "none"]
        if root_device:
            opts += ["--root-device", root_device]
        return opts

    def run(self, *args, timeout=60, mounted=None, root_device=None, mcu=None, dvd=None, hdmi=None,
            fm=None, options=()):
        """Runs updater with these arguments ("@pipe" for the pipe).

        mounted: what is mounted before the run, e.g. ["root", "/cache"]
        (default root, /cache, /data); mcu, dvd, hdmi, fm: a simulator's SPEC,
        e.g. mcu="refuse,at=3", hdmi="healthy", fm="name=tda7708"; options:
        further bench run options.
        """
        cmd = (["run", self.dir] + self._options(timeout, mounted, root_device, mcu, dvd, hdmi, fm)
               + list(options))
        p = self._bench(*(cmd + ["--"] + list(args)), timeout=timeout + 30)
        console = ""
        log = os.path.join(self.dir, "console.log")
        if os.path.exists(log):
            with open(log, "rb") as f:
                console = f.read().decode("utf-8", "surrogateescape")
        return RunResult(p.returncode, p.stdout, p.stderr.decode(errors="replace"), console)

    def exec(self, *cmd, input=None, timeout=60, mounted=None, root_device=None, mcu=None, dvd=None,
             hdmi=None, fm=None):
        """Runs a command inside the unit; a CompletedProcess with bytes."""
        args = (["exec", self.dir] + self._options(timeout, mounted, root_device, mcu, dvd, hdmi, fm)
                + ["--"] + list(cmd))
        return self._bench(*args, input=input, timeout=timeout + 30)

    def timed(self, script, mounted, timeout=900):
        """(seconds, peak KB) of `script` run by /usr/bin/time inside the unit."""
        p = self.exec("/usr/bin/time", "-f", "TIME %e %M", "sh", "-c", script, mounted=mounted,
                      timeout=timeout)
        err = p.stderr.decode(errors="replace")
        line = [l for l in err.splitlines() if l.startswith("TIME ")]
        if p.returncode != 0 or not line:
            raise SystemExit("run failed (%d): %s" % (p.returncode, err[-2000:]))
        _, seconds, peak = line[-1].split()
        return float(seconds), int(peak)

    def timed_pair(self, ours, peer, rounds, mounted):
        """`ours` and `peer` timed in turn, `rounds` times each: their seconds
        (two lists) and the peak KB of each."""
        times = ([], [])
        peaks = ([], [])
        for _ in range(rounds):
            for i, script in enumerate((ours, peer)):
                t, m = self.timed(script, mounted)
                times[i].append(t)
                peaks[i].append(m)
        return times[0], times[1], max(peaks[0]), max(peaks[1])

    def sh(self, script, **kw):
        """exec of /system/bin/sh -c SCRIPT; returns (status, stdout text)."""
        p = self.exec("sh", "-c", script, **kw)
        return p.returncode, p.stdout.decode("utf-8", "surrogateescape")
