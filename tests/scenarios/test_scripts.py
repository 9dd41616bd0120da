"""Update scripts run by the unit's own shell (mksh): line endings, the
200-line limit, refusals, failing lines, and !(a|b) patterns."""

import os
import unittest

from benchlib import Unit, needs_bench

SCRIPT = "/tmp/s.sh"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pipe_lines(out):
    return [l for l in out.split("\n") if l.startswith(("ui_print", "zeqprint"))]


@needs_bench
class ScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = Unit()

    @classmethod
    def tearDownClass(cls):
        cls.unit.close()

    def run_script(self, content):
        self.unit.write(SCRIPT, content)
        p = self.unit.exec("probe", "phase_shfile", SCRIPT)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = p.stdout.decode("utf-8", "surrogateescape")
        result = int(out.rsplit("result ", 1)[1])
        return result, out

    def test_crlf_failures_and_separate_shells(self):
        self.unit.sh("rm -rf /tmp/w && mkdir -p /tmp/w/a /tmp/w/b /tmp/w/c /tmp/w/d")
        script = ("#!/system/bin/sh\r\n"
                  "touch /tmp/w/crlf\r\n"
                  "\r\n"
                  "false\r\n"
                  "rm -rf /tmp/w/!(a|b|crlf)\r\n"
                  "cd /tmp/w/a\n"
                  "touch here\n"
                  "X=1\n"
                  "test -z \"$X\" && touch /tmp/w/a/unset\n")
        result, out = self.run_script(script)
        self.assertEqual(result, 0)
        rc, ls = self.unit.sh("cd /tmp/w && ls")
        self.assertEqual(ls.split(), ["a", "b", "crlf"])
        # The cd did not carry over; the variable did not either.
        rc, _ = self.unit.sh("test -e /tmp/w/a/here")
        self.assertNotEqual(rc, 0)
        rc, _ = self.unit.sh("test -e /tmp/w/a/unset")
        self.assertEqual(rc, 0)
        lines = pipe_lines(out)
        self.assertIn("ui_print cmd touch /tmp/w/crlf:", lines)
        self.assertNotIn("\r", out)
        # Only the failing line gets the coded line, naming the command.
        fails = [l for l in lines if l.startswith("zeqprint 8 ") and l != "zeqprint 8 "]
        self.assertEqual(fails, ["zeqprint 8  false fail!"])

    def test_stops_after_200_lines(self):
        self.unit.sh("rm -rf /tmp/n && mkdir -p /tmp/n")
        # Short lines, so that 250 of them stay within 4096 bytes.
        body = "".join(">/tmp/n/%d\n" % i for i in range(1, 251))
        result, _ = self.run_script("#!/system/bin/sh\n" + body)
        self.assertEqual(result, 0)
        rc, ls = self.unit.sh("ls /tmp/n")
        names = sorted(int(n) for n in ls.split())
        self.assertEqual(names, list(range(1, 201)))

    def test_refusals_run_nothing(self):
        cases = [
            ("#!/bin/sh\ntouch /tmp/refused\n", "/tmp/s.sh file type err!"),
            ("\ntouch /tmp/refused\n", "/tmp/s.sh file type err!"),
            ("#!/system/bin/sh\ntouch /tmp/refused\n" + "#" * 4100, "/tmp/s.sh size cannot big than 4k !"),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                self.unit.sh("rm -f /tmp/refused")
                result, out = self.run_script(content)
                self.assertEqual(result, -1)
                self.assertIn(message, out)
                self.assertEqual(pipe_lines(out), [])
                rc, _ = self.unit.sh("test -e /tmp/refused")
                self.assertNotEqual(rc, 0)
        # Exactly 4096 bytes runs.
        head = "#!/system/bin/sh\ntouch /tmp/refused\n"
        result, _ = self.run_script(head + "#" * (4096 - len(head)))
        self.assertEqual(result, 0)
        rc, _ = self.unit.sh("test -e /tmp/refused")
        self.assertEqual(rc, 0)

    def test_insmod(self):
        self.unit.write("/tmp/m.ko", b"\x7fELF module")
        self.unit.sh("rm -f /tmp/l.ko && ln -s m.ko /tmp/l.ko")
        records = os.path.join(self.unit.dir, "records", "modules")
        if os.path.exists(records):
            os.remove(records)
        p = self.unit.exec("probe", "insmod", "/tmp/m.ko")
        self.assertEqual(p.stdout.decode(), " insmod /tmp/m.ko ok  !\nresult 0\n")
        # The bench records the load instead of reaching the host's kernel.
        self.assertEqual(read(records), b"/tmp/m.ko \n")
        # A final symbolic link is not followed.
        p = self.unit.exec("probe", "insmod", "/tmp/l.ko")
        self.assertEqual(p.stdout.decode(), "insmod /tmp/l.ko fail !\nresult -1\n")
        self.assertIn("insmod: failed to open /tmp/l.ko: Too many levels of symbolic links",
                      p.stderr.decode())
        self.assertEqual(read(records), b"/tmp/m.ko \n")


if __name__ == "__main__":
    unittest.main()
