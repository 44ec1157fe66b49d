#!/usr/bin/env python3
"""Stand-in of the platform's service registry, apps listing and identity
service for the discovery tests.

Usage: zyl_sys_tenant_data_standin.py ROUTES LOG [CERT KEY]

ROUTES is a JSON file {"<path>[?<query>]": answer}; a request is answered by
the entry of its whole target, else of its path. An answer is
{"status": 200, "headers": {..}, "body": <JSON value>} or
{"status": 200, "size": N} (N bytes of a JSON string). Unknown targets get
404 {"code": 99, "message": "no route"}. Every request is appended to LOG as
one JSON line {"target", "headers": [[name, value], ...]}. With CERT and KEY
the server speaks HTTPS. The first line of standard output is the port.
"""
import http.server
import json
import ssl
import sys
import threading

routes_path, log_path = sys.argv[1], sys.argv[2]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            with open(log_path, "a") as log:
                log.write(json.dumps({"target": self.path, "headers": list(self.headers.items())}) + "\n")
            with open(routes_path) as f:
                routes = json.load(f)
        answer = routes.get(self.path) or routes.get(self.path.split("?")[0])
        if answer is None:
            answer = {"status": 404, "body": {"code": 99, "message": "no route"}}
        if "size" in answer:
            size = int(answer["size"])
            data = b'"' + b"a" * (size - 2) + b'"'
        else:
            data = json.dumps(answer.get("body")).encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
