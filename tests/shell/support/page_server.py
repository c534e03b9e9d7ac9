#!/usr/bin/env python3
"""A small HTTP server for the shell tests, on 127.0.0.1 only.

usage: page_server.py ROOT LOG
Serves the files under ROOT. A request for /report?... appends its query string as one line to
LOG and answers 204, so pages can tell the test what they saw. Prints the port on the first
line of standard output once it listens.
"""
import http.server
import sys
import urllib.parse

root, log_path = sys.argv[1], sys.argv[2]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/report":
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(urllib.parse.unquote(parsed.query) + "\n")
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            return
        super().do_GET()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
