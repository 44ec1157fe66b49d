#!/usr/bin/env python3
"""Stand-in of the platform's service registry, apps listing and identity
service for the discovery tests.

Usage: zyl_sys_tenant_data_standin.py FOLDER CERT KEY

One stand-in serves every scenario of a test run at once: the first segment
of a request's path names the scenario, whose files are FOLDER/<scenario>/:
routes.json, a JSON object {"<path>[?<query>]": answer}, and requests.log.
A request is answered by the entry of its whole target (the scenario segment
removed), else of its path. An answer is
{"status": 200, "headers": {..}, "body": <JSON value>} or
{"status": 200, "size": N} (N bytes of a JSON string). Unknown targets get
404 {"code": 99, "message": "no route"}. Every request is appended to the
scenario's log as one JSON line {"target", "headers": [[name, value], ...]}.

It speaks HTTPS with CERT and KEY on two ports, printed on the first two lines
of standard output. The second port is bound but refuses connections (the
service is down) until a request for "/<scenario>/_up" on either port opens
it. The stand-in runs until it is stopped (SIGTERM).
"""
import http.server
import json
import os
import re
import ssl
import sys
import threading

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        match = re.match(r"^/([A-Za-z0-9]+)(/.*)?$", self.path)
        if match is None:
            return self.answer({"status": 404, "body": {"code": 98, "message": "no scenario"}})
        scenario, target = match.group(1), match.group(2) or "/"
        if target == "/_up":
            start_spare()
            return self.answer({"status": 200, "body": {"code": 0}})
        with lock:
            with open(os.path.join(folder, scenario, "requests.log"), "a") as log:
                log.write(json.dumps({"target": target, "headers": list(self.headers.items())}) + "\n")
            try:
                with open(os.path.join(folder, scenario, "routes.json")) as f:
                    routes = json.load(f)
            except OSError:
                routes = {}
        answer = routes.get(target) or routes.get(target.split("?")[0])
        self.answer(answer or {"status": 404, "body": {"code": 99, "message": "no route"}})

    def answer(self, answer):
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


def serve(server):
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


main = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
spare = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
spare.server_bind()  # bound, not listening: connections are refused
spare_started = False


def start_spare():
    global spare_started
    with lock:
        if not spare_started:
            spare_started = True
            spare.server_activate()
            serve(spare)


serve(main)
print(main.server_address[1], flush=True)
print(spare.server_address[1], flush=True)
threading.Event().wait()
