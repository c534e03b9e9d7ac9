#!/usr/bin/env python3
"""The update as the user sees it: from the OK on the update prompt to the new version's page.

Runs in the end-to-end world of tests/e2e (imported, not copied): private mount and network
namespaces, the product's host names on loopback HTTPS with a test CA, a private Xvfb, and the
real program built as 1.2.1 and 1.3.0. The release is a ~250 MiB bundle of ~2,000 files
(bench/update_apply/make_bundle.py) holding the real program of its version, so it starts.

Both sides start from a fresh copy of the installed 1.2.1 bundle (the same filler files), written
out before the run, and stop their clock when the new version's page runs its first script (the
marker request the end-to-end scenarios wait for):

  ours   the running 1.2.1 shows its prompt; the clock starts as the Return key is sent to it
         (download into memory, signature check, unpack, durable swap, relaunch, first page).
  peer   curl -o FILE, minisign -Vm, bsdtar -xzf into a temporary folder, mv aside, mv in, sync,
         then the new program is started (each its own process).

Usage: update_e2e.py --config update_e2e.json [--rounds N] [--keep]
"""

import argparse
import base64
import hashlib
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import run_e2e  # noqa: E402
import scenarios  # noqa: E402
from scenarios import Failure, Scenario, World, check, wait_until  # noqa: E402

SKIP = 77
NAME = "update_e2e"


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# Outside the namespaces: the bundles and the signed release.
# ---------------------------------------------------------------------------------------------

def make_bundles(config, work, mib, files):
    """The old and new bundles: the same filler files, each with its version's real program."""
    filler = work / "filler" / "Varlo.app"
    subprocess.run([sys.executable, str(HERE.parent / "update_apply" / "make_bundle.py"), str(filler),
                    config["new_version"], "--mib", str(mib), "--files", str(files)], check=True)
    # The filler's stand-in executable gives way to the real one (about as large).
    (filler / "Contents" / "MacOS" / "varlo").unlink()
    out = {}
    for side in ("old", "new"):
        bundle = work / side / "Varlo.app"
        bundle.parent.mkdir(parents=True)
        subprocess.run(["cp", "-a", str(filler), str(bundle)], check=True)
        subprocess.run(["cp", "-a", f"{config[side + '_bundle']}/.", str(bundle)], check=True)
        out[side] = bundle
    shutil.rmtree(work / "filler")
    return out


def prepare(config, work, mib, files):
    started = time.monotonic()
    bundles = make_bundles(config, work, mib, files)
    e2e_work = work / "e2e"
    args = argparse.Namespace(work=str(e2e_work), tool=config["tool"], key=config["key"],
                              old_bundle=str(bundles["old"]), old_version=config["old_version"],
                              new_bundle=str(bundles["new"]), new_version=config["new_version"],
                              site=config["site"], endpoint=config["endpoint"])
    run_e2e.prepare(args)
    run_dir = run_e2e.current_run_dir(e2e_work)
    state = json.loads((run_dir / "state.json").read_text())
    archive = Path(state["releases"]) / state["archive_name"]
    size = subprocess.run(["du", "-sm", str(bundles["new"])], capture_output=True, text=True).stdout.split()[0]
    count = sum(len(f) for _, _, f in os.walk(bundles["new"]))
    log(f"release: {size} MiB bundle in {count} files, archive {archive.stat().st_size} bytes; "
        f"prepared in {time.monotonic() - started:.0f} s")
    return e2e_work


# ---------------------------------------------------------------------------------------------
# Inside the namespaces.
# ---------------------------------------------------------------------------------------------

