#!/usr/bin/env python3
"""Start-up benchmark: exec -> first script of the page, first commit, load finished; and the
peak summed RSS of the browser process and all its descendants (WebKit's web and network
processes), for Varlo and its peers, each on the same local page, median of RUNS runs. Also the
RSS and PSS of each kind of process at the first commit (first script for the peers), and the
start-up steps Varlo's benchmark binary prints."""
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
build = sys.argv[1]
events = {}
lock = threading.Lock()

PAGE = b"""<!doctype html><html><head><title>listings</title>
<script>fetch('/t?first');</script>
<style>body{font:16px sans-serif}</style></head><body>
<h1>Listings</h1><ul>""" + b"".join(b"<li>Item %d <b>price</b></li>" % i for i in range(300)) + b"""</ul>
<script>window.addEventListener('load', function () { fetch('/t?load'); });</script>
</body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/t?"):
            with lock:
                events.setdefault(self.path[3:], time.time())
            self.send_response(204)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def descendants(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def process_kind(pid):
    """A process's name, with the sandbox's launcher named after the WebKit process it holds."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None
    if comm == "bwrap":
        held = next((os.path.basename(a) for a in argv if "WebKit" in a), "?")
        return f"bwrap ({held})"
    if argv and "chrom" in comm:
        # Chromium rewrites its command line into one string: its words are looked at instead.
        words = " ".join(argv).split()
        kind = next((w.split("=", 1)[1] for w in words if w.startswith("--type=")), "browser")
        return f"chromium {kind}"
    return comm


def start_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def memory_by_kind(pids):
    """RSS and PSS (KiB) of each kind of process, summed over the processes of that kind."""
    out = {}
    for pid in pids:
        kind = process_kind(pid)
        if kind is None:
            continue
        rss = pss = 0
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
        except OSError:
            continue
        r, p, n = out.get(kind, (0, 0, 0))
        out[kind] = (r + rss, p + pss, n + 1)
    return out


def run_once(argv, port, snapshot_on):
    """One start of a program; the per-process memory is read at its first commit ("commit") or,
    for the peers, when the page's first script has reached the server ("first")."""
    with lock:
        events.clear()
    xdg = tempfile.mkdtemp(prefix="varlo-bench-")
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", XDG_DATA_HOME=xdg + "/data",
               XDG_CACHE_HOME=xdg + "/cache", XDG_CONFIG_HOME=xdg + "/config")
    url = f"http://127.0.0.1:{port}/listings"
    lines = []
    t0 = time.time()
    proc = subprocess.Popen([a.replace("URL", url).replace("PROFILE", xdg + "/profile") for a in argv], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True, text=True)

    def read_lines():
        for line in proc.stdout:
            lines.append(line)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    root_ticks = start_ticks(proc.pid)
    spawned = {}  # kind -> seconds from exec, from the kernel's start times (1/HZ resolution)
    hz = os.sysconf("SC_CLK_TCK")
    peak, loaded_at, snapshot, deadline = 0, None, None, t0 + 30
    while time.time() < deadline:
        pids = descendants(proc.pid)
        peak = max(peak, rss_kib(pids))
        if snapshot is None and (any(l.startswith("commit ") for l in lines) if snapshot_on == "commit"
                                 else "first" in events):
            snapshot = memory_by_kind(pids)
        for pid in pids[1:]:
            kind = process_kind(pid)
            ticks = start_ticks(pid)
            if kind and kind not in spawned and ticks is not None and root_ticks is not None:
                spawned[kind] = (ticks - root_ticks) / hz
        with lock:
            if loaded_at is None and "load" in events:
                loaded_at = time.time()
        if loaded_at is not None and time.time() - loaded_at > 1.5:
            break
        time.sleep(0.02)
    pids = descendants(proc.pid)
    for pid in reversed(pids):  # only the processes this run started
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()
    reader.join(timeout=5)
    shutil.rmtree(xdg, ignore_errors=True)
    commit = next((float(l.split()[1]) for l in lines if l.startswith("commit ")), None)
    phases = {l.split()[1]: float(l.split()[2]) - t0 for l in lines if l.startswith("phase ")}
    phases.update({f"{k} spawned": v for k, v in spawned.items()})
    with lock:
        first, load = events.get("first"), events.get("load")
    rel = lambda t: None if t is None else t - t0
    return (rel(first), rel(commit), rel(load), peak / 1024.0), snapshot or {}, phases


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return f"{min(values):.3f}-{max(values):.3f}" if values else "n/a"


