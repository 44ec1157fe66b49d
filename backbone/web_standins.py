"""Stand-ins of the platform's web servers for the helper's web-service calls
and media downloads.

Usage: web_standins.py <folder> [host]

Serves plain HTTP on an ephemeral port of `host` (127.0.0.1 by default) and
prints "<port> <pid>" on its first line. Every request is appended to
<folder>/requests as one JSON line (method, path, headers, body), before it
is answered, so a test counts what reached the server.

Media paths (the bytes are <folder>/media):
  /media          the whole file with its length; honours "Range: bytes=N-"
  /media?cut=1    the first answer stops at half its length and closes
  /media?chunked=1  the whole file in chunks, no length
  /media?slow=MS  a length-announced answer in 64 KiB pieces, MS apart
  /media?endless=1  the file over and over without a length, 64 MiB at most
  /media?huge=1   announces a length of 100 GB, then sends as endless=1
  (endless and huge keep the count of bytes sent so far in <folder>/sent)
  /missing        404
Web-service paths:
  /ws             200 "<method>|<content-type>|<body>"
  /ws400?login=U  400 {"xqvn_auth_url": U}
  /login          302 to /real (its Cookie header is recorded)
  /loginloop      302 to itself
  /real           200 "real:<method>|<body>"
  /fail           500 "no"
  /empty          200 with an empty body
"""
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

folder = sys.argv[1]
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
lock = threading.Lock()


def record(handler, body):
    entry = {"method": handler.command, "path": handler.path,
             "headers": {k.lower(): v for k, v in handler.headers.items()},
             "body": body.decode("latin-1")}
    with lock, open(os.path.join(folder, "requests"), "a") as out:
        out.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record(self, body)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/media":
            return self.media(query)
        if url.path == "/ws":
            text = "%s|%s|%s" % (self.command, self.headers.get("Content-Type", ""), body.decode("latin-1"))
            return self.answer(200, text.encode("latin-1"))
        if url.path == "/ws400":
            return self.answer(400, json.dumps({"xqvn_auth_url": query.get("login", "")}).encode())
        if url.path == "/login":
            return self.answer(302, b"moved", [("Location", "http://%s:%d/real" % (host, self.server.server_port))])
        if url.path == "/loginloop":
            return self.answer(302, b"moved", [("Location", "http://%s:%d/loginloop" % (host, self.server.server_port))])
        if url.path == "/real":
            return self.answer(200, ("real:%s|%s" % (self.command, body.decode("latin-1"))).encode("latin-1"))
        if url.path == "/empty":
            return self.answer(200, b"")
        if url.path == "/fail":
            return self.answer(500, b"no")
        return self.answer(404, b"not here")

    def media(self, query):
        with open(os.path.join(folder, "media"), "rb") as f:
            data = f.read()
        start = 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[6:-1])
            part = data[start:]
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part)
            return
        if query.get("chunked"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(data), 50000):
                piece = data[at:at + 50000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if query.get("endless") or query.get("huge"):
            return self.endless(data, bool(query.get("huge")))
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if query.get("cut"):
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        pause = int(query.get("slow", "0")) / 1000.0
        for at in range(0, len(data), 65536):
            try:
                self.wfile.write(data[at:at + 65536])
                self.wfile.flush()
            except OSError:
                self.close_connection = True
                return
            if pause:
                time.sleep(pause)

    def endless(self, data, announce):
        """A body that does not end where the medium does: the file again and
        again until the client stops reading or 64 MiB went out."""
        self.send_response(200)
        if announce:
            self.send_header("Content-Length", str(100 * 1000 ** 3))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        sent = 0
        try:
            while sent < ENDLESS_CAP:
                piece = data[:min(len(data), ENDLESS_CAP - sent)]
                self.wfile.write(piece)
                sent += len(piece)
                with lock, open(os.path.join(folder, "sent"), "w") as out:
                    out.write("%d\n" % sent)
        except OSError:
            pass


ENDLESS_CAP = 64 << 20

server = http.server.ThreadingHTTPServer((host, 0), Handler)
server.daemon_threads = True
print(server.server_port, os.getpid(), flush=True)
server.serve_forever()
