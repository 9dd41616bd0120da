"""The bench's socket peers: the HDMI bridge (--hdmi SPEC) on /dev/i2c-0 and
the FM tuner (--fm SPEC) on /dev/qmvradio, driven by a client of the socket
format (peer_client.py) that runs inside the unit."""
import json
import os
import random
import unittest

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
FLASH = 1 << 20
KEY, KEY_END = 0x6000, 0x611E
NAME_REQUEST = 0xC004F60F


def rnd_bytes(n, seed):
    r = random.Random(seed)
    return bytes(r.randrange(256) for _ in range(n))


def nor(flash, addr, data):
    """Programming as NOR flash does it: bits can only be cleared."""
    for i, b in enumerate(data):
        flash[addr + i] &= b


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.u = benchlib.Unit(self)
        with open(os.path.join(HERE, "peer_client.py")) as f:
            self.u.write("/tmp/peer_client.py", f.read())

    def client(self, steps, hdmi=None, fm=None):
        p = self.u.exec("/usr/bin/python3", "/tmp/peer_client.py", json.dumps(steps), hdmi=hdmi, fm=fm)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return json.loads(p.stdout)

    def refusal(self, **spec):
        """What the bench says when it refuses a SPEC."""
        with self.assertRaises(benchlib.BenchError) as c:
            self.u.exec("true", **spec)
        return str(c.exception)

    def log(self, peer):
        return self.u.peer_log(peer)

    def steps_of(self, peer):
        """The transaction lines, without their numbers."""
        return [l.split(" ", 1)[1] for l in self.log(peer) if l.startswith("#")]


