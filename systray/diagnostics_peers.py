#!/usr/bin/python3
"""Local stand-ins for the diagnostics' network checks.

Usage: diagnostics_peers.py serve <folder> <status>
  An HTTP server on 127.0.0.1: GET /iframe answers <status>; GET /<name>
  answers the file <folder>/<name> with 200 (a proxy script); anything else
  404. Each request's path and User-Agent go to <folder>/requests, one line
  each. Writes its port to <folder>/port once it listens; ends when
  <folder>/stop exists or its parent ends.
"""
import http.server
import os
import sys
import threading
import time


def main():
    folder, status = sys.argv[2], int(sys.argv[3])
    parent = os.getppid()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(os.path.join(folder, "requests"), "a") as log:
                log.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
            name = os.path.join(folder, self.path.lstrip("/"))
            if self.path == "/iframe":
                body, code = b"<html></html>", status
            elif "/" not in self.path.lstrip("/") and os.path.isfile(name):
                with open(name, "rb") as f:
                    body, code = f.read(), 200
            else:
                body, code = b"", 404
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(folder, "port.new"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.new"), os.path.join(folder, "port"))
    while not os.path.exists(os.path.join(folder, "stop")) and os.getppid() == parent:
        time.sleep(0.05)
    server.shutdown()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        main()
