"""The end-to-end scenarios, run inside private mount and network namespaces (see run_e2e.py)."""

import base64
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
sys.path.insert(0, str(SUPPORT))
from xvfb import PrivateDisplay  # noqa: E402
APP_ARGS = ["--first-argument", "two words"]
NOBODY = 65534
PAGE = """<!doctype html><html><head><title>Listings</title>
<script>
function report(when) {
  fetch('/marker?when=' + when + '&value=' + String(window.__VARLO_DESKTOP__ === true));
}
report('inline');
addEventListener('DOMContentLoaded', () => report('ready'));
addEventListener('load', () => report('load'));
setTimeout(() => report('later'), 1500);
</script></head><body><h1>Listings</h1></body></html>
"""


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_until(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def tree_digest(root):
    """A digest of a directory tree: names, kinds, permission bits, link targets and contents."""
    h = hashlib.sha256()
    root = Path(root)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = Path(dirpath) / name
            st = p.lstat()
            h.update(f"{p.relative_to(root)}\0{st.st_mode:o}\0".encode())
            if p.is_symlink():
                h.update(os.readlink(p).encode())
            elif p.is_file():
                h.update(p.read_bytes())
    return h.hexdigest()


def file_digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def set_child_subreaper():
    # The relaunched application is a grandchild: become its reaper so its exit status is ours to read.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class World:
    """The namespace's fixed parts: loopback, host names, trust store, HTTPS server and X display."""

    def __init__(self, run_dir, name):
        self.run_dir = run_dir
        self.state = json.loads((run_dir / "state.json").read_text())
        # Scenarios may run side by side: each world's own files live in a folder of its own.
        self.dir = run_dir / "worlds" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.procs = []
        self.xvfb = None

    def start(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # GLib resolves with AI_ADDRCONFIG, which finds no IPv4 name while the only addresses are
        # loopback ones: give lo one more (a documentation address; nothing is ever sent to it).
        subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
        hosts = self.dir / "hosts"
        hosts.write_text(f"127.0.0.1 localhost {self.state['site_host']} {self.state['update_host']}\n"
                         "::1 localhost\n")
        subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
        subprocess.run(["mount", "--bind", str(self.run_dir / "tls" / "ca.pem"),
                        "/etc/ssl/certs/ca-certificates.crt"], check=True)

        self.routes_file = self.dir / "routes.json"
        self.requests_file = self.dir / "requests.jsonl"
        self.set_routes()
        port_file = self.dir / "port"
        self.server = subprocess.Popen(
            ["python3", str(SUPPORT / "https_server.py"), "--routes", str(self.routes_file),
             "--port-file", str(port_file), "--cert", str(self.run_dir / "tls" / "server.pem"),
             "--key", str(self.run_dir / "tls" / "server.key"), "--log", str(self.requests_file),
             "--port", "443"], stdout=subprocess.DEVNULL)
        self.procs.append(self.server)
        wait_until(port_file.exists, 20, "the HTTPS server")

        # The X sockets of this world stay in it. In a network namespace of its own, an X server
        # finds every display's abstract socket free and would replace the socket file of a
        # display in use outside (then give up on that display's lock), cutting that display's
        # clients off; a private socket folder keeps the worlds and the machine's displays apart.
        # The lock files in /tmp stay shared, so each display number is still taken once.
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
        # Any client: the scenario that runs the application as an unprivileged user needs it too.
        self.xvfb = PrivateDisplay(allow_any_client=True).start()
        self.display = self.xvfb.name

    def stop(self):
        if self.xvfb is not None:
            self.xvfb.stop()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def set_routes(self, manifest=None, manifest_status=200, archive=None, archive_fault=None):
        s = self.state
        routes = {
            s["site_path"]: {"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"}, "body": PAGE},
            "/marker": {"status": 204},
        }
        if manifest_status == 200:
            routes[s["manifest_path"]] = {"status": 200, "headers": {"Content-Type": "application/json"},
                                          "body": manifest if manifest is not None else self.manifest_text()}
        else:
            routes[s["manifest_path"]] = {"status": manifest_status}
        archive_route = {"status": 200, "headers": {"Content-Type": "application/octet-stream"},
                         "body_file": str(archive or Path(s["releases"]) / s["archive_name"])}
        if archive_fault:
            archive_route["fault"] = archive_fault
            archive_route["stall_seconds"] = 120
        routes[f"{s['release_dir_path']}/{s['archive_name']}"] = archive_route
        tmp = self.routes_file.with_suffix(".tmp")
        tmp.write_text(json.dumps({"default": {"status": 404}, "routes": routes}))
        os.replace(tmp, self.routes_file)

    def manifest_text(self):
        return (Path(self.state["releases"]) / "manifest.json").read_text()

    def requests(self):
        if not self.requests_file.exists():
            return []
        lines = self.requests_file.read_text().splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def request_count(self, prefix, since=0):
        return sum(1 for r in self.requests()[since:] if r["path"].startswith(prefix))


class DialogWatcher(threading.Thread):
    """Records every dialog window that appears, by title, while a scenario runs."""

    TITLES = ("Update available", "Update failed")

    def __init__(self, display):
        super().__init__(daemon=True)
        self.display = display
        self.seen = {}  # window id -> title
        self.stop_flag = False

    def run(self):
        while not self.stop_flag:
            for title in self.TITLES:
                for wid in find_windows(self.display, title):
                    self.seen.setdefault(wid, title)
            time.sleep(0.15)

    def titles(self):
        return sorted(self.seen.values())


def find_windows(display, title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True, env=dict(os.environ, DISPLAY=display))
    return [w for w in out.stdout.split() if w]


def press(display, window, key):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=False, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=env, check=False, timeout=10)


