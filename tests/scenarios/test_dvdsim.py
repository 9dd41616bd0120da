"""The bench's DVD controller simulator (--dvd SPEC), driven by a stand-in for
the program's side of the link (dvd_host.py) that runs inside the unit."""
import json
import os
import random
import struct
import subprocess
import sys
import unittest

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
REG = 0xBFFE8000
SDRAM = 0xA0000000
BUILTIN = "/res/DVDBOOT_7731.bin"


def rom_image(length, seed=1):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(length))


def fnv1a(data):
    h = 2166136261
    for c in data:
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def loader(name, length):
    """A loader of the layout the simulator recognises (see bench/dvdsim.h)."""
    body = bytearray(b"BENCHLDR" + bytes(8) + name.encode().ljust(48, b"\0"))
    body += bytes((i * 7 + 3) & 0xFF for i in range(length - len(body)))
    body[8:12] = struct.pack("<I", length)
    body[12:16] = struct.pack("<I", fnv1a(body[16:]))
    return bytes(body)


def sim_p99(end_line):
    """The p99 of the simulator's own echo latency, from its last log line."""
    return float(end_line.split("p99 ")[1].split(" us")[0])


@benchlib.needs_bench
class DvdSimTest(unittest.TestCase):
    def setUp(self):
        self.u = benchlib.Unit(self)
        with open(os.path.join(HERE, "dvd_host.py")) as f:
            self.u.write("/tmp/dvd_host.py", f.read())

    def host(self, spec, job, timeout=60):
        p = self.u.exec("/usr/bin/python3", "/tmp/dvd_host.py", json.dumps(job), dvd=spec,
                        timeout=timeout)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return json.loads(p.stdout)

    def words(self, spec, steps):
        return self.host(spec, {"do": "words", "steps": steps})["results"]

    def update(self, spec, rom, **job):
        self.u.write("/tmp/rom.bin", rom)
        job = dict({"do": "update", "rom": "/tmp/rom.bin", "loader": BUILTIN}, **job)
        return self.host(spec, job)

    def log(self):
        return self.u.peer_log("dvd")

    def test_boot_rom_word_commands(self):
        out = self.words("healthy", [
            ["R", REG + 0x14C0],                     # no reset pulse yet: the chip runs its firmware
            ["pulse"],
            ["R", REG + 0x14C0],
            ["W", REG + 0x14C0, 0x5A0C0051],
            ["R", REG + 0x14C0],
            ["W", SDRAM + 0x1000, 0x11111111],
            ["w", 0x22222222],                       # the words after it, each answered 'w'
            ["w", 0x33333333],
            ["R", SDRAM + 0x1004],                   # not flushed yet: the old contents
            ["flush"],
            ["R", SDRAM + 0x1004],
            ["R", SDRAM + 0x1008],
            ["R", 0xA8000000],                       # the flash: erased
            ["raw", "43"],                           # 'C': no answer
            ["baud", 921600],                        # the boot ROM hears nothing at another speed
            ["R", REG + 0x14C0],
        ])
        self.assertEqual(out[0], "")
        self.assertTrue(out[1])
        self.assertEqual(out[2:5], ["52" + "11000c5a", "57", "52" + "51000c5a"])
        self.assertEqual(out[5:8], ["57", "77", "77"])
        self.assertNotEqual(out[8], "52" + "22222222")
        self.assertTrue(out[9])
        self.assertEqual(out[10:13], ["52" + "22222222", "52" + "33333333", "52ffffffff"])
        self.assertEqual(out[13:], ["", True, ""])
        log = self.log()
        for line in ('reset "setio0": chip held in reset',
                     "rx a -> a (boot ROM in sync at 115200)",
                     "rx R bffe94c0 -> R 5a0c0011",
                     "rx W bffe94c0 5a0c0051 -> W",
                     "rx W a0001000 11111111 -> W",
                     "rx w a0001004..a0001008 (2 words) -> w x2",
                     "rx W bffe8130 00000003 -> W (flush: 3 words to SDRAM)",
                     "rx R bffe8130 -> R 00000002 (flush idle)",
                     "rx R a8000000 -> R ffffffff (flash)",
                     "rx C",
                     "rx byte at 921600 baud (the chip listens at 115200 8N1: lost) x5"):
            self.assertIn(line, log)
        self.assertTrue(any(l.startswith("rx byte (ignored: no reset pulse yet") for l in log), log)
        self.assertTrue(any(l.startswith('reset "setio1": chip released after ') for l in log), log)

    def test_sdram_geometry(self):
        """The configuration as the program runs it finds the chip's geometry
        through the wrapping addresses."""
        for spec, want in (("healthy", {"geometry": 0x1AB9}),
                           ("healthy,cols=6,rows=14,banks=2", {"geometry": 0x0AE6}),
                           ("healthy,cols=12,rows=6", {"geometry": 0x1A6C}),
                           ("noalias", {"failed": "no alias"}),
                           ("stuckflush", {"failed": 51})):
            with self.subTest(spec=spec):
                out = self.host(spec, {"do": "config"})
                self.assertTrue(out.pop("synced"))
                self.assertEqual(out, want)
        log = self.log()
        self.assertIn("rx W bffe8130 00000003 -> W (flush: stuck, nothing written)", log)
        self.assertIn("rx R bffe8130 -> R 00000003 (flush busy: stuck)", log)
        self.host("healthy", {"do": "config"})
        log = self.log()
        # The read-modify-write steps, the probes' wrapping writes, the result.
        for line in ("rx W bffe94c0 5a0c0051 -> W", "rx W bffe89c0 5a0c00c4 -> W",
                     "rx W a0001000 01234567 -> W (sdram: wraps to a0000000)",
                     "rx W a0100000 01234567 -> W (sdram: wraps to a0000000)",
                     "rx W bffe834c 00001ab9 -> W (geometry: columns 9, rows 11, 4 banks (the chip's))"):
            self.assertIn(line, log)

    def test_update(self):
        """A whole update with the unit's built-in loader: the ROM programmed
        with its padding, the answers of each stage, the log's record."""
        rom = rom_image(10001)
        out = self.update("healthy", rom, rt=True)
        self.assertEqual(out["stage"], "finish")
        self.assertEqual(out["answers"], ["O", "O", "O"])
        self.assertEqual(out["final"], "E")
        self.assertEqual(self.u.peer_file("dvd", "flash.bin"), rom + b"\xff")
        log = self.log()
        for line in ("rx W a0018fe8 0001c200 -> W",
                     "rx w a0019004..a001a804 (1537 words) -> w x1537",
                     "rx W a00257fc 00002712 -> W",
                     "rx T X: start the program in SDRAM",
                     "start: reset vector 08006400 00000000 00000000 (jump to a0019000)",
                     'start: loader at a0019000 recognised: "DVDBOOT_7731 bench stand-in loader", 6150 bytes',
                     "start: params BaudNew=115200 SPIFlashMode=0 SdramLoadingPoint=0 ProtectedSectors=0"
                     " StartProgramPoint=0 EraseMethod=0",
                     "start: size word a00257fc = 10002 (3 packages)",
                     "rx A at 921600 -> K",
                     "rx K: link at 921600; erase of 10002 bytes -> Z, G after 30 ms",
                     "rx T -> T (packages follow)",
                     "check: 3 packages, 10002 bytes, programmed -> E after 20 ms"):
            self.assertIn(line, log)
        packages = [l for l in log if l.startswith("rx package")]
        self.assertEqual(len(packages), 3)
        self.assertTrue(packages[2].startswith("rx package 2 (last): 1822 data bytes, checksum "))
        self.assertTrue(all(l.endswith(" ok -> O") for l in packages), packages)
        # The reset pulse after the final answer.
        after = log[log.index("check: 3 packages, 10002 bytes, programmed -> E after 20 ms"):]
        self.assertIn('reset "setio0": chip held in reset', after)
        self.assertTrue(any(l.startswith('reset "setio1"') for l in after))
        end = log[-1]
        self.assertTrue(end.startswith("end: 10002 bytes of flash, 3 packages programmed;"), end)
        self.assertLess(sim_p99(end), 1000, end)

    def test_echo_latency_under_load(self):
        """A full update's worth of word commands (its timed ones and the
        loader's words), each answered while every core is kept busy: the
        simulator's answer follows the command by well under the program's
        window.  The round trip the host sees adds the kernel's delivery
        through the pseudo-terminal both ways; it is printed, not judged."""
        count = 137 + 1537
        load = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(os.cpu_count() or 1)]
        try:
            out = self.host("healthy", {"do": "latency", "count": count, "rt": True})
        finally:
            for p in load:
                p.kill()
                p.wait()
        self.assertTrue(out["synced"])
        self.assertEqual(out["answered"], count)
        end = self.log()[-1]
        self.assertIn("; %d word commands, echo latency over %d answers: " % (count, count), end)
        self.assertLess(sim_p99(end), 1000, end)
        lat = sorted(out["latency_us"])
        print("\nsimulator: %s\nround trip at the host over %d commands (%s): p50 %.0f us, p99 %.0f us, max %.0f us"
              % (end.split("echo latency ")[1], len(lat), "real-time" if out["rt"] else "ordinary",
                 lat[len(lat) // 2], lat[int(len(lat) * 0.99)], lat[-1]), file=sys.stderr)

    def test_rom_sizes(self):
        """Sizes around the package boundary: the chip takes the ROM as
        complete after its last package, also when the size word (size plus
        size AND 3) could belong to a ROM one short package longer."""
        # A pause before each package, as the program's slow polls near the
        # end of a long ROM make it.
        for size, count, pause in ((4090, 1, 0), (4091, 2, 0), (4092, 2, 0.15), (8180, 2, 0), (12270, 3, 0)):
            with self.subTest(size=size):
                rom = rom_image(size, seed=size)
                out = self.update("healthy", rom, pause=pause or 0.002)
                self.assertEqual((out["answers"], out["final"]), (["O"] * count, "E"))
                self.assertEqual(self.u.peer_file("dvd", "flash.bin"), rom + b"\xff" * (size & 3))
        self.assertIn("no package 3: the ROM ends at the package boundary", self.log())

    def test_faults(self):
        rom = rom_image(5000)  # two packages
        cases = [
            # spec, job, expected answers, expected final, log line
            ("refuse,at=1", {}, ["O", "L", "L", "L", "O"], "E",
             "rx package 1 (last): 910 data bytes, checksum %08x ok -> L [refuse 3 of 3]"),
            ("refuse,answer=N,times=1", {}, ["N", "O", "O"], "E", None),
            ("verifyfail", {}, ["O", "O"], "W", "check: 2 packages, 5000 bytes, verifyfail: checksum failed -> W after 20 ms"),
            ("quit", {}, ["O", "O"], "Q", None),
            ("silent,at=1", {"answer_window": 0.3}, ["O", "none"], None,
             "rx package 1 (last): 910 data bytes, checksum %08x ok -> (silent: nothing sent)"),
        ]
        last = struct.pack("<H", 1) + rom[4090:]
        last_sum = sum(struct.unpack("<%dH" % (len(last) // 2), last))
        for spec, job, answers, final, line in cases:
            with self.subTest(spec=spec):
                out = self.update(spec, rom, **job)
                self.assertEqual(out.get("answers"), answers)
                self.assertEqual(out.get("final"), final)
                if final == "E":
                    self.assertEqual(self.u.peer_file("dvd", "flash.bin"), rom)
                if line:
                    self.assertIn(line.replace("%08x", "%08x" % last_sum), self.log())
        # Stages that stay silent, and a chip that syncs only at its second release.
        out = self.update("silent,at=speed", rom, until="speed", speed_tries=2)
        self.assertEqual(out["stage"], "start")
        self.assertIn("rx A (silent: not answered) x2", self.log())
        out = self.update("nosync,times=1", rom, until="sync")
        self.assertEqual(out["stage"], "sync")
        log = self.log()
        self.assertIn("rx a (nosync: not answered)", " ".join(log))
        self.assertEqual(sum(l.startswith('reset "setio0"') for l in log), 2)

    def test_silent_stages(self):
        """A chip that falls silent at each stage: the host gets as far as the
        stage before it, and the log says what was not answered."""
        rom = rom_image(4090)
        for spec, stage, line in (
                ("silent", None, "rx a (silent: not answered)"),
                ("silent,at=words", "sync", "rx R bffe94c0 -> (silent: nothing sent)"),
                ("silent,at=start", "config", "start: (silent: no 'X', no 'Y')"),
                ("silent,at=erase", "speed", "rx K: link at 921600 (silent: no 'Z', no 'G')"),
                ("silent,at=transfer", "erase", "rx T (silent: not answered)"),
                ("silent,at=finish", "finish", "check: 1 packages, 4092 bytes (silent: no answer)")):
            with self.subTest(spec=spec):
                out = self.update(spec, rom, x_window=0.3)
                self.assertEqual(out["stage"], stage)
                self.assertNotIn("final", out) if stage != "finish" else self.assertEqual(out["final"], "none")
                self.assertTrue(any(l == line or l.startswith(line + " x") for l in self.log()), self.log())

    def test_loaders(self):
        rom = rom_image(4091)
        # A loader the chip does not know: it never starts, and says so.
        self.u.write("/tmp/other.bin", b"\x00\x01\x02\x03" * 1000)
        out = self.update("healthy", rom, loader="/tmp/other.bin", x_window=0.5)
        self.assertEqual(out["stage"], "config")
        self.assertIn("start: loader at a0019000 not recognised (first bytes 00 01 02 03 00 01 02 03 00 01 02 03"
                      " 00 01 02 03): the chip hangs until the next reset", self.log())
        # One of the stand-in's layout (as an update root would carry) runs.
        self.u.write("/tmp/mine.bin", loader("a loader of the update root", 4097))
        out = self.update("healthy", rom, loader="/tmp/mine.bin")
        self.assertEqual((out["answers"], out["final"]), (["O", "O"], "E"))
        self.assertIn('start: loader at a0019000 recognised: "a loader of the update root", 4097 bytes',
                      self.log())
        self.assertEqual(self.u.peer_file("dvd", "flash.bin"), rom + b"\xff" * 3)

    def test_word_faults(self):
        flag = REG + 0x14C0
        for spec, want, line in (
                ("wrongecho,at=0x%x" % flag, ["72" + "11000c5a", "52" + "11000c5a"],
                 "rx R bffe94c0 -> r 5a0c0011 [wrongecho]"),
                ("dropbyte,at=0x%x" % flag, ["52" + "11000c", "52" + "11000c5a"],
                 "rx R bffe94c0 -> R 0c0011 [dropbyte: last byte not sent]"),
                ("lateecho,at=1,ms=80", ["52" + "11000c5a", "", "52" + "11000c5a"],
                 "rx R bffe94c0 -> R 5a0c0011 [lateecho: 80 ms late]")):
            with self.subTest(spec=spec):
                out = self.words(spec, [["pulse"]] + [["R", flag]] * len(want))
                self.assertEqual(out, [True] + want)
                self.assertIn(line, self.log())

    def test_refused_specs(self):
        for spec in ("bogus", "healthy,at=3", "noalias,at=5", "refuse,answer=Q", "healthy,cols=13",
                     "silent,at=nowhere", "healthy,colour=red"):
            with self.subTest(spec=spec):
                with self.assertRaises(benchlib.BenchError) as e:
                    self.u.exec("true", dvd=spec)
                self.assertIn("--dvd " + spec + ": ", str(e.exception))


@benchlib.needs_bench
class ResetLineTest(unittest.TestCase):
    """The reset line as the unit's shell writes it: every write reaches the
    chip in order, however late the simulator reads it."""

    LINE = "/sys/zeqver/reset8288"

    def setUp(self):
        self.u = benchlib.Unit(self)

    def levels(self, script, **kw):
        """The reset lines of the log after `script` ran with the chip, each
        cut before its first colon; and the line's plain file after the run."""
        status, out = self.u.sh(script, dvd="healthy", **kw)
        self.assertEqual(status, 0, out)
        self.assertTrue(os.path.isfile(self.u.path(self.LINE)))
        return ([l.split(":")[0] for l in self.u.peer_log("dvd") if l.startswith("reset ")],
                self.u.read(self.LINE))

    def test_pulses_back_to_back(self):
        levels, left = self.levels(
            "i=0; while [ $i -lt 100 ]; do printf %s setio0 >{0}; printf %s setio1 >{0}; "
            "i=$((i+1)); done".format(self.LINE))
        self.assertEqual(levels, ['reset "setio0"', 'reset "setio1"'] * 100)
        self.assertEqual(left, b"setio1")

    def test_words_in_a_stream(self):
        # Text is cut at white space and before "setio", not where a write ends.
        writes = ["setio0setio1", "set", "io0", " junk\tsetio1\n", "setio2", "setio0", "xsetio1", "seti"]
        levels, left = self.levels("; ".join("printf '%s' >%s" % (w, self.LINE) for w in writes))
        held, released = 'reset "setio0"', 'reset "setio1"'
        self.assertEqual(levels, [held, released, held, 'reset "junk"', released, 'reset "setio2"', held,
                                  'reset "x"', released, 'reset "seti"'])
        ignored = [l for l in self.u.peer_log("dvd") if l.startswith('reset "') and "(ignored)" in l]
        self.assertEqual(len(ignored), 4, ignored)
        self.assertEqual(left, b"setio1")  # the last word, not the text after it

    def test_line_between_runs(self):
        host = self.u.path(self.LINE)
        # Nothing written: the file keeps what it held.
        self.assertEqual(self.levels("true"), ([], b"0\n"))
        # A FIFO left by a bench that died: a run with the chip or without it
        # gets the line back, and the write does not wait for a reader.
        for dvd in ("healthy", None):
            with self.subTest(dvd=dvd):
                os.remove(host)
                os.mkfifo(host)
                status, out = self.u.sh("printf %%s setio0 >%s && echo written" % self.LINE, dvd=dvd,
                                        timeout=20)
                self.assertEqual((status, out), (0, "written\n"))
                self.assertTrue(os.path.isfile(host))
                self.assertEqual(self.u.read(self.LINE), b"setio0")
        # A unit without the line: the chip makes none.
        os.remove(host)
        self.assertEqual(self.u.sh("[ -e %s ] || echo none" % self.LINE, dvd="healthy"), (0, "none\n"))
        self.assertFalse(os.path.lexists(host))


if __name__ == "__main__":
    unittest.main()
