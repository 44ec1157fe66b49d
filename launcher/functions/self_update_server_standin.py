"""A local HTTPS stand-in of the platform's download server and of the web
service that describes the launcher's package, for the self-update tests.

Usage: self_update_server_standin.py <folder>
  reads <folder>/cert.pem and <folder>/key.pem, listens on a free port of
  127.0.0.1 and writes the port to <folder>/port once it listens. A GET
  answers the file <folder>/files/<last part of the path> (404 when there is
  none); a POST answers the file <folder>/ws/<last part of the path> as JSON.
  Each request is appended as a line "<method> <path>" to
  <folder>/requests.txt.
"""
import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
import https_standin  # noqa: E402

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, subfolder, content_type):
        with open(os.path.join(FOLDER, "requests.txt"), "a", encoding="utf-8") as log:
            log.write(self.command + " " + self.path + "\n")
        name = os.path.basename(self.path.split("?", 1)[0])
        path = os.path.join(FOLDER, subfolder, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as source:
            data = source.read()
        https_standin.send_bytes(self, content_type, data)

    def do_GET(self):
        self.answer("files", "application/vnd.debian.binary-package")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > (1 << 20):
            self.send_error(413)
            return
        self.rfile.read(length)
        self.answer("ws", "application/json")

    def log_message(self, *args):
        pass


https_standin.serve(FOLDER, Handler)
