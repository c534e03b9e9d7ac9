#!/usr/bin/env python3
"""A scriptable HTTPS (or plain HTTP) server for tests, bound to 127.0.0.1 only.

Usage:
  https_server.py --routes ROUTES.json --port-file PORT_FILE [--cert CERT.pem --key KEY.pem]
                  [--log REQUESTS.jsonl] [--port N]

It binds 127.0.0.1 (a free port unless --port is given), writes the port number to PORT_FILE
(atomically, once listening) and prints "listening on PORT" to stdout. Without --cert it speaks
plain HTTP. It runs until killed.

ROUTES.json is re-read on every request, so a test may rewrite it between requests:
  {
    "default": {"status": 404},                 # optional: the answer for an unknown path
    "routes": {
      "/latest.json": {                          # the request path, query included, is tried
        "status": 200,                           # first; then the path without its query
        "reason": "OK",                          # optional reason phrase
        "headers": {"Content-Type": "application/json"},
        "body": "text",                          # or "body_file": "/abs/path" (streamed)
        "fault": null,                           # see below
        "stall_seconds": 30,                     # for the "stall*" faults
        "drip_seconds": 0.5,                     # for "drip": the pause after each byte
        "filler": " ",                           # for "endless": the text repeated after the body
        "extra_bytes": 0,                        # bytes appended to the body (and its length)
        "content_length": "12",                  # optional: the Content-Length text to send
        "redirect": "https://127.0.0.1:PORT/x"   # optional: answer 302 with this Location
      }
    }
  }

Faults:
  "reset"          send the head and half of the body, then reset the connection (RST)
  "short"          announce a Content-Length larger than the body, send the body, then close
  "stall"          send the head and half of the body, then wait stall_seconds before closing
  "stall_headers"  wait stall_seconds before answering at all
  "no_length"      send no Content-Length; the body ends when the connection closes
  "chunked"        send the body with Transfer-Encoding: chunked
  "garbage"        answer with bytes that are not HTTP at all
  "endless"        send the head without a Content-Length (unless content_length is given), the
                   body, then the filler over and over until the client hangs up
  "drip"           send the whole response, head included, one byte at a time with drip_seconds
                   between bytes

Every request is appended to the --log file as one JSON line, before it is answered:
  {"method": "GET", "path": "/latest.json?v=1", "headers": [["Host", "..."], ...]}
Header names keep the case the client sent; look them up case-insensitively.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

from port_file import serve_announcing

CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "varlo-test-server"
    sys_version = ""

    def log_message(self, format, *args):  # keep test output clean
        pass

    def _record(self):
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.log_lock:
            if self.server.log_path:
                with open(self.server.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def _route(self):
        try:
            with open(self.server.routes_path, encoding="utf-8") as f:
                config = json.load(f)
        except (OSError, ValueError) as e:
            return {"status": 500, "body": "bad routes file: %s" % e}
        routes = config.get("routes", {})
        if self.path in routes:
            return routes[self.path]
        bare = self.path.split("?", 1)[0]
        if bare in routes:
            return routes[bare]
        return config.get("default", {"status": 404, "body": "not found"})

    def _body(self, route):
        extra = int(route.get("extra_bytes", 0))
        if "body_file" in route:
            if extra:
                with open(route["body_file"], "rb") as f:
                    data = f.read() + b"\0" * extra
                return data, len(data)
            return None, os.path.getsize(route["body_file"])
        body = route.get("body", "")
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        data += b"\0" * extra
        return data, len(data)

    def _endless(self, data, route):
        """The body, then the filler until the client goes away."""
        block = (route.get("filler") or " ").encode("utf-8")
        block = block * max(1, CHUNK // len(block))
        try:
            self.wfile.write(data)
            while True:
                self.wfile.write(block)
        except (OSError, ValueError):
            pass
        self.close_connection = True

    def _drip(self, status, headers, data, pause):
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0])
        for name, value in headers.items():
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)
        try:
            for byte in head.encode("latin-1") + data:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(pause)
        except (OSError, ValueError):
            pass
        self.close_connection = True

    def _stream(self, route, data, limit):
        """Writes the first `limit` bytes of the body."""
        if data is not None:
            self.wfile.write(data[:limit])
            return
        remaining = limit
        with open(route["body_file"], "rb") as f:
            while remaining > 0:
                block = f.read(min(CHUNK, remaining))
                if not block:
                    break
                self.wfile.write(block)
                remaining -= len(block)

    def _reset(self):
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Close the raw socket without a TLS close_notify so the peer sees a reset.
        raw = self.connection
        if isinstance(raw, ssl.SSLSocket):
            fd = raw.detach()
            os.close(fd)
        else:
            raw.close()
        self.close_connection = True

    def do_GET(self):
        self._record()
        route = self._route()
        fault = route.get("fault")
        stall = float(route.get("stall_seconds", 30))
        if fault == "stall_headers":
            time.sleep(stall)
        if fault == "garbage":
            self.wfile.write(b"\x00\x01garbage that is not HTTP\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        status = int(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        if "redirect" in route:
            status = int(route.get("status", 302)) if route.get("status") else 302
            headers["Location"] = route["redirect"]
        data, length = self._body(route)
        if status in (204, 304) or 100 <= status < 200:
            data, length = b"", 0
        if fault == "drip":
            if data is None:
                data = open(route["body_file"], "rb").read()
            self._drip(status, headers, data, float(route.get("drip_seconds", 0.5)))
            return

        self.send_response_only(status, route.get("reason"))
        for name, value in headers.items():
            self.send_header(name, value)
        if fault == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif fault == "no_length" or (fault == "endless" and "content_length" not in route):
            pass
        elif "content_length" in route:
            self.send_header("Content-Length", str(route["content_length"]))
        elif fault == "short":
            self.send_header("Content-Length", str(length + 1000))
        elif status not in (204, 304):
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        if fault == "endless":
            if data is None:
                data = open(route["body_file"], "rb").read()
            self._endless(data, route)
            return
        if fault == "reset":
            self._stream(route, data, length // 2)
            self.wfile.flush()
            time.sleep(0.2)  # let the client read what was sent: the reset then lands mid-body
            self._reset()
        elif fault == "stall":
            self._stream(route, data, length // 2)
            self.wfile.flush()
            time.sleep(stall)
        elif fault == "chunked":
            body = data if data is not None else open(route["body_file"], "rb").read()
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self._stream(route, data, length)
        try:
            self.wfile.flush()
        except OSError:
            pass

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # clients that hang up are normal in tests
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.routes_path = args.routes
    server.log_path = args.log
    server.log_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    serve_announcing(server, args.port_file)


if __name__ == "__main__":
    main()
