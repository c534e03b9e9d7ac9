#!/usr/bin/env python3
"""Start-up benchmark: exec -> first script of the page, first commit, load finished; and the
peak summed RSS of the browser process and all its descendants (WebKit's web and network
processes), for Varlo and its peers, each on the same local page, median of RUNS runs."""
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


def run_once(argv, port):
    with lock:
        events.clear()
    xdg = tempfile.mkdtemp(prefix="varlo-bench-")
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", XDG_DATA_HOME=xdg + "/data",
               XDG_CACHE_HOME=xdg + "/cache", XDG_CONFIG_HOME=xdg + "/config")
    url = f"http://127.0.0.1:{port}/listings"
    t0 = time.time()
    proc = subprocess.Popen([a.replace("URL", url) for a in argv], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    peak, loaded_at, deadline = 0, None, t0 + 30
    while time.time() < deadline:
        peak = max(peak, rss_kib(descendants(proc.pid)))
        with lock:
            if loaded_at is None and "load" in events:
                loaded_at = time.time()
        if loaded_at is not None and time.time() - loaded_at > 1.5:
            break
        time.sleep(0.05)
    pids = descendants(proc.pid)
    for pid in reversed(pids):  # only the processes this run started
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    out, _ = proc.communicate()
    shutil.rmtree(xdg, ignore_errors=True)
    commit = next((float(l.split()[1]) for l in out.splitlines() if l.startswith("commit ")), None)
    with lock:
        first, load = events.get("first"), events.get("load")
    rel = lambda t: None if t is None else t - t0
    return rel(first), rel(commit), rel(load), peak / 1024.0


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    peers = [("Varlo", [f"{build}/bench/startup/varlo_startup_bench", "URL"]),
             ("MiniBrowser", ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "URL"])]
    chromium = shutil.which("chromium")
    if chromium:
        peers.append(("Chromium", [chromium, "--no-sandbox", "--no-first-run", "--user-data-dir=/tmp/varlo-bench-chromium",
                                   "--app=URL"]))
    else:
        print("Chromium: not installed here; not measured", flush=True)
    # Rounds take the programs in turn, so that a drift of the machine during the run (caches,
    # other load) reaches all of them alike; every other round in the reverse order, so that no
    # program always starts first (after the previous round's last program released its memory).
    runs = {name: [] for name, _ in peers}
    for round_index in range(RUNS):
        for name, argv in (peers if round_index % 2 == 0 else list(reversed(peers))):
            runs[name].append(run_once(argv, port))
    results = {}
    for name, _ in peers:
        res = tuple(median([r[i] for r in runs[name]]) for i in range(4))
        results[name] = res
        fmt = lambda v, unit="s": "n/a" if v is None else (f"{v:.3f} s" if unit == "s" else f"{v:.0f} MiB")
        print(f"{name:12} first script {fmt(res[0])}, first commit {fmt(res[1])}, load finished {fmt(res[2])}, "
              f"peak total RSS {fmt(res[3], 'MiB')}  (median of {RUNS})", flush=True)
        for i, label in ((0, "first script"), (1, "first commit")):
            values = [r[i] for r in runs[name] if r[i] is not None]
            if values:
                print(f"{'':12} {label} min-max {min(values):.3f}-{max(values):.3f} s", flush=True)
    ours, peer = results["Varlo"], results["MiniBrowser"]
    if ours[3] and peer[3]:
        print(f"RSS: Varlo {ours[3]:.0f} MiB vs MiniBrowser {peer[3]:.0f} MiB, ratio {ours[3] / peer[3]:.2f} (target <= 1)")
    if "Chromium" in results and results["Chromium"][3]:
        print(f"RSS: Varlo vs Chromium ratio {ours[3] / results['Chromium'][3]:.2f} (target <= 0.5)")
    if ours[1] is not None and peer[0] is not None:
        print(f"bench startup: ours {ours[1]:.3f} s, MiniBrowser {peer[0]:.3f} s, ratio {ours[1] / peer[0]:.2f} (target <= 1)")
    else:
        print("bench startup: ours n/a s, MiniBrowser n/a s, ratio n/a (target <= 1)")


main()