def print_breakdown(name, snapshots, phases):
    """Medians of each kind of process's RSS and PSS at the snapshot, and of the start-up steps."""
    kinds = sorted({k for snap in snapshots for k in snap})
    total_rss, total_pss = [], []
    for snap in snapshots:
        if snap:
            total_rss.append(sum(v[0] for v in snap.values()) / 1024.0)
            total_pss.append(sum(v[1] for v in snap.values()) / 1024.0)
    print(f"  {name}: memory at {'first commit' if name.startswith('Varlo') else 'first script'} "
          f"(medians over {len(total_rss)} runs)", flush=True)
    for kind in kinds:
        rows = [snap[kind] for snap in snapshots if kind in snap]
        rss = statistics.median(r[0] for r in rows) / 1024.0
        pss = statistics.median(r[1] for r in rows) / 1024.0
        count = statistics.median(r[2] for r in rows)
        print(f"    {kind:36} RSS {rss:6.1f} MiB  PSS {pss:6.1f} MiB  x{count:g} (in {len(rows)} runs)", flush=True)
    if total_rss:
        print(f"    {'total':36} RSS {statistics.median(total_rss):6.1f} MiB  PSS {statistics.median(total_pss):6.1f} MiB",
              flush=True)
    names = sorted({k for p in phases for k in p}, key=lambda k: statistics.median(p[k] for p in phases if k in p))
    if names:
        print(f"  {name}: start-up steps, seconds from exec (median, min-max)", flush=True)
    for key in names:
        values = [p[key] for p in phases if key in p]
        print(f"    {key:36} {statistics.median(values):.3f}  ({spread(values)})", flush=True)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    peers = [("Varlo", [f"{build}/bench/startup/varlo_startup_bench", "URL"])]
    # Another build of ours (BENCH_BASELINE=path/to/varlo_startup_bench) runs in the same rounds,
    # so that a change is measured before/after side by side.
    baseline = os.environ.get("BENCH_BASELINE")
    if baseline:
        peers.append(("Varlo-baseline", [baseline, "URL"]))
    peers.append(("MiniBrowser", ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "URL"]))
    chromium = shutil.which("chromium")
    if chromium and os.environ.get("BENCH_CHROMIUM", "1") != "0":
        # A fresh profile for every run, as the other programs get fresh data and cache folders.
        peers.append(("Chromium", [chromium, "--no-sandbox", "--no-first-run", "--user-data-dir=PROFILE",
                                   "--app=URL"]))
    else:
        print("Chromium: not installed here (or BENCH_CHROMIUM=0); not measured", flush=True)
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])}; {RUNS} rounds", flush=True)
    # Rounds take the programs in turn, so that a drift of the machine during the run (caches,
    # other load) reaches all of them alike; every other round in the reverse order, so that no
    # program always starts first (after the previous round's last program released its memory).
    runs = {name: [] for name, _ in peers}
    snapshots = {name: [] for name, _ in peers}
    phases = {name: [] for name, _ in peers}
    for round_index in range(RUNS):
        for name, argv in (peers if round_index % 2 == 0 else list(reversed(peers))):
            figures, snapshot, steps = run_once(argv, port, "commit" if name.startswith("Varlo") else "first")
            runs[name].append(figures)
            snapshots[name].append(snapshot)
            phases[name].append(steps)
    with open("/proc/loadavg") as f:
        print(f"load average at end: {' '.join(f.read().split()[:3])}", flush=True)
    results = {}
    fmt = lambda v, unit="s": "n/a" if v is None else (f"{v:.3f} s" if unit == "s" else f"{v:.0f} MiB")
    for name, _ in peers:
        res = tuple(median([r[i] for r in runs[name]]) for i in range(4))
        results[name] = res
        print(f"{name:14} first script {fmt(res[0])}, first commit {fmt(res[1])}, load finished {fmt(res[2])}, "
              f"peak total RSS {fmt(res[3], 'MiB')}  (median of {RUNS})", flush=True)
        for i, label in ((0, "first script"), (1, "first commit"), (3, "peak total RSS")):
            values = [r[i] for r in runs[name] if r[i] is not None]
            if values:
                unit = " MiB" if i == 3 else " s"
                print(f"{'':14} {label} min-max {min(values):.3f}-{max(values):.3f}{unit}", flush=True)
    for name, _ in peers:
        print_breakdown(name, snapshots[name], phases[name])
    # Ratios of the runs paired in one round: steadier than the ratio of medians on a busy machine.
    def paired(ours_name, ours_i, peer_name, peer_i):
        pairs = [a[ours_i] / b[peer_i] for a, b in zip(runs[ours_name], runs[peer_name])
                 if a[ours_i] is not None and b[peer_i]]
        return f"median of per-round ratios {statistics.median(pairs):.2f} ({min(pairs):.2f}-{max(pairs):.2f})" if pairs else ""
    ours, peer = results["Varlo"], results["MiniBrowser"]
    if baseline:
        base = results["Varlo-baseline"]
        if ours[1] is not None and base[1] is not None:
            print(f"Varlo vs baseline: first commit ratio {ours[1] / base[1]:.2f}, {paired('Varlo', 1, 'Varlo-baseline', 1)}")
        if ours[3] and base[3]:
            print(f"Varlo vs baseline: peak total RSS ratio {ours[3] / base[3]:.2f}, {paired('Varlo', 3, 'Varlo-baseline', 3)}")
    if ours[3] and peer[3]:
        print(f"RSS: Varlo {ours[3]:.0f} MiB vs MiniBrowser {peer[3]:.0f} MiB, ratio {ours[3] / peer[3]:.2f} (target <= 0.9); "
              f"{paired('Varlo', 3, 'MiniBrowser', 3)}")
    if "Chromium" in results and results["Chromium"][3]:
        print(f"RSS: Varlo vs Chromium ratio {ours[3] / results['Chromium'][3]:.2f} (target <= 0.45); "
              f"{paired('Varlo', 3, 'Chromium', 3)}")
    if ours[1] is not None and peer[0] is not None:
        print(f"first commit vs MiniBrowser's first script: {paired('Varlo', 1, 'MiniBrowser', 0)}")
        print(f"bench startup: ours {ours[1]:.3f} s, MiniBrowser {peer[0]:.3f} s, ratio {ours[1] / peer[0]:.2f} (target <= 0.8)")
    else:
        print("bench startup: ours n/a s, MiniBrowser n/a s, ratio n/a (target <= 0.8)")


main()
