#!/usr/bin/env python3
"""The private Xvfb of the scripts and the end-to-end tests (xvfb.py), two at a time as two test
runs side by side would have them: each gets its own display, keeps answering after its last
client left (no reset), and leaves neither lock file nor socket once stopped."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from xvfb import PrivateDisplay  # noqa: E402


def answers(name):
    return subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class PrivateDisplayTest(unittest.TestCase):
    def test_two_servers_side_by_side(self):
        with PrivateDisplay() as first, PrivateDisplay() as second:
            self.assertNotEqual(first.name, second.name)
            # Clients come and go; the server must accept every next one.
            for _ in range(30):
                self.assertTrue(answers(first.name))
                self.assertTrue(answers(second.name))
            numbers = [d.name[1:] for d in (first, second)]
            pids = [d.proc.pid for d in (first, second)]
        for n, pid in zip(numbers, pids):
            self.assertFalse(Path(f"/tmp/.X{n}-lock").exists(), f"lock of :{n} left behind")
            self.assertFalse(Path(f"/tmp/.X11-unix/X{n}").exists(), f"socket of :{n} left behind")
            self.assertFalse(Path(f"/proc/{pid}").exists(), f"Xvfb {pid} still running")

    def test_a_stopped_server_is_not_alive(self):
        display = PrivateDisplay().start()
        self.assertTrue(display.alive())
        proc = display.proc
        display.stop()
        self.assertFalse(display.alive())
        self.assertEqual(proc.returncode, 0)  # SIGTERM: Xvfb ends normally


if __name__ == "__main__":
    unittest.main()
