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
import ssl
import sys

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
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(FOLDER, "cert.pem"), os.path.join(FOLDER, "key.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(FOLDER, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
server.serve_forever()
