#!/usr/bin/env python3
"""A private Xvfb for scripts and tests.

The server chooses a free display itself (-displayfd: no guessing of numbers, no race with other
servers on the machine), keeps serving when its last client leaves (-noreset: without it the
server resets and refuses connections for a moment), is checked to answer before it is used, and
is stopped with SIGTERM so that it removes its own lock file and socket. It also gets SIGTERM when
the process that started it dies.

As a module:   with PrivateDisplay() as display: ... display.name (":N"), display.alive()
As a command:  xvfb.py [--ac] -- COMMAND [ARGS...]
               runs COMMAND with DISPLAY set to a private server (and VARLO_PRIVATE_DISPLAY=1),
               stops the server afterwards and exits with COMMAND's status.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1


class XvfbError(RuntimeError):
    pass


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class PrivateDisplay:
    def __init__(self, allow_any_client=False, screen="1920x1080x24", timeout=30):
        self.allow_any_client = allow_any_client
        self.screen = screen
        self.timeout = timeout
        self.proc = None
        self.name = None

    def start(self):
        if self.proc is not None:
            return self
        read_end, write_end = os.pipe()
        cmd = ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
               "-screen", "0", self.screen]
        if self.allow_any_client:
            cmd.append("-ac")  # for clients running as another user
        try:
            self.proc = subprocess.Popen(cmd, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True, preexec_fn=_die_with_parent)
        except FileNotFoundError as e:
            os.close(read_end)
            raise XvfbError("Xvfb is not installed") from e
        finally:
            os.close(write_end)
        try:
            number = self._read_display_number(read_end)
        finally:
            os.close(read_end)
        self.name = f":{number}"
        deadline = time.monotonic() + self.timeout
        while not self.alive():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise XvfbError(f"Xvfb on display {self.name} does not answer")
            time.sleep(0.05)
        return self

    def _read_display_number(self, fd):
        text = b""
        deadline = time.monotonic() + self.timeout
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            chunk = os.read(fd, 64) if ready else b""
            if not chunk:  # timed out, or the server ended without naming a display
                self.stop()
                raise XvfbError("Xvfb did not start")
            text += chunk
        return int(text.strip())

    def alive(self):
        """True while our own server is running and answers a client."""
        if self.proc is None or self.proc.poll() is not None:
            return False
        probe = subprocess.run(["xdpyinfo", "-display", self.name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=self.timeout)
        return probe.returncode == 0 and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(self.timeout)
            except subprocess.TimeoutExpired:
                raise XvfbError(f"Xvfb (pid {self.proc.pid}) did not end after SIGTERM")
        self.proc = None

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.name
        return env

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    allow_any_client = False
    if argv[:1] == ["--ac"]:
        allow_any_client = True
        argv = argv[1:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print("usage: xvfb.py [--ac] -- COMMAND [ARGS...]", file=sys.stderr)
        return 2
    try:
        display = PrivateDisplay(allow_any_client).start()
    except XvfbError as e:
        print(f"xvfb: {e}", file=sys.stderr)
        return 1
    try:
        env = display.env()
        env["VARLO_PRIVATE_DISPLAY"] = "1"
        child = subprocess.Popen(argv, env=env)
        # The command is in our process group and gets the terminal's signals itself; a SIGTERM
        # sent to us alone is passed on. Either way we wait for it before stopping the server.
        signal.signal(signal.SIGINT, lambda *_: None)
        signal.signal(signal.SIGTERM, lambda *_: child.send_signal(signal.SIGTERM))
        status = child.wait()
        return status if status >= 0 else 128 - status
    finally:
        display.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
