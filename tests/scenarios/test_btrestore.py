"""The Bluetooth stack restore among the content pass's clean-up steps: the
package's copies replace the files in /oem, missing ones come from the
system's reserve copies, with their modes and labels and the marker lines."""

import re
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONTENT = "2,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
RESERVE = "/system/res/bluetooth/"
OEMFS = "u:object_r:oemfs:s0"


@needs_loops
class BluetoothRestore(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def test_restore(self):
        # Reserve copies of the system, all 644 as shipped; brlinkd has none.
        for name in ("gocsdk", "libbrlink.so", "config.ini", "gocsdk7", "TL.INI", "blink",
                     "libwapm.so"):
            self.unit.write(RESERVE + name, "reserve " + name + "\n")
        # What the package left: a new gocsdk and a new ring tone; blink and
        # libwapm.so are in place already.
        rc, out = self.unit.sh(
            "mkdir -p /oem/app /oem/bin /oem/lib && echo new gocsdk > /oem/app/gocsdk && "
            "echo old gocsdk > /oem/bin/gocsdk && chmod 600 /oem/bin/gocsdk && "
            "echo new ring > /oem/app/ring.mp3 && "
            "echo own blink > /oem/bin/blink && chmod 700 /oem/bin/blink && "
            "echo own wapm > /oem/lib/libwapm.so && chmod 600 /oem/lib/libwapm.so",
            mounted=["/oem"])
        self.assertEqual(rc, 0, out)

        r = self.unit.run("1", "@pipe", ARG, CONTENT,
                          mounted=["root", "/cache", "/data", "/oem"])
        self.assertEqual(r.status, 0, r.console)

        c = r.console
        self.assertIn("CheckAndRestoreBtFiles ccc\n", c)
        for cmd in ("mv  /oem/app/gocsdk /oem/bin/gocsdk",
                    "cp -rf /system/res/bluetooth/libbrlink.so /oem/lib/libbrlink.so",
                    "cp -rf /system/res/bluetooth/TL.INI /oem/etc/brlink/TL.INI",
                    "cp -rf /system/res/bluetooth/config.ini /oem/config.ini",
                    "mv  /oem/app/ring.mp3 /oem/ring.mp3",
                    "cp -rf /system/res/bluetooth/gocsdk7 /oem/bin/gocsdk7"):
            self.assertIn(cmd + "  \n", c)
        # Files in place without a package copy are left alone.
        self.assertNotIn("/oem/bin/blink ", c)
        self.assertNotIn("libwapm.so  \n", c)
        # Markers of the daemons that exist, in their order; brlinkd has none.
        markers = re.findall(r"(?m)^(7777777 66    |66666666 77   |88888888  66  |"
                             r"99999 66    |2222 66    |blink5 66    )$", c)
        self.assertEqual(markers, ["7777777 66    ", "66666666 77   "])
        self.assertTrue(c.index("66666666 77   \n") < c.index("CheckAndRestoreBtFiles exit : 16 \n"))

        rc, out = self.unit.sh(
            "cd /oem && stat -c '%n %a' bin lib etc etc/brlink bin/* lib/* etc/brlink/* "
            "config.ini ring.mp3", mounted=["/oem"])
        self.assertEqual(rc, 0, out)
        self.assertEqual(dict(l.split() for l in out.splitlines()), {
            "bin": "755", "lib": "755", "etc": "755", "etc/brlink": "755",
            "bin/gocsdk": "755", "bin/gocsdk7": "755", "bin/blink": "700",
            "lib/libbrlink.so": "644", "lib/libwapm.so": "600",
            "etc/brlink/TL.INI": "755", "config.ini": "755", "ring.mp3": "755"})
        # The package's copies left /oem/app; the contents are the right ones.
        rc, out = self.unit.sh("cd /oem && ls -A app && echo -- && cat bin/gocsdk bin/blink "
                               "lib/libwapm.so ring.mp3 config.ini", mounted=["/oem"])
        self.assertEqual(out, "--\nnew gocsdk\nown blink\nown wapm\nnew ring\n"
                              "reserve config.ini\n")

        got = self.unit.labels("oem",
                     ["/bin", "/etc/brlink", "/bin/gocsdk", "/bin/blink", "/bin/gocsdk7",
                      "/lib/libbrlink.so", "/lib/libwapm.so", "/config.ini", "/ring.mp3"])
        self.assertEqual(got, {
            "/bin": None,  # there before the run
            # Made by the step: a new node is labelled through setfscreatecon,
            # which the bench cannot record.
            "/etc/brlink": None,
            "/bin/gocsdk": "u:object_r:gocsdk_exec:s0",
            "/bin/blink": "u:object_r:blink_exec:s0",
            "/bin/gocsdk7": OEMFS,
            "/lib/libbrlink.so": OEMFS,
            "/lib/libwapm.so": None,
            "/config.ini": OEMFS,
            "/ring.mp3": OEMFS,
        })

    def test_oem_mounted_first(self):
        # Recovery left /oem unmounted: the folders land on the volume.
        r = self.unit.run("1", "@pipe", ARG, CONTENT, mounted=["root", "/cache", "/data"])
        self.assertEqual(r.status, 0, r.console)
        rc, out = self.unit.sh("cd /oem && find . ! -name lost+found | sort", mounted=["/oem"])
        self.assertEqual(out.split(), [".", "./bin", "./etc", "./etc/brlink", "./lib"])

    def test_nothing_to_restore(self):
        r = self.unit.run("1", "@pipe", ARG, CONTENT,
                          mounted=["root", "/cache", "/data", "/oem"])
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("CheckAndRestoreBtFiles ccc\nensure_path_mounted_at /oem\n CheckAndRestoreBtFiles exit : 16 \n",
                      r.console)
        rc, out = self.unit.sh("cd /oem && find . ! -name lost+found | sort", mounted=["/oem"])
        self.assertEqual(out.split(), [".", "./bin", "./etc", "./etc/brlink", "./lib"])
