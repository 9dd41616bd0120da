"""The bench's own checks: what a run looks like from inside the unit and
what it leaves behind on the host.

The runs here use a stand-in updater (a shell script beside a copy of the
bench, doing what each test writes into the unit's standin.sh), so that they
check the bench, not the program.
"""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import benchlib
from benchlib import BY_NAME, PIPE_FD, UPDATE_ROOT, Unit, needs_bench, needs_loops

STANDIN = "#!/system/bin/sh\n. /.bench/standin.sh\n"


def attached(unit):
    """Loop devices still backed by the unit's images."""
    prefix = os.path.realpath(unit.dir) + "/parts/"
    found = []
    for f in glob.glob("/sys/block/loop*/loop/backing_file"):
        try:
            with open(f) as h:
                if h.read().startswith(prefix):
                    found.append(f.split("/")[3])
        except OSError:
            pass
    return found


def wait_detached(unit, seconds=5):
    end = time.time() + seconds
    while attached(unit) and time.time() < end:
        time.sleep(0.05)
    return attached(unit)


def cap_bits(status_text, field):
    for line in status_text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    raise AssertionError("no %s in %r" % (field, status_text))


CAP_SYS_MODULE, CAP_SYS_BOOT = 16, 22


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="bench-bin-")
        shutil.copy2(benchlib.BENCH, cls.bin)
        with open(os.path.join(cls.bin, "updater"), "w") as f:
            f.write(STANDIN)
        os.chmod(os.path.join(cls.bin, "updater"), 0o755)
        cls.bench = os.path.join(cls.bin, "bench")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    def unit(self, script="exit 0\n"):
        u = Unit(self, bench=self.bench)
        self.standin(u, script)
        return u

    @staticmethod
    def standin(u, script):
        """What the stand-in updater does (it sources /.bench/standin.sh)."""
        with open(os.path.join(u.dir, "standin.sh"), "w") as f:
            f.write(script)