class Scenario:
    """One run of the application from a freshly installed old bundle."""

    def __init__(self, world, name, user=None):
        self.world = world
        self.name = name
        self.user = user
        s = world.state
        self.dir = world.run_dir / "scenarios" / name
        shutil.rmtree(self.dir, ignore_errors=True)
        self.apps = self.dir / "Applications"
        self.bundle = self.apps / "Varlo.app"
        self.exe = self.bundle / "Contents" / "MacOS" / "varlo"
        self.tmp = self.dir / "tmp"
        self.home = self.dir / "home"
        for d in (self.apps, self.tmp, self.home):
            d.mkdir(parents=True)
        shutil.copytree(s["old_bundle"], self.bundle, symlinks=True)
        os.chmod(self.dir, 0o755)
        os.chmod(self.dir.parent, 0o755)
        if user is not None:
            # The bundle's folder stays root's and not writable by the user; the rest is theirs.
            for d in (self.tmp, self.home):
                shutil.chown(d, user, user)
        self.old_digest = tree_digest(self.bundle)
        self.stderr_path = self.dir / "stderr.txt"
        self.watcher = DialogWatcher(world.display)
        self.proc = None
        self.stderr_file = None
        self.first_request = len(world.requests())  # requests before the start

    def start(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.world.display,
            "HOME": str(self.home),
            "TMPDIR": str(self.tmp),
            "XDG_CACHE_HOME": str(self.home / "cache"),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_RUNTIME_DIR": str(self.home / "runtime"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
        }
        (self.home / "runtime").mkdir(mode=0o700, exist_ok=True)
        if self.user is not None:
            shutil.chown(self.home / "runtime", self.user, self.user)
        self.stderr_file = open(self.stderr_path, "wb")
        kw = {}
        if self.user is not None:
            kw = {"user": self.user, "group": self.user, "extra_groups": []}
        self.proc = subprocess.Popen([str(self.exe)] + APP_ARGS, env=env, cwd=str(self.home),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file, **kw)
        self.watcher.start()

    def stderr_lines(self):
        text = self.stderr_path.read_text(errors="replace")
        # WebKit and GLib may print their own warnings; the program's own lines are the update flow's.
        return [line for line in text.splitlines()
                if line.startswith(("update ", "updater ", "failed to restart"))]

    def requests_since_start(self, prefix):
        return self.world.request_count(prefix, self.first_request)

    def wait_marker(self):
        def seen():
            hits = [r["path"] for r in self.world.requests()[self.first_request:] if r["path"].startswith("/marker")]
            return hits if any("when=later" in h for h in hits) else None
        hits = wait_until(seen, 60, "the listings page's marker reports")
        for when in ("inline", "load", "later"):
            check(any(f"when={when}&value=true" in h for h in hits),
                  f"the page did not see window.__VARLO_DESKTOP__ at {when}: {hits}")

    def wait_dialog(self, title, timeout=60):
        return wait_until(lambda: next((w for w, t in self.watcher.seen.items() if t == title
                                        and w in find_windows(self.world.display, title)), None),
                          timeout, f'the "{title}" dialog')

    def main_window(self, pid_alive_check=True):
        wins = find_windows(self.world.display, "Varlo")
        check(wins, "the main window is not shown")
        return wins[0]

    def quit_app(self, proc_wait):
        press(self.world.display, self.main_window(), "ctrl+q")
        return proc_wait(30)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the application did not end within {timeout} s")

    def temp_leftovers(self):
        return sorted(p.name for p in self.tmp.iterdir())

    def finish(self):
        self.watcher.stop_flag = True
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.stderr_file is not None:
            self.stderr_file.close()