class MarkerClock:
    """Notices, as soon as the server logs it, the first script of a page loaded after now."""

    def __init__(self, world):
        self.path = world.requests_file
        self.offset = self.path.stat().st_size if self.path.exists() else 0
        self.seen = []  # (time first noticed, path) of every request logged meanwhile

    def first(self, prefix):
        return next((t for t, path in self.seen if path.startswith(prefix)), None)

    def wait_first_script(self, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            size = self.path.stat().st_size if self.path.exists() else 0
            if size > self.offset:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read(size - self.offset)
                now = time.monotonic()
                complete = chunk[:chunk.rfind(b"\n") + 1]
                self.offset += len(complete)
                for line in complete.splitlines():
                    path = json.loads(line)["path"]
                    self.seen.append((now, path))
                    if path.startswith("/marker") and "when=inline" in path:
                        return now
            time.sleep(0.003)
        raise Failure(f"no page of the new version within {timeout} s")


# The harness reads large files in a child or in pieces: a program it starts inherits its peak
# memory at the fork, and would report it as its own.

def tree_digest(root):
    code = "import sys; sys.path.insert(0, sys.argv[1]); import scenarios; print(scenarios.tree_digest(sys.argv[2]))"
    out = subprocess.run([sys.executable, "-c", code, str(ROOT / "tests" / "e2e"), str(root)],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sync_all():
    os.sync()


def stop_watcher(sc):
    sc.watcher.stop_flag = True
    if sc.watcher.is_alive():
        sc.watcher.join()


def reap(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            got, status, usage = os.wait4(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got == pid:
            return status, usage
        time.sleep(0.05)
    raise Failure(f"process {pid} did not end")


def stop_program(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        reap(pid, 20)
    except Failure:
        os.kill(pid, signal.SIGKILL)
        reap(pid, 20)


def reap_orphans():
    # WebKit's helpers of a stopped program are handed to us (the subreaper) when it ends.
    while True:
        try:
            got, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if got == 0:
            return


def leftovers(sc):
    return sorted(p.name for p in sc.tmp.iterdir()) + sorted(p.name for p in sc.apps.iterdir() if p.name != "Varlo.app")


class Bench:
    def __init__(self, world, new_digest, pubkey):
        self.world = world
        self.new_digest = new_digest
        self.pubkey = pubkey
        s = world.state
        self.url = f"https://{s['update_host']}{s['release_dir_path']}/{s['archive_name']}"
        manifest = json.loads(world.manifest_text())
        self.signature = base64.b64decode(manifest["platforms"][s["platform"]]["signature"])

    def fresh(self, name):
        sc = Scenario(self.world, name)
        sync_all()  # the copy of the old bundle is on the disk before the clock starts
        return sc

    def check_installed(self, sc, who):
        check(tree_digest(sc.bundle) == self.new_digest, f"{who}: the installed bundle is not the new release")

    def finish(self, sc):
        stop_watcher(sc)
        sc.finish()
        reap_orphans()
        shutil.rmtree(sc.dir, ignore_errors=True)
        sync_all()

    def ours(self, rnd):
        sc = self.fresh(f"ours-{rnd}")
        relaunched = None
        try:
            sc.start()
            sc.wait_marker()
            dialog = sc.wait_dialog("Update available")
            stop_watcher(sc)
            env = dict(os.environ, DISPLAY=self.world.display)
            subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=env, check=True, timeout=10)
            # The old process is reaped the moment it ends, as its parent would on the desktop: the
            # new one's start-up sweep leaves the previous bundle alone while that process exists.
            reaped = {}

            def reap_old():
                result = os.wait4(sc.proc.pid, 0)
                reaped.update(result=result, at=time.monotonic())
            reaper = threading.Thread(target=reap_old, daemon=True)
            # When the relaunched program's sweep has removed the previous bundle (it runs beside the start).
            swept = {}

            def watch_sweep():
                deadline = time.monotonic() + 300
                while time.monotonic() < deadline and not reaped.get("at"):
                    time.sleep(0.01)
                while time.monotonic() < deadline:
                    if leftovers(sc) == []:
                        swept["at"] = time.monotonic()
                        return
                    time.sleep(0.01)
            sweeper = threading.Thread(target=watch_sweep, daemon=True)
            clock = MarkerClock(self.world)
            start = time.monotonic()
            reaper.start()
            sweeper.start()
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True, timeout=10)
            seen = clock.wait_first_script()
            total = seen - start
            # Off the clock: what ran, what is on the disk, and the previous bundle's background removal.
            reaper.join(60)
            check("result" in reaped, "the old process did not end")
            _, status, usage = reaped["result"]
            sc.proc.returncode = os.waitstatus_to_exitcode(status)
            check(sc.proc.returncode == 0, f"the old process ended with status {sc.proc.returncode}")
            relaunched = wait_until(lambda: scenarios.relaunched_process(sc.exe), 30, "the relaunched process")
            check(file_digest(f"/proc/{relaunched}/exe") == file_digest(self.world.state["new_bin"]),
                  "the relaunched process is not the new build")
            self.check_installed(sc, "ours")
            sweeper.join(300)
            check("at" in swept, f"the start-up sweep left the previous bundle: {leftovers(sc)}")
            check(sc.stderr_lines() == [], f"standard error: {sc.stderr_lines()}")
            # Where the time went, from the server's log and the old process's end (each as noticed).
            archive_at = clock.first(self.world.state["release_dir_path"] + "/" + self.world.state["archive_name"])
            page_at = clock.first(self.world.state["site_path"])
            check(archive_at is not None and page_at is not None, "the archive or the new page was not requested")
            steps = {"to archive request": archive_at - start, "to old process's end": reaped["at"] - archive_at,
                     "to new page request": page_at - reaped["at"], "to first script": seen - page_at}
            return {"total": total, "peak_kib": usage.ru_maxrss, "swept": swept["at"] - reaped["at"], "steps": steps}
        finally:
            if relaunched is None:
                relaunched = scenarios.relaunched_process(sc.exe)
            if relaunched:
                stop_program(relaunched)
            self.finish(sc)

    def peer(self, rnd):
        sc = self.fresh(f"peer-{rnd}")
        signature = sc.dir / "archive.minisig"
        signature.write_bytes(self.signature)
        archive = sc.tmp / "update.tar.gz"
        aside = sc.tmp / "previous.app"
        steps = {}
        peak = ("", 0)
        try:
            clock = MarkerClock(self.world)
            start = time.monotonic()

            def step(name, argv):
                nonlocal peak
                t = time.monotonic()
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
                _, status, usage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                steps[name] = time.monotonic() - t
                if usage.ru_maxrss > peak[1]:
                    peak = (argv[0], usage.ru_maxrss)
                check(proc.returncode == 0, f"peer: {argv[0]} ended with status {proc.returncode}")

            step("curl", ["curl", "-sS", "--fail", "-o", str(archive), self.url])
            step("minisign", ["minisign", "-Vm", str(archive), "-x", str(signature), "-p", self.pubkey, "-q"])
            unpacked = Path(tempfile.mkdtemp(dir=sc.tmp))
            step("bsdtar", ["bsdtar", "-xzf", str(archive), "-C", str(unpacked)])
            step("mv aside", ["mv", str(sc.bundle), str(aside)])
            step("mv in", ["mv", str(unpacked / "Varlo.app"), str(sc.bundle)])
            step("sync", ["sync"])
            sc.watcher.stop_flag = True  # no dialog to watch for: its thread ends at once
            t = time.monotonic()
            sc.start()
            seen = clock.wait_first_script()
            steps["start"] = seen - t
            page_at = clock.first(self.world.state["site_path"])
            check(page_at is not None, "peer: the new page was not requested")
            steps["start: to page request"] = page_at - t
            total = seen - start
            self.check_installed(sc, "peer")
            check(file_digest(f"/proc/{sc.proc.pid}/exe") == file_digest(self.world.state["new_bin"]),
                  "peer: the started process is not the new build")
            return {"total": total, "peak_kib": peak, "steps": steps}
        finally:
            if sc.proc is not None and sc.proc.poll() is None:
                stop_program(sc.proc.pid)
                sc.proc.returncode = -signal.SIGTERM
            self.finish(sc)


def spread(values):
    return f"{statistics.median(values):.3f} s ({min(values):.3f}-{max(values):.3f})"


def inside(run_dir, rounds, pubkey):
    scenarios.set_child_subreaper()
    scenarios.tree_digest = tree_digest  # Scenario digests the old bundle it installs: in a child too
    world = World(run_dir, NAME)
    try:
        world.start()
        world.set_routes()
        # The server's copy of the archive is read once, so that both sides find it in the page cache.
        subprocess.run(["cat", str(Path(world.state["releases"], world.state["archive_name"]))],
                       stdout=subprocess.DEVNULL, check=True)
        bench = Bench(world, tree_digest(world.state["new_bundle"]), pubkey)
        ours, peer = [], []
        for rnd in range(1, rounds + 1):
            # Alternate who goes first, so that neither always meets the other's write-back.
            for side in (("ours", "peer") if rnd % 2 == 1 else ("peer", "ours")):
                if side == "ours":
                    r = bench.ours(rnd)
                    ours.append(r)
                    log(f"round {rnd} ours: {r['total']:.3f} s (" + ", ".join(f"{k} {v:.3f}" for k, v in r["steps"].items())
                        + f"; the previous bundle gone {r['swept']:.3f} s after the old process's end; "
                        f"old process peak RSS {r['peak_kib'] / 1024:.1f} MiB)")
                else:
                    r = bench.peer(rnd)
                    peer.append(r)
                    s = r["steps"]
                    log(f"round {rnd} peer: {r['total']:.3f} s (" + ", ".join(f"{k} {v:.3f}" for k, v in s.items()) + ")")
        report(ours, peer)
        return 0
    except Failure as e:
        log(f"bench {NAME}: FAILED: {e}")
        return 1
    finally:
        world.stop()


def report(ours, peer):
    o = [r["total"] for r in ours]
    p = [r["total"] for r in peer]
    log(f"medians of {len(o)} rounds (min-max): ours {spread(o)}, peer pipeline + start {spread(p)}")
    for name in ours[0]["steps"]:
        log(f"  ours {name}: {spread([r['steps'][name] for r in ours])}")
    log(f"  ours, off the clock: the previous bundle gone after the old process's end: {spread([r['swept'] for r in ours])}")
    for name in peer[0]["steps"]:
        log(f"  peer {name}: {spread([r['steps'][name] for r in peer])}")
    ratios = [a / b for a, b in zip(o, p)]
    log("per-round ratios: " + " ".join(f"{r:.2f}" for r in ratios) + f" (median {statistics.median(ratios):.2f})")
    tool, kib = max((r["peak_kib"] for r in peer), key=lambda p: p[1])
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    log(f"peak RSS: ours (the old window process: download, check, unpack) "
        f"{max(r['peak_kib'] for r in ours) / 1024:.1f} MiB; largest peer tool {tool} {kib / 1024:.1f} MiB "
        f"(a started program's figure is at least the harness's own peak at the fork, {own / 1024:.1f} MiB)")
    om, pm = statistics.median(o), statistics.median(p)
    log(f"bench {NAME}: ours {om:.3f} s, peer pipeline + start {pm:.3f} s, ratio {om / pm:.2f} (target <= 0.7)")


def file_system(path):
    out = subprocess.run(["df", "--output=fstype,source", str(path)], capture_output=True, text=True).stdout.split()
    return " on ".join(out[2:4]) if len(out) >= 4 else "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", help="update_e2e.json from the build tree")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=250)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--pubkey", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(run_e2e.current_run_dir(args.inside), args.rounds, args.pubkey)

    if os.geteuid() != 0 or not shutil.which("unshare"):
        log(f"bench {NAME}: skipped: needs root and unshare for private mount and network namespaces")
        return SKIP
    config = json.loads(Path(args.config).read_text())
    for tool in ("curl", "minisign", "bsdtar", "xdotool", "Xvfb", "ip"):
        if not shutil.which(tool):
            log(f"bench {NAME}: {tool} is missing")
            return 1
    work = Path(tempfile.mkdtemp(prefix="varlo-bench-e2e-"))
    os.chmod(work, 0o755)
    log(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}; "
        f"work folder {work} ({file_system(work)})")
    e2e_work = None
    try:
        e2e_work = prepare(config, work, args.mib, args.files)
        log("clock: ours from the Return key on the prompt, the peer from the start of curl, both to the first "
            "script of the new version's page (logged by the server); page cache warm for the archive and the "
            "bundles, the old bundle written out (sync) before each run")
        cmd = ["unshare", "--mount", "--net", "--fork", "--propagation", "private", sys.executable,
               str(Path(__file__).resolve()), "--inside", str(e2e_work), "--rounds", str(args.rounds),
               "--pubkey", str(Path(config["pubkey"]).resolve())]
        status = subprocess.run(cmd).returncode
    finally:
        log(f"load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        if not args.keep:
            if e2e_work is not None:
                run_e2e.remove_run(e2e_work)
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
