"""The bench's MCU simulator (--mcu SPEC), driven by a stand-in for the
program's side of the link (mcu_host.py) that runs inside the unit."""
import json
import os
import random
import unittest

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = 17  # an image of 0x1001 bytes


def stm32_image(length=0x1001, seed=1):
    rnd = random.Random(seed)
    body = bytes(rnd.randrange(256) for _ in range(length - 1))
    return body + bytes([~sum(body) & 0xFF])


def stm8_image(seed=2):
    """A kind-1 image (STMK08.bin layout): customer block at 0x86B0, data
    from 0x8700, checksum at 0x9FF0; 50 data blocks."""
    rnd = random.Random(seed)
    img = bytearray(rnd.randrange(256) for _ in range(0xA000))
    img[0x86B0:0x86C0] = bytes([0, 1] * 7) + (65536 - 7).to_bytes(2, "big")
    img[0x9FF0:0x9FF3] = (sum(img[0x8000:0x9FF0]) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(img)


@benchlib.needs_bench
class McuSimTest(unittest.TestCase):
    def setUp(self):
        self.u = benchlib.Unit(self)
        with open(os.path.join(HERE, "mcu_host.py")) as f:
            self.u.write("/tmp/mcu_host.py", f.read())

    def host(self, spec, job, image=None, timeout=60):
        if image is not None:
            self.u.write("/tmp/image", image)
            job = dict(job, image="/tmp/image")
        p = self.u.exec("/usr/bin/python3", "/tmp/mcu_host.py", json.dumps(job), mcu=spec,
                        timeout=timeout)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return json.loads(p.stdout)

    def flash(self):
        return self.u.peer_file("mcu", "flash.bin")

    def log(self):
        return self.u.peer_log("mcu")

    def test_healthy_stm32_rebuilds_the_flash(self):
        img = stm32_image()
        out = self.host("healthy", {"do": "stm32"}, img)
        pages = ["%04X" % p for p in range(1, PAGES)]
        # The start phase's page request goes unanswered; the MCU asks again.
        self.assertEqual(out["codes"], ["F003", "0000", "0000", "F006"] + pages + ["F005"])
        self.assertEqual(self.flash(), img + b"\xff" * (PAGES * 256 - len(img)))
        log = self.log()
        self.assertEqual(log[0], "mcu stm32, healthy")
        for line in ("line 115200/115200 baud 8N1", "rx enter-update", "rx start -> F003 0000",
                     "retry -> 0000", "rx page 0/17 -> F006 0001", "rx page 1/17 -> 0002",
                     "rx page 16/17 -> F005", "rx leave", "end: 4352 bytes of flash"):
            self.assertIn(line, log)

    def test_version_query(self):
        def reply(spec):
            return bytes.fromhex(self.host(spec, {"do": "version"})["bytes"])

        text = b"2020.09.28 14:00:00 NOR_93_932_S32P32F32_V1.00"
        got = reply("healthy")
        # The frame, then one more byte: the program takes the text only then.
        self.assertEqual(got[:5], bytes([0x88, 0x55, 0, len(text) + 1, 0xE0]))
        self.assertEqual(got[5:-2], text)
        x = 0
        for c in got[2:-2]:
            x ^= c
        self.assertEqual(got[-2], x)
        self.assertEqual(len(got), len(text) + 7)
        self.assertEqual(reply("healthy,version=2021.01.02 03:04:05 G23P")[5:-2],
                         b"2021.01.02 03:04:05 G23P")
        # In its boot loader the MCU answers with a status frame.
        self.assertEqual(reply("healthy,mode=loader"), bytes.fromhex("88550003eaf003" + "%02x" % (
            0x03 ^ 0xEA ^ 0xF0 ^ 0x03)))
        self.assertEqual(reply("silent"), b"")
        self.assertIn("rx get-version -> version \"%s\" 00 (silent: nothing sent)" % text.decode(),
                      self.log())

    def test_stm32_faults(self):
        img = stm32_image()
        pages = ["%04X" % p for p in range(1, PAGES)]
        quick = {"do": "stm32", "window": 0.8, "windows": 2}
        cases = [
            # spec, expected codes, log line
            ("refuse,at=2", ["F003", "0000", "0000", "F006", "0001", "0002", "F004"],
             "rx page 2/17 -> F004"),
            # Later start frames are not answered.
            ("refuse,at=start,code=f001", ["F001", "none", "none"], "rx start -> F001"),
            ("badcheck,at=1", ["F003", "0000", "0000", "F006", "0001", "0002!"] + pages[2:] + ["F005"],
             "rx page 1/17 -> 0002 [badcheck]"),
            ("dropbyte,at=1", ["F003", "0000", "0000", "F006", "0001", "0002"] + pages[2:] + ["F005"],
             "rx page 1/17 -> 0002 [dropbyte: byte 2 not sent]"),
            ("silent,at=3", ["F003", "0000", "0000", "F006", "0001", "0002", "0003", "none", "none"],
             "rx page 3/17 -> 0004 (silent: nothing sent)"),
        ]
        for spec, codes, line in cases:
            with self.subTest(spec=spec):
                out = self.host(spec, quick, img)
                self.assertEqual(out["codes"], codes)
                self.assertIn(line, self.log())
        # The refused page is not written; the ones before it are.
        self.host("refuse,at=2", quick, img)
        self.assertEqual(self.flash()[:512], img[:512])
        self.assertEqual(self.flash()[512:768], b"\xff" * 256)
        # A lost request: the MCU asks again after its retry time.
        out = self.host("dropbyte,at=1,retry=300", quick, img)
        self.assertGreaterEqual(out["latency"][5], 0.29)
        self.assertIn("retry -> 0002", self.log())
        self.assertEqual(self.flash()[:len(img)], img)

    def test_stm32_timing(self):
        img = stm32_image(0x400)
        job = {"do": "stm32"}
        # slow: every answer late; gap: a pause inside each answer; paced: a
        # page takes 266 byte times at 115200 bits per second to arrive.
        for spec, least, note in (("slow,ms=150", 0.15, "[slow: 150 ms late]"),
                                  ("gap,ms=40", 0.04, "[gap: 40 ms after byte 4]"),
                                  ("healthy,baud=paced", 266 * 10 / 115200, "")):
            with self.subTest(spec=spec):
                out = self.host(spec, job, img)
                self.assertEqual(out["codes"][-1], "F005")
                answered_pages = out["latency"][4:]
                self.assertEqual(len(answered_pages), 4)
                self.assertGreaterEqual(min(answered_pages), least)
                self.assertIn("rx page 3/4 -> F005" + (" " + note if note else ""), self.log())
                self.assertEqual(self.flash(), img)
        out = self.host("healthy", {"do": "stm32"}, stm32_image(0x300))
        self.assertLess(max(out["latency"][4:]), 0.4)  # below the retry time

    def test_stm32_checks_what_it_receives(self):
        img = stm32_image()
        # A page with a bad check is asked for again at once.
        out = self.host("healthy", {"do": "stm32", "corrupt": [3]}, img)
        self.assertEqual(out["answered"][:5], [0, 1, 2, 3, 3])
        self.assertIn("rx page 3/17 (bad check) -> 0003", self.log())
        self.assertEqual(self.flash()[:len(img)], img)
        # A port at the wrong speed carries nothing the MCU understands.
        out = self.host("healthy", {"do": "stm32", "baud": 38400, "window": 0.3, "windows": 2}, img)
        self.assertEqual(out["codes"], ["none", "none"])
        self.assertIn("line 38400/38400 baud 8N1 (the MCU listens at 115200 8N1: bytes lost)",
                      self.log())
        self.assertEqual(self.flash(), b"")

    def test_stm8(self):
        img = stm8_image()
        job = {"do": "stm8", "customer": 0x86B0, "data": 0x8700}
        out = self.host("healthy,type=stm8", job, img)
        ack = {"kind": "55", "b5": 1, "b6": 1, "sum_ok": True}
        idle = {"kind": "44", "address": 0, "b5": 1, "b6": 0, "sum_ok": True}
        self.assertEqual(out["wake"], [dict(ack, address=0)])
        self.assertEqual(out["customer"], [dict(ack, address=0x100)])
        self.assertEqual(len(out["blocks"]), 50)
        for off, replies in out["blocks"]:
            self.assertEqual(replies, [dict(ack, address=off), idle])
        self.assertEqual(out["end"], [dict(ack, address=0x200)])
        flash = self.flash()
        self.assertEqual(flash[0x8700:], img[0x8700:])
        self.assertEqual(set(flash[:0x8700]), {0xFF})
        log = self.log()
        for line in ("line 38400/38400 baud 8N1", "rx wake-1", "rx wake-2", "rx wake-3 -> ack:000000",
                     "rx block 000100 customer 00 01 00 01 00 01 00 01 00 01 00 01 00 01 ff f9"
                     " -> ack:000100",
                     "rx block 008700 #0 -> ack:008700 idle:000000", "rx block 000200 end -> ack:000200"):
            self.assertIn(line, log)
        # A refused block is not written and is taken when sent again.
        out = self.host("refuse,type=stm8,at=1", job, img)
        self.assertEqual([r[0]["b6"] for _, r in out["blocks"][:3]], [1, 0, 1])
        self.assertEqual(out["blocks"][1][0], out["blocks"][2][0])
        self.assertIn("rx block 008780 #1 -> refuse:008780", self.log())
        self.assertEqual(self.flash()[0x8700:], img[0x8700:])
        # A bad sum in the answer to the customer block.
        out = self.host("badcheck,type=stm8,at=customer", job, img)
        self.assertFalse(out["customer"][0]["sum_ok"])
        self.assertTrue(out["end"][0]["sum_ok"])
        # An MCU that never wakes answers nothing and flashes nothing.
        out = self.host("silent,type=stm8,at=wake", dict(job, window=0.02), img)
        self.assertEqual(out["wake"], [])
        self.assertEqual(self.flash(), b"")


@benchlib.needs_loops
class McuStepTest(unittest.TestCase):
    """The program's STM8 update in the configuration pass against the
    simulator (the STM32 flow's runs are in test_mcu.py)."""

    def test_stm8_update(self):
        u = benchlib.Unit(self)
        u.skip_waits()
        u.set_props({"ro.product.locale.language": "en"})
        img = stm8_image()
        u.write(benchlib.UPDATE_ROOT + "/tiqa7351update/keep", "")
        u.write(benchlib.UPDATE_ROOT + "/STMK08.bin", img)
        r = u.run("1", "@pipe", benchlib.UPDATE_ROOT + "/update.zip", "1,0,0,0,0,0,0", "101",
                  mcu="healthy,type=stm8", timeout=120)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(u.peer_file("mcu", "flash.bin")[0x8700:], img[0x8700:])
        log = u.peer_log("mcu")
        self.assertIn("rx wake-3 -> ack:000000", log)
        self.assertIn("rx block 009f80 #49 -> ack:009f80 idle:000000", log)
        self.assertIn("rx block 000200 end -> ack:000200", log)
        self.assertIn("fmenu 1.update mcu software(OK)", r.lines)


if __name__ == "__main__":
    unittest.main()