def relaunched_process(exe):
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == str(exe):
                return int(entry.name)
        except OSError:
            continue
    return None


# ---------------------------------------------------------------------------------------------
# Scenarios. Each takes (world, scenario) and raises Failure on the first unmet expectation.
# ---------------------------------------------------------------------------------------------

def no_update(world, sc):
    world.set_routes(manifest_status=204)
    sc.start()
    sc.wait_marker()
    time.sleep(2)
    check(sc.watcher.titles() == [], f"dialogs seen: {sc.watcher.titles()}")
    check(sc.proc.poll() is None, "the application ended by itself")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")
    check(sc.stderr_lines() == [], f"standard error: {sc.stderr_lines()}")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")


def update_accepted(world, sc):
    world.set_routes()
    staging_digest = tree_digest(world.state["new_bundle"])
    sc.start()
    sc.wait_marker()
    dialog = sc.wait_dialog("Update available")
    press(world.display, dialog, "Return")
    status = sc.wait_exit(120)
    check(status == 0, f"the old process ended with status {status}")
    pid = wait_until(lambda: relaunched_process(sc.exe), 30, "the relaunched process")
    check(file_digest(f"/proc/{pid}/exe") == file_digest(world.state["new_bin"]),
          "the relaunched process is not the new build")
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    check([a.decode() for a in argv[1:]] == APP_ARGS, f"the relaunched process got {argv[1:]}")
    check(tree_digest(sc.bundle) == staging_digest, "the bundle on disk is not the new release")
    check(sc.temp_leftovers() == [], f"temporary directories left: {sc.temp_leftovers()}")
    # The new version reads the same manifest and is not offered it again.
    wait_until(lambda: sc.requests_since_start(world.state["manifest_path"]) >= 2 or None, 60,
               "the relaunched version's release check")
    time.sleep(3)
    check(sc.watcher.titles() == ["Update available"], f"dialogs seen: {sc.watcher.titles()}")
    check(sc.stderr_lines() == [], f"standard error: {sc.stderr_lines()}")
    wins = find_windows(world.display, "Varlo")
    check(wins, "the relaunched version shows no window")
    press(world.display, wins[0], "ctrl+q")

    def reaped():
        try:
            got, raw = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return "gone"
        return raw if got == pid else None
    raw = wait_until(lambda: reaped(), 30, "the relaunched version to quit")
    if raw != "gone":
        check(os.waitstatus_to_exitcode(raw) == 0, f"the relaunched version ended with {raw}")


def update_declined(world, sc):
    world.set_routes()
    sc.start()
    sc.wait_marker()
    press(world.display, sc.wait_dialog("Update available"), "Escape")
    time.sleep(2)
    check(sc.proc.poll() is None, "the application ended after the decline")
    check(sc.requests_since_start(world.state["release_dir_path"] + "/" + world.state["archive_name"]) == 0,
          "the archive was requested after a decline")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")
    check(sc.stderr_lines() == [], f"standard error: {sc.stderr_lines()}")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")
    check(sc.watcher.titles() == ["Update available"], f"dialogs seen: {sc.watcher.titles()}")


def install_failure(world, sc, expected_line, starts_with=False):
    """Accepts the offer, expects one failure line and one failure dialog, and an untouched bundle."""
    sc.start()
    sc.wait_marker()
    press(world.display, sc.wait_dialog("Update available"), "Return")
    failed = sc.wait_dialog("Update failed", timeout=120)
    lines = sc.stderr_lines()
    if starts_with:
        check(len(lines) == 1 and lines[0].startswith(expected_line), f"standard error: {lines}")
    else:
        check(lines == [expected_line], f"standard error: {lines}")
    press(world.display, failed, "Return")
    time.sleep(1.5)
    check(sc.proc.poll() is None, "the application ended after the failure")
    check(sorted(sc.watcher.titles()) == ["Update available", "Update failed"], f"dialogs seen: {sc.watcher.titles()}")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")
    check(sc.temp_leftovers() == [], f"temporary directories left: {sc.temp_leftovers()}")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")


