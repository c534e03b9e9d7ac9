#!/usr/bin/env python3
"""A throttled HTTP server for the update window tests, on 127.0.0.1 only.

usage: slow_server.py FILE LOG [--rate BYTES_PER_S] [--no-length] [--stall-after BYTES]
Serves FILE at any path, in 16 KiB pieces paced to the rate, with Content-Length unless
--no-length; with --stall-after it sends nothing more once that many bytes are out. Appends one
JSON line to LOG when a request arrives, {"path", "started": true}, and one when its response
ends, {"path", "sent", "complete"} (complete is false when the client went away first). Prints the port on the first
line of standard output once it listens.
"""
import argparse
import http.server
import json
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("file")
parser.add_argument("log")
parser.add_argument("--rate", type=float, default=256 * 1024)
parser.add_argument("--no-length", action="store_true")
parser.add_argument("--stall-after", type=int, default=None)
options = parser.parse_args()
PIECE = 16 * 1024
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _log(self, entry):
        with log_lock, open(options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self._log({"path": self.path, "started": True})
        with open(options.file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not options.no_length:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        sent, start = 0, time.monotonic()
        try:
            while sent < len(data):
                self.wfile.write(data[sent:sent + PIECE])
                self.wfile.flush()
                sent = min(len(data), sent + PIECE)
                if options.stall_after is not None and sent >= options.stall_after:
                    while True:  # the client has to give up; the process ends with the test
                        time.sleep(1)
                delay = start + sent / options.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except OSError:
            pass
        self._log({"path": self.path, "sent": sent, "complete": sent == len(data)})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
