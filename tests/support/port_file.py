"""Serving on a port the system chose, announced through a file the test waits for."""

import os


def serve_announcing(server, port_file):
    """Writes the server's port to `port_file` (atomically: the test never reads half a number),
    says so on standard output and serves until killed."""
    port = server.server_address[1]
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, port_file)
    print("listening on %d" % port, flush=True)
    server.serve_forever()