@benchlib.needs_bench
class HdmiSimTest(PeerTest):
    def test_registers_erase_program_and_read_back(self):
        seed = bytearray(rnd_bytes(0x7000, 1))
        seed_path = os.path.join(self.u.dir, "seed.bin")
        with open(seed_path, "wb") as f:
            f.write(seed)
        a, b, k = rnd_bytes(16, 2), rnd_bytes(16, 3), rnd_bytes(16, 4)
        steps = [["chipid"], ["config"], ["prologue"]]
        steps += [["read", KEY + 16 * i, 16 if i < 17 else 14] for i in range(18)]
        steps += [["write", 0x20, a.hex()],              # over the seed, without an erase
                  ["erase"],
                  ["write", 0x0, a.hex()], ["write", 0x0, b.hex()],   # twice: their AND
                  ["write", 0x6110, k.hex()], ["writeend"],
                  ["prologue"], ["read", 0x0, 16], ["read", 0x6110, 16], ["read", 0xFFFFF, 1]]
        out = self.client(steps, hdmi="healthy,flash=" + seed_path)
        self.assertTrue(all(s == 0 for r in out for s in (r[0] if isinstance(r[0], list) else r)))
        self.assertEqual(out[0][1], 0x1605)
        self.assertEqual(out[2][1], 0x25)
        key = "".join(r[1] for r in out[3:21])
        self.assertEqual(key, seed[KEY:KEY_END].hex())
        expect = bytearray(b"\xff" * FLASH)
        nor(expect, 0, a)
        nor(expect, 0, b)
        nor(expect, 0x6110, k)
        got = out[-4:]
        self.assertEqual(got[1][1], expect[0:16].hex())
        self.assertEqual(got[2][1], expect[0x6110:0x6120].hex())
        self.assertEqual(got[3][1], "ff")
        self.assertEqual(self.u.peer_file("hdmi", "flash.bin"), bytes(expect))

        log = self.log("hdmi")
        self.assertEqual(log[0], "hdmi lt6911c at 0x2b, healthy,flash=%s; chip id 0x1605; flash %s "
                         "(28672 bytes, then 0xff)" % (seed_path, seed_path))
        lines = self.steps_of("hdmi")
        for line in ("w ff=80 | chip-id 1/5", "r 00[1] -> 16 | chip-id 4/5",
                     "r 01[1] -> 05 | chip-id 5/5", "w 5a=82 | config 8/8",
                     "r 02[1] -> 25 | prologue 4/9", "w 02=05 | prologue 5/9",
                     "w 02=25 | prologue 6/9",
                     "r 5f[14] -> " + " ".join("%02x" % c for c in seed[0x6110:KEY_END])
                     + " | read-chunk 10/10: read 0x006110 (key block)",
                     "w 5a=82 | erase 10/10: flash erased",
                     "w 59 <- 16 bytes: " + " ".join("%02x" % c for c in b) + " | write-chunk 7/13",
                     "w 5d=10 | write-chunk 10/13",
                     "w 5a=82 | write-end 2/2"):
            self.assertIn(line, lines)
        programmed = [l.split(": ", 2)[-1] for l in lines if "write-chunk 13/13" in l]
        self.assertEqual(programmed[1], "programmed 0x000000")
        self.assertRegex(programmed[2], r"^programmed 0x000000; \d+ bytes kept 0 bits the data has at 1$")
        self.assertEqual(programmed[3], "programmed 0x006110 (key block)")
        self.assertRegex(programmed[0], r"^programmed 0x000020; \d+ bytes kept")
        self.assertEqual(log[-1], "end: %d transactions, 0 unknown, 0 not taken, 0 unfinished sequences; "
                         "done: chip-id 1, config 1, prologue 2, read-chunk 21, write-chunk 4, "
                         "write-end 1, erase 1" % len(lines))

    def test_whole_update_keeps_the_key(self):
        """The update's traffic as the updater drives it: the flash ends as the
        file with the seeded key block over 0x6000 to 0x611D; nothing is
        unknown."""
        seed = rnd_bytes(0x8000, 7)
        fw = rnd_bytes(0x6200 + 5, 8)   # through the key block, a short last chunk
        seed_path = os.path.join(self.u.dir, "seed.bin")
        with open(seed_path, "wb") as f:
            f.write(seed)
        self.u.write("/tmp/fw.bin", fw)
        r = self.client([["update", "/tmp/fw.bin"]], hdmi="flash=" + seed_path)[0]
        self.assertEqual((r["id"], r["failed"]), (0x1605, 0))
        self.assertEqual(r["key"], seed[KEY:KEY_END].hex())
        chunks = -(-len(fw) // 16)
        self.assertEqual(r["transactions"], 5 + 8 + 4 * 9 + 18 * 10 + 10 + chunks * 13 + 2 + chunks * 10
                         + 18 * 13 + 2)
        expect = fw[:KEY] + seed[KEY:KEY_END] + fw[KEY_END:]
        expect += b"\xff" * (FLASH - len(expect))
        flash = self.u.peer_file("hdmi", "flash.bin")
        self.assertEqual(flash, expect)
        back = bytes.fromhex(r["readback"])
        self.assertEqual(len(back), len(fw))
        # Read back before the key went back: 0xff over the key block.
        self.assertEqual(back, fw[:KEY] + b"\xff" * (KEY_END - KEY) + fw[KEY_END:])
        self.assertEqual(self.log("hdmi")[-1], "end: %d transactions, 0 unknown, 0 not taken, "
                         "0 unfinished sequences; done: chip-id 1, config 1, prologue 4, read-chunk %d, "
                         "write-chunk %d, write-end 2, erase 1" % (r["transactions"], 18 + chunks, chunks + 18))

    def test_transactions_that_fit_no_sequence(self):
        d = rnd_bytes(16, 5)
        out = self.client([
            ["erase"],
            ["w", 0x5A, 0x86], ["w", 0x5A, 0x82], ["w", 0x5E, 0xEF],   # a write chunk broken off
            ["prologue"],
            ["w", 0x5A, 0x99],                                         # no sequence has it
            ["r", 0x5F, 4],                                            # data outside a read chunk
            ["w", 0xFF, 0x90], ["write", 0x40, d.hex()],               # a chunk in the wrong bank
            ["w", 0xFF, 0x80],
            ["at", 0x50], ["w", 0x01, 0x02], ["r", 0x00, 1], ["at", 0x2B],
            ["raw", "5702"],                                           # a short plain write
            ["raw", "51"],                                             # no such request
            ["raw", "5400"],                                           # a transfer without messages
            ["raw", "542b" + "2b010100" * 43],                         # over 42 messages
            ["raw", "572b0300" + "0102"],                              # a length that does not fit
            ["r", 0x00, 1],                                            # and the bus still works
        ], hdmi="healthy")
        self.assertEqual(out[6], [0, "00000000"])
        self.assertEqual(out[11:13], [6, [6, ""]])
        self.assertEqual(out[14:19], ["16", "16", "16", "16", "16"])
        self.assertEqual(out[19][0], 0)
        lines = self.steps_of("hdmi")
        for line in ("w 5a=86 | write-chunk 1/13 unfinished", "w 5e=ef | write-chunk 3/13 unfinished",
                     "w 5a=99 | unknown", "r 5f[4] -> 00 00 00 00 | unknown",
                     "w 5a=86 | unknown", "w 59 <- 16 bytes: " + " ".join("%02x" % c for c in d) + " | unknown",
                     "w@50 01=02 -> ENXIO (no device at 0x50) | not taken",
                     "r@50 00[1] -> ENXIO (no device at 0x50) | not taken",
                     "request of 2 bytes (first byte 57) -> EINVAL (not understood) | not taken",
                     "request of 1 bytes (first byte 51) -> EINVAL (not understood) | not taken",
                     "w ff=80 | chip-id|config|prologue|erase 1 unfinished", "r 00[1] -> 00 | unknown"):
            self.assertIn(line, lines)
        # The chunk in bank 0x90 programmed nothing.
        self.assertEqual(self.u.peer_file("hdmi", "flash.bin"), b"\xff" * FLASH)
        self.assertRegex(self.log("hdmi")[-1], r"^end: \d+ transactions, 17 unknown, 7 not taken, "
                         r"2 unfinished sequences; done: chip-id 0, config 0, prologue 1, ")

    def test_faults(self):
        d = rnd_bytes(16, 6)
        # nobus: no node at all.
        self.assertEqual(self.client([["stat", "/dev/i2c-0"]], hdmi="nobus"), [False])
        self.assertIn("no /dev/i2c-0 in the unit (nobus)", self.log("hdmi"))
        # nodevice: the bus opens, nothing answers.
        out = self.client([["stat", "/dev/i2c-0"], ["w", 0xFF, 0x80], ["r", 0x00, 1], ["chipid"]],
                          hdmi="nodevice")
        self.assertEqual(out[:3], [True, 6, [6, ""]])
        self.assertEqual(out[3], [[6] * 5, None])
        self.assertIn("w ff=80 -> ENXIO (no device) | not taken", self.steps_of("hdmi"))
        # Another chip.
        self.assertEqual(self.client([["chipid"]], hdmi="chipid=0x1606")[0], [[0] * 5, 0x1606])
        # A NAK on transaction 3 (the bank switch to 0xA0): the id reads then
        # come from bank 0x80.
        out = self.client([["chipid"], ["chipid"]], hdmi="nak,at=3")
        self.assertEqual(out, [[[0, 0, 6, 0, 0], 0], [[0] * 5, 0x1605]])
        lines = self.steps_of("hdmi")
        self.assertEqual(lines[:5], ["w ff=80 | chip-id|config|prologue|erase 1 unfinished",
                                     "w ee=01 | chip-id|config|prologue|erase 2 unfinished",
                                     "w ff=a0 -> ENXIO (nak) | not taken",
                                     "r 00[1] -> 00 | unknown", "r 01[1] -> 00 | unknown"])
        # A bit flipped on its way back; the flash itself holds the data.
        out = self.client([["erase"], ["prologue"], ["write", 0x10, d.hex()], ["writeend"],
                           ["read", 0x10, 16]], hdmi="flip,addr=0x12,bit=3")
        want = bytearray(d)
        want[2] ^= 0x08
        self.assertEqual(out[4][1], want.hex())
        self.assertEqual(self.u.peer_file("hdmi", "flash.bin")[0x10:0x20], d)
        self.assertIn("read 0x000010; bit 3 of 0x000012 flipped", self.steps_of("hdmi")[-1])
        # An erase that takes 1.5 s: a chunk programmed before it ends is lost.
        out = self.client([["erase"], ["prologue"], ["write", 0x0, d.hex()], ["sleep", 1.6],
                           ["write", 0x10, d.hex()], ["writeend"]], hdmi="slowerase,ms=1500")
        flash = self.u.peer_file("hdmi", "flash.bin")
        self.assertEqual(flash[:0x10], b"\xff" * 16)
        self.assertEqual(flash[0x10:0x20], d)
        lines = self.steps_of("hdmi")
        self.assertIn("w 5a=82 | erase 10/10: flash erased, busy for 1500 ms (slowerase)", lines)
        self.assertIn("w 5a=82 | write-chunk 13/13: erase still running: nothing programmed at 0x000000",
                      lines)

    def test_busy_client_does_not_hold_up_another_open(self):
        took = self.client([["busyopen", 2]], hdmi="healthy")[0]
        self.assertLess(took, 1)

    def test_refused_specs(self):
        for spec, why in (("nak", "nak needs at=N"), ("healthy,at=3", "at= belongs to nak"),
                          ("flip,bit=8", "bad setting bit=8"), ("loud", "unknown behaviour loud"),
                          ("flash=/nonexistent", "cannot read the flash image /nonexistent")):
            with self.subTest(spec=spec):
                self.assertIn(why, self.refusal(hdmi=spec))
        big = os.path.join(self.u.dir, "big.bin")
        with open(big, "wb") as f:
            f.truncate(FLASH + 1)
        self.assertIn("more than the bridge's 1 MiB flash", self.refusal(hdmi="flash=" + big))


@benchlib.needs_bench
class FmSimTest(PeerTest):
    MODULE = "/lib/modules/nxp685x_fm.ko"

    def records(self):
        path = os.path.join(self.u.dir, "records", "modules")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def test_node_follows_the_module_load(self):
        out = self.client([["stat", "/dev/qmvradio"], ["sleep", 0.5], ["stat", "/dev/qmvradio"],
                           ["insmod"], ["wait", 5], ["fmopen"], ["ioctl", NAME_REQUEST],
                           ["ioctl", 0x1234], ["fmclose"], ["fmopen"]], fm="healthy,delay=300")
        self.assertEqual(out[:3], [False, None, False])
        self.assertEqual(out[3], " insmod %s ok  !\nresult 0\n" % self.MODULE)
        self.assertGreaterEqual(out[4], 0.25)
        self.assertLess(out[4], 3)
        self.assertEqual(out[5], 0)
        self.assertEqual(out[6], [0, (b"nxp6851" + bytes(256 - 7)).hex()])
        self.assertEqual(out[7], [22, ""])
        self.assertEqual(out[9], 0)
        log = self.log("fm")
        self.assertEqual(log[0], 'fm tuner, healthy,delay=300; name "nxp6851"; /dev/qmvradio 300 ms '
                         'after the load of %s' % self.MODULE)
        for line in ("module load recorded: %s; the node follows in 300 ms" % self.MODULE,
                     "open -> 0", 'ioctl 0xc004f60f -> 0: "nxp6851"',
                     "ioctl 0x00001234 -> EINVAL (not the name request)", "close",
                     "end: node made, 2 opens, 2 requests"):
            self.assertIn(line, log)
        # A load recorded by an earlier run does not count; the name fills
        # the whole buffer when it is 256 bytes long.
        name = "nxp" + "x" * 253
        out = self.client([["sleep", 0.3], ["stat", "/dev/qmvradio"], ["insmod"], ["wait", 5],
                           ["ioctl", NAME_REQUEST, "ab" * 256]], fm="name=" + name)
        self.assertEqual(out[1], False)
        self.assertLess(out[3], 1)
        self.assertEqual(out[4], [0, name.encode().hex()])
        self.assertIn('ioctl 0xc004f60f -> 0: "%s" (no terminating zero)' % name, self.log("fm"))
        # The rest of the buffer stays as the caller left it.
        out = self.client([["insmod"], ["wait", 5], ["ioctl", NAME_REQUEST, "ab" * 256]], fm="name=tda7708")
        self.assertEqual(out[2], [0, (b"tda7708\0" + b"\xab" * 248).hex()])
        # An empty name: the buffer starts with a zero.
        out = self.client([["insmod"], ["wait", 5], ["ioctl", NAME_REQUEST, "ab" * 256]], fm="name=")
        self.assertEqual(out[2], [0, (b"\0" + b"\xab" * 255).hex()])

    def test_faults(self):
        # absent: the load goes through, the node never comes.
        out = self.client([["insmod"], ["wait", 1.5]], fm="absent")
        self.assertEqual(out, [" insmod %s ok  !\nresult 0\n" % self.MODULE, None])
        self.assertIn("module load recorded: %s; the node stays absent (absent)" % self.MODULE,
                      self.log("fm"))
        out = self.client([["insmod"], ["wait", 5], ["fmopen"]], fm="failopen")
        self.assertEqual(out[2], 19)
        self.assertIn("open -> ENODEV (failopen)", self.log("fm"))
        out = self.client([["insmod"], ["wait", 5], ["ioctl", NAME_REQUEST]], fm="failioctl")
        self.assertEqual(out[2][0], 5)
        self.assertIn("ioctl 0xc004f60f -> EIO (failioctl)", self.log("fm"))
        # insmod=fail: the loader fails the load and records nothing; no node.
        before = self.records()
        out = self.client([["insmod"], ["wait", 1]], fm="insmod=fail")
        self.assertEqual(out, ["insmod %s fail !\nresult -1\n" % self.MODULE, None])
        self.assertEqual(self.records(), before)
        # A run without --fm loads it again.
        out = self.client([["insmod"]])
        self.assertEqual(out, [" insmod %s ok  !\nresult 0\n" % self.MODULE])
        self.assertEqual(self.records(), before + self.MODULE.encode() + b" \n")
        self.assertEqual(self.client([["stat", "/dev/qmvradio"]]), [False])

    def test_refused_specs(self):
        for spec in ("loud", "delay=x", "insmod=maybe", "name=" + "n" * 257, "colour=red"):
            with self.subTest(spec=spec):
                self.assertIn("--fm " + spec, self.refusal(fm=spec))


if __name__ == "__main__":
    unittest.main()