@needs_bench
class Bench(Base):

    def test_layout(self):
        u = self.unit()
        fstab = u.read("/etc/recovery.fstab").decode()
        for dev, mp in (("userdata", "/data"), ("cache", "/cache"), ("oem", "/oem"),
                        ("system", "/system"), ("vendor", "/vendor")):
            self.assertRegex(fstab, r"(?m)^%s/%s %s ext4 " % (BY_NAME, dev, mp))
        self.assertIn("/data(/.*)?", u.read("/file_contexts").decode())
        self.assertEqual(os.readlink(u.path("/proc/mounts")), "/.proc/self/mounts")
        self.assertEqual(os.readlink(u.path("/proc/self")), "/.proc/self")
        self.assertEqual(u.read("/proc/sys/kernel/hung_task_timeout_secs"), b"120\n")
        for f in ("/sys/zeqver/muteAMP", "/sys/zeqver/reset8288", "/proc/gt9xx_config"):
            self.assertTrue(os.path.isfile(u.path(f)), f)
        self.assertEqual(os.readlink(u.path("/system/bin/cp")), "busybox")
        for name, size in (("zeqdata", 4 << 20), ("system", 128 << 20), ("userdata", 128 << 20),
                           ("mmcblk0boot0", 4 << 20)):
            st = os.stat(u.image(name))
            self.assertEqual(st.st_size, size, name)
            self.assertLess(st.st_blocks * 512, 8 << 20, name + " is not sparse")
        # The volumes are real ext4 file systems.
        out = subprocess.run(["/usr/sbin/dumpe2fs", "-h", u.image("cache")],
                             capture_output=True, text=True).stdout
        self.assertIn("Filesystem state:         clean", out)

    def test_environment_inside(self):
        u = self.unit(
            'echo "env=$(tr "\\0" " " < /proc/$$/environ)"\n'
            'echo "umask=$(umask)"\n'
            # ls inherits what the shell was given; 3 is its own listing.
            'ls /proc/self/fd > /tmp/fds\n'
            'echo "fds=$(sort -n /tmp/fds | tr "\\n" " ")"\n'
            'echo "stdin=$(readlink /proc/$$/fd/0)"\n'
            'set -- $(cat /proc/$$/stat); echo "sid=$6 pid=$1"\n'
            'ls -d /proc/$$ >/dev/null && echo "pidlink=ok"\n'
            'grep -E "^Cap(Bnd|Eff|Prm):" /proc/self/status\n'
            'echo "sh=$(sh -c \'echo ${KSH_VERSION%% *}\')"\n')
        r = u.run()
        self.assertEqual(r.status, 0, r.console)
        c = r.console
        self.assertIn("env=PATH=/sbin:/system/bin TZ=UTC \n", c)
        self.assertIn("umask=022\n", c)
        self.assertIn("fds=0 1 2 3 %d \n" % PIPE_FD, c)
        self.assertIn("stdin=/dev/null\n", c)
        sid, pid = [int(v) for v in c.split("sid=")[1].split("\n")[0].replace("pid=", "").split()]
        self.assertNotEqual(sid, pid, "the program is a session leader")
        self.assertIn("pidlink=ok\n", c)
        self.assertIn("sh=@(#)MIRBSD\n", c)
        for field in ("CapBnd", "CapEff", "CapPrm"):
            bits = cap_bits(c, field)
            self.assertFalse(bits & (1 << CAP_SYS_MODULE), field)
            self.assertFalse(bits & (1 << CAP_SYS_BOOT), field)
            self.assertTrue(bits & (1 << 21), field + " lost CAP_SYS_ADMIN too")

    # Exact stderr: the fallback's notice would be in it.
    @needs_loops
    def test_exec_caps_and_status(self):
        u = self.unit()
        p = u.exec("cat", "/proc/self/status")
        self.assertEqual(p.returncode, 0)
        self.assertFalse(cap_bits(p.stdout.decode(), "CapBnd") & (1 << CAP_SYS_MODULE))
        p = u.exec("sh", "-c", "read x; echo got $x; echo err >&2; exit 7", input=b"line\n")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (7, b"got line\n", b"err\n"))
        # The project's programs are on the unit's PATH.
        self.standin(u, 'echo "updater $1"\n')
        self.assertEqual(u.exec("updater", "a").stdout, b"updater a\n")

    def test_hung_task_host_untouched(self):
        with open("/proc/sys/kernel/hung_task_timeout_secs") as f:
            before = f.read()
        u = self.unit("echo 0 > /proc/sys/kernel/hung_task_timeout_secs\n")
        self.assertEqual(u.run("1", "@pipe", "/x/y", "").status, 0)
        self.assertEqual(u.read("/proc/sys/kernel/hung_task_timeout_secs"), b"0\n")
        with open("/proc/sys/kernel/hung_task_timeout_secs") as f:
            self.assertEqual(f.read(), before)

    def test_arguments_and_pipe(self):
        u = self.unit('for a in "$@"; do echo "arg=[$a]"; done\n'
                      'echo "addmenu first" >&$2\n'
                      'printf "ui_print \\344\\270\\255\\n" >&$2\n'
                      'echo "zeqprint 8 x" >&$2\n'
                      'echo "to console"; echo "on stderr" >&2\n'
                      'exit 3\n')
        r = u.run("2", "@pipe", "", "a b", "", "@pipe")
        self.assertEqual(r.status, 3)
        self.assertEqual(r.lines, ["addmenu first", "ui_print 中", "zeqprint 8 x"])
        args = [l[5:-1] for l in r.console.splitlines() if l.startswith("arg=")]
        self.assertEqual(args, ["2", str(PIPE_FD), "", "a b", "", str(PIPE_FD)])
        self.assertIn("to console\non stderr\n", r.console)
        # console.log holds only the last run.
        self.standin(u, "echo second\n")
        self.assertEqual(u.run("1").console, "second\n")

    def test_timeout(self):
        u = self.unit('echo "addmenu waiting" >&$2\nsleep 30 &\nsleep 30\n')
        t = time.time()
        r = u.run("2", "@pipe", timeout=1)
        self.assertLess(time.time() - t, 5)
        self.assertEqual(r.status, benchlib.TIMED_OUT)
        self.assertIn("time-out", r.stderr)
        self.assertEqual(r.lines, ["addmenu waiting"])
        self.assertEqual(wait_detached(u, 0), [])
        self.assertEqual(u.exec("sh", "-c", "sleep 30", timeout=1).returncode, benchlib.TIMED_OUT)

    def test_reboot_request_is_recognised(self):
        set_prop = ('cp /.bench/props /.bench/props.new 2>/dev/null\n'
                    'echo sys.powerctl=reboot,recovery >> /.bench/props.new\n'
                    'mv /.bench/props.new /.bench/props\n')
        u = self.unit('echo "addmenu records" >&$2\n' + set_prop + 'while :; do sleep 5; done\n')
        u.set_props({"ro.keep": "1"})
        t = time.time()
        r = u.run("1", "@pipe", timeout=30)
        self.assertLess(time.time() - t, 5)
        self.assertEqual((r.status, r.ended), (benchlib.ENDED, "reboot"), r.stderr)
        self.assertEqual(u.prop("sys.powerctl"), "reboot,recovery")
        # The next run starts a new boot: the request is gone, other props stay.
        self.standin(u, "exit 0\n")
        self.assertEqual(u.run("1").status, 0)
        self.assertIsNone(u.prop("sys.powerctl"))
        self.assertEqual(u.prop("ro.keep"), "1")

    def test_props(self):
        u = self.unit('echo "v=$(grep ^ro.a= /.bench/props)"\n')
        u.set_props({"ro.a": "x=y z", "ro.b": ""})
        self.assertEqual(u.prop("ro.a"), "x=y z")
        self.assertEqual(u.prop("ro.b"), "")
        self.assertIsNone(u.prop("ro.c"))
        self.assertIn("v=ro.a=x=y z\n", u.run().console)
        bad = subprocess.run([self.bench, "prop", u.dir, "=1"], capture_output=True)
        self.assertEqual(bad.returncode, benchlib.BENCH_FAILED)

    # --mounted /nowhere is refused when the volumes are mounted, not on the fallback.
    @needs_loops
    def test_refusals(self):
        u = self.unit()
        for opts, text in ((["--mcu", "bogus"], "unknown behaviour bogus"),
                           (["--mcu", "healthy,at=wake"], "names no frame"),
                           (["--dvd", "healthy,at=3"], "--dvd healthy,at=3: at= names nothing for healthy"),
                           (["--fm", "loud"], "unknown behaviour loud"),
                           (["--hdmi", "nak"], "nak needs at=N"),
                           (["--timeout", "0"], "--timeout"),
                           (["--mounted", "/nowhere"], "/nowhere"),
                           (["--bogus", "1"], "unknown option")):
            p = subprocess.run([self.bench, "run", u.dir] + opts + ["--", "1"], capture_output=True,
                               text=True)
            self.assertEqual(p.returncode, benchlib.BENCH_FAILED, opts)
            self.assertIn(text, p.stderr, opts)
        p = subprocess.run([self.bench, "run", u.dir + "/root", "--", "1"], capture_output=True,
                           text=True)
        self.assertIn("is not a unit", p.stderr)
        self.assertEqual(attached(u), [])

    def test_fallback_without_loop_devices(self):
        u = self.unit('echo abc > %s/zeqdata\ngrep -c " /data " /proc/mounts\nexit 0\n' % BY_NAME)
        p = subprocess.run([self.bench, "run", u.dir, "--", "1"], capture_output=True, text=True,
                           env=dict(os.environ, BENCH_PLAIN="1"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("no loop devices on this host", p.stderr)
        # The image itself stands at the device path; no volume is mounted.
        self.assertEqual(u.read_image("zeqdata"), b"abc\n")
        with open(os.path.join(u.dir, "console.log")) as f:
            self.assertEqual(f.read(), "0\n")

    def test_update_root_device_name(self):
        u = self.unit('grep " /storage/sdcard1 " /proc/mounts\necho made > /storage/sdcard1/new\n')
        r = u.run(root_device="/dev/block/spiusbblk0")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertRegex(r.console, r"(?m)^/dev/block/spiusbblk0 /storage/sdcard1 ")
        self.assertEqual(u.read(UPDATE_ROOT + "/new"), b"made\n")
        # Without the option the update root is still a mount point of its own.
        r = u.run()
        self.assertRegex(r.console, r"(?m)^\S+ /storage/sdcard1 ")
        self.assertNotIn("spiusbblk", r.console)


@needs_bench
@needs_loops
class BlockDevices(Base):
    """The partitions and volumes on loop devices, and their clean-up."""

    def test_volumes_mounted_as_recovery_would(self):
        u = self.unit('cat /proc/mounts\n')
        r = u.run()
        self.assertRegex(r.console, r"(?m)^%s/cache /cache ext4 rw,nosuid,nodev,noatime" % BY_NAME)
        self.assertRegex(r.console, r"(?m)^%s/userdata /data ext4 " % BY_NAME)
        self.assertNotIn(" /oem ", r.console)
        r = u.run(mounted=["/oem"])
        self.assertRegex(r.console, r"(?m)^%s/oem /oem ext4 " % BY_NAME)
        self.assertNotIn(" /cache ", r.console)
        self.assertNotIn(" /storage/sdcard1 ", r.console)
        # What is written on a volume stays there, not in the unit's folder.
        self.assertEqual(u.exec("sh", "-c", "echo kept > /data/f").returncode, 0)
        self.assertFalse(u.exists("/data/f"))
        self.assertEqual(u.read_volume("/data", "f"), b"kept\n")
        self.assertEqual(attached(u), [])

    def test_sdcard_only_when_asked(self):
        u = self.unit()
        check = "ls /dev/block/mmcblk1p1 2>/dev/null; echo end"
        self.assertEqual(u.sh(check), (0, "end\n"))
        u.add_sdcard()
        code, out = u.sh("mount -t ext4 /dev/block/mmcblk1p1 /storage/sdcard0 && "
                         "grep -c ' /storage/sdcard0 ext4 ' /proc/mounts")
        self.assertEqual((code, out), (0, "1\n"))

    def test_block_semantics(self):
        u = self.unit()
        dev = BY_NAME + "/zeqdata"
        code, out = u.sh("blockdev --getsize64 %s; "
                         "echo abc > %s; "  # O_TRUNC truncates nothing
                         "blockdev --getsize64 %s; "
                         "dd if=/dev/zero of=%s bs=4096 seek=1024 count=1 2>/dev/null "
                         "&& echo past-end-ok || echo past-end-refused; "
                         "ls -l /dev/block/mmcblk0boot0 /dev/block/mmcblk0boot1 | cut -c1" % ((dev,) * 4))
        self.assertEqual(code, 0)
        self.assertEqual(out.split(), [str(4 << 20), str(4 << 20), "past-end-refused", "b", "b"])
        self.assertEqual(u.read_image("zeqdata", 0, 4), b"abc\n")

    def test_loops_detached_after_every_kind_of_end(self):
        u = self.unit("exit 1\n")
        self.assertEqual(u.run().status, 1)
        self.assertEqual(attached(u), [])
        self.standin(u, "kill -SEGV $$\n")
        r = u.run()
        self.assertEqual(r.status, 128 + signal.SIGSEGV, r.stderr)
        self.assertEqual(attached(u), [])
        # The bench itself killed in the middle of a run.
        self.standin(u, 'echo "addmenu up" >&$2\nsleep 987654 &\nsleep 987654\n')
        p = subprocess.Popen([self.bench, "run", u.dir, "--", "1", "@pipe"], stdout=subprocess.PIPE)
        self.assertEqual(p.stdout.readline(), b"addmenu up\n")
        self.assertGreater(len(attached(u)), 20)
        p.kill()
        p.wait()
        p.stdout.close()
        self.assertEqual(wait_detached(u), [])
        end = time.time() + 5
        while time.time() < end and self.sleepers():
            time.sleep(0.05)
        self.assertEqual(self.sleepers(), [])

    @staticmethod
    def sleepers():
        found = []
        for c in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(c, "rb") as f:
                    if b"987654" in f.read():
                        found.append(c)
            except OSError:
                pass
        return found

    def test_do_nothing_run_is_cheap(self):
        u = self.unit("sleep 1\n")
        u.run()  # warm
        t = time.time()
        self.assertEqual(u.run().status, 0)
        # The program's own second and well under a second of set-up.
        self.assertLess(time.time() - t, 1.9)
        t = time.time()
        Unit(self, bench=self.bench)
        self.assertLess(time.time() - t, 1.0)


# A tiny ARM program for the --program checks: says its arguments and how
# much of the armhf multiarch folder it sees.
ARM_SOURCE = r"""
#include <dirent.h>
#include <stdio.h>
int main(int argc, char** argv) {
    int seen = 0;
    DIR* d = opendir("/usr/lib/arm-linux-gnueabihf");
    if (d) { while (readdir(d)) seen++; closedir(d); }
    for (int i = 0; i < argc; i++) printf("arg=[%s]\n", argv[i]);
    printf("armhf entries=%d\n", seen - 2);
    return 5;
}
"""
ARM_GCC = shutil.which("arm-linux-gnueabihf-gcc")


@needs_bench
class OtherProgram(Base):
    """bench run/exec --program: another build in the unit's updater place."""

    def program(self, name, text, mode=0o755):
        d = tempfile.mkdtemp(prefix="bench-program-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def bench_cmd(self, *args):
        return subprocess.run([self.bench] + list(args), capture_output=True, text=True, timeout=120)

    def test_host_program_and_its_probe_take_the_place_of_updater(self):
        u = self.unit("echo standin\n")
        with open(os.path.join(self.bin, "probe"), "w") as f:
            f.write("#!/system/bin/sh\necho own probe\n")
        os.chmod(os.path.join(self.bin, "probe"), 0o755)
        self.addCleanup(os.unlink, os.path.join(self.bin, "probe"))
        other = self.program("other", '#!/system/bin/sh\necho "other $0 $*"\nexit 4\n')
        with open(os.path.join(os.path.dirname(other), "probe"), "w") as f:
            f.write('#!/system/bin/sh\necho "other probe $*"\n')
        os.chmod(os.path.join(os.path.dirname(other), "probe"), 0o755)
        p = self.bench_cmd("run", u.dir, "--program", other, "--", "1", "x")
        self.assertEqual(p.returncode, 4, p.stderr)
        with open(os.path.join(u.dir, "console.log")) as f:
            self.assertEqual(f.read(), "other /system/bin/updater 1 x\n")
        p = self.bench_cmd("exec", u.dir, "--program", other, "--", "/system/bin/sh", "-c", "updater a; probe b")
        self.assertEqual(p.stdout, "other /system/bin/updater a\nother probe b\n", p.stderr)
        # Without the option the unit's own updater is back.
        p = self.bench_cmd("run", u.dir, "--", "1")
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_refusals(self):
        u = self.unit()
        text = self.program("text", "not a program\n", mode=0o644)
        for path in ["/nonexistent/updater", text, os.path.dirname(text)]:
            with self.subTest(path=path):
                p = self.bench_cmd("run", u.dir, "--program", path, "--", "1")
                self.assertEqual(p.returncode, benchlib.BENCH_FAILED, p.stderr)
                self.assertIn("--program", p.stderr)

    @unittest.skipIf(ARM_GCC is None, "no ARM cross compiler (scripts/setup --device)")
    def test_arm_program_starts_on_its_own_through_the_emulator(self):
        u = self.unit()
        d = tempfile.mkdtemp(prefix="bench-arm-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "p.c"), "w") as f:
            f.write(ARM_SOURCE)
        for kind, flags in [("static", ["-static"]), ("dynamic", [])]:
            subprocess.run([ARM_GCC, *flags, "-o", os.path.join(d, kind), os.path.join(d, "p.c")], check=True)
        p = self.bench_cmd("run", u.dir, "--program", os.path.join(d, "static"), "--", "a", "")
        self.assertEqual(p.returncode, 5, p.stderr)
        with open(os.path.join(u.dir, "console.log")) as f:
            self.assertEqual(f.read(), "arg=[/system/bin/updater]\narg=[a]\narg=[]\narmhf entries=0\n")
        p = self.bench_cmd("exec", u.dir, "--program", os.path.join(d, "static"), "--", "updater", "b")
        self.assertEqual(p.returncode, 5, p.stderr)
        self.assertIn("arg=[b]\narmhf entries=0\n", p.stdout)
        # A dynamically linked one finds no loader in the unit: it cannot start.
        p = self.bench_cmd("run", u.dir, "--program", os.path.join(d, "dynamic"), "--", "a")
        self.assertNotEqual(p.returncode, 5)
        with open(os.path.join(u.dir, "console.log")) as f:
            self.assertNotIn("arg=", f.read())


if __name__ == "__main__":
    unittest.main()