def tampered_archive(world, sc):
    original = Path(world.state["releases"]) / world.state["archive_name"]
    tampered = sc.dir / "tampered.tar.gz"
    data = bytearray(original.read_bytes())
    data[len(data) // 2] ^= 0x01
    tampered.write_bytes(bytes(data))
    world.set_routes(archive=tampered)
    install_failure(world, sc, "update install failed: The signature verification failed")


def all_endpoints_404(world, sc):
    world.set_routes(manifest_status=404)
    sc.start()
    sc.wait_marker()
    wait_until(lambda: sc.stderr_lines() or None, 30, "the check's failure line")
    time.sleep(1)
    check(sc.stderr_lines() == ["update check failed: Could not fetch a valid release JSON from the remote"],
          f"standard error: {sc.stderr_lines()}")
    check(sc.watcher.titles() == [], f"dialogs seen: {sc.watcher.titles()}")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")


def folder_not_writable(world, sc):
    world.set_routes()
    install_failure(world, sc, "update install failed: Failed to move the new app into place")


def quit_during_download(world, sc):
    world.set_routes(archive_fault="stall")
    sc.start()
    sc.wait_marker()
    press(world.display, sc.wait_dialog("Update available"), "Return")
    archive_path = world.state["release_dir_path"] + "/" + world.state["archive_name"]
    wait_until(lambda: sc.requests_since_start(archive_path) > 0 or None, 30, "the archive request")
    time.sleep(0.5)
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")
    check(sc.stderr_lines() == [], f"standard error: {sc.stderr_lines()}")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")


def reset_during_download(world, sc):
    world.set_routes(archive_fault="reset")
    install_failure(world, sc, "update install failed: ", starts_with=True)


def archive_not_gzip(world, sc):
    s = world.state
    junk = sc.dir / "junk.bin"
    junk.write_bytes(os.urandom(4096))
    subprocess.run(["minisign", "-S", "-s", s["key"], "-m", str(junk), "-x", str(junk) + ".sig"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    signature = base64.b64encode((Path(str(junk) + ".sig")).read_bytes()).decode()
    manifest = {"version": s["new_version"], "platforms": {s["platform"]: {
        "url": f"https://{s['update_host']}{s['release_dir_path']}/{s['archive_name']}", "signature": signature}}}
    world.set_routes(manifest=json.dumps(manifest), archive=junk)
    install_failure(world, sc, "update install failed: ", starts_with=True)


def hardlink_to_escaping_symlink(world, sc):
    # A correctly signed archive whose executable is a hard link to a symbolic link: the link
    # stays inside the bundle at its own depth but would lead out at the executable's.
    import io
    import tarfile
    s = world.state
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, kind=tarfile.DIRTYPE, data=b"", linkname="", mode=0o755):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.linkname, info.mtime = kind, mode, linkname, 1_765_900_000
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
        add("Varlo.app/")
        add("Varlo.app/Contents/")
        add("Varlo.app/Contents/Info.plist", tarfile.REGTYPE, mode=0o644, data=(
            b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            b"<key>CFBundleExecutable</key><string>varlo</string></dict></plist>\n"))
        add("Varlo.app/Contents/Resources/a/b/c/")
        add("Varlo.app/Contents/Resources/a/b/c/sh", tarfile.SYMTYPE, linkname="../../../../../bin/sh")
        add("Varlo.app/Contents/MacOS/")
        add("Varlo.app/Contents/MacOS/varlo", tarfile.LNKTYPE, linkname="Varlo.app/Contents/Resources/a/b/c/sh")
    hostile = sc.dir / "hostile.tar.gz"
    hostile.write_bytes(__import__("gzip").compress(buf.getvalue()))
    subprocess.run(["minisign", "-S", "-s", s["key"], "-m", str(hostile), "-x", str(hostile) + ".sig"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    signature = base64.b64encode((Path(str(hostile) + ".sig")).read_bytes()).decode()
    manifest = {"version": "1.3.0", "platforms": {s["platform"]: {
        "url": f"https://{s['update_host']}{s['release_dir_path']}/{s['archive_name']}", "signature": signature}}}
    world.set_routes(manifest=json.dumps(manifest), archive=hostile)
    install_failure(world, sc, "update install failed: refusing to unpack `Varlo.app/Contents/MacOS/varlo`: "
                               "its hard-link target `Varlo.app/Contents/Resources/a/b/c/sh` is a symbolic link")


def manifest_changes_while_running(world, sc):
    # After the offer, the maker publishes another release at the same address: the app still holds
    # the first manifest's signature, so the new archive does not verify.
    s = world.state
    world.set_routes()
    sc.start()
    sc.wait_marker()
    dialog = sc.wait_dialog("Update available")
    other = sc.dir / "other-release"
    import plistlib
    import run_e2e
    # The release tool packs a bundle only under the version its Info.plist states.
    bundle = other / "build" / "Varlo.app"
    shutil.copytree(s["new_bundle"], bundle, symlinks=True)
    plist_path = bundle / "Contents" / "Info.plist"
    info = plistlib.loads(plist_path.read_bytes())
    info["CFBundleShortVersionString"] = info["CFBundleVersion"] = "1.4.0"
    plist_path.write_bytes(plistlib.dumps(info))
    archive = run_e2e.pack(s["tool"], bundle, "1.4.0", f"https://{s['update_host']}{s['release_dir_path']}",
                           s["key"], s["platform"], other, other / "m.json", epoch="1765900000")
    world.set_routes(manifest=(other / "m.json").read_text(), archive=archive)
    press(world.display, dialog, "Return")
    failed = sc.wait_dialog("Update failed", timeout=120)
    # The app still holds the first release's signature: the new archive fails either its signed
    # size (it is stopped while it arrives) or, when it is no larger, the signature itself.
    lines = sc.stderr_lines()
    check(lines == ["update install failed: The signature verification failed"]
          or (len(lines) == 1 and lines[0].startswith("update install failed: error reading the response body from ")
              and lines[0].endswith("bytes its signature states")),
          f"standard error: {sc.stderr_lines()}")
    press(world.display, failed, "Return")
    time.sleep(1)
    check(sc.proc.poll() is None, "the application ended after the failure")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")
    check(sc.temp_leftovers() == [], f"temporary directories left: {sc.temp_leftovers()}")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")


def rollback_manifest(world, sc):
    # The published, validly signed 1.3.0 archive offered under another version: the signed trusted
    # comment names 1.3.0, so the check refuses it before asking and nothing is downloaded.
    manifest = json.loads(world.manifest_text())
    manifest["version"] = "9.9.9"
    world.set_routes(manifest=json.dumps(manifest))
    sc.start()
    sc.wait_marker()
    wait_until(lambda: sc.stderr_lines() or None, 30, "the check's failure line")
    time.sleep(2)
    check(sc.stderr_lines() == ["update check failed: The release signature is for version 1.3.0, "
                                "but the release manifest offers version 9.9.9"],
          f"standard error: {sc.stderr_lines()}")
    check(sc.watcher.titles() == [], f"dialogs seen: {sc.watcher.titles()}")
    archive_path = world.state["release_dir_path"] + "/" + world.state["archive_name"]
    check(sc.requests_since_start(archive_path) == 0, "the archive was requested")
    check(sc.proc.poll() is None, "the application ended by itself")
    status = sc.quit_app(sc.wait_exit)
    check(status == 0, f"exit status {status}")
    check(tree_digest(sc.bundle) == sc.old_digest, "the bundle changed")


SCENARIOS = [
    ("no_update", no_update, None),
    ("update_accepted", update_accepted, None),
    ("update_declined", update_declined, None),
    ("tampered_archive", tampered_archive, None),
    ("all_endpoints_404", all_endpoints_404, None),
    ("folder_not_writable", folder_not_writable, NOBODY),
    ("quit_during_download", quit_during_download, None),
    ("reset_during_download", reset_during_download, None),
    ("archive_not_gzip", archive_not_gzip, None),
    ("manifest_changes_while_running", manifest_changes_while_running, None),
    ("rollback_manifest", rollback_manifest, None),
    ("hardlink_to_escaping_symlink", hardlink_to_escaping_symlink, None),
]


def names():
    return [name for name, _, _ in SCENARIOS]


def run_inside(run_dir, name):
    """Runs one scenario in a world of its own; the value is the exit status."""
    set_child_subreaper()
    _, fn, user = next(entry for entry in SCENARIOS if entry[0] == name)
    world = World(run_dir, name)
    sc = None
    t0 = time.time()
    try:
        world.start()
        sc = Scenario(world, name, user)
        fn(world, sc)
        print(f"e2e {name}: ok ({time.time() - t0:.1f} s)", flush=True)
        return 0
    except Exception as e:
        print(f"e2e {name}: FAILED: {e}", flush=True)
        if sc is not None and sc.stderr_path.exists():
            print("  standard error of the run:", flush=True)
            for line in sc.stderr_path.read_text(errors="replace").splitlines()[-20:]:
                print("    " + line, flush=True)
        return 1
    finally:
        if sc is not None:
            sc.finish()
            pid = relaunched_process(sc.exe)
            if pid:
                os.kill(pid, signal.SIGKILL)
        world.stop()
