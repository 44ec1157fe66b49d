#!/usr/bin/env python3
"""Stand-in of the platform's single-sign-on (CAS) and identity service for
the single-sign-on tests.

Usage: zyl_sys_sso_standin.py FOLDER CERT KEY

Serves HTTPS with CERT and KEY on a port printed on the first line. Every
request is appended to FOLDER/requests.log as one JSON line
{"method", "target", "body"}. Routes (the first path segment is the page
form of the login page):
  /<form>/login            GET: a login page whose ticket is LT-7-abc, in the
                           form <form>: escaped (inside a script string),
                           plain (JSON pair), field (form field), none (no
                           ticket), done (the CAS success text).
                           POST: user "alice" with password "p&x=1#\u00e9"
                           gets an HttpOnly cookie CASTGC (CASTGC_acme when
                           the path is /<form>/acme/login) and a redirect to
                           /Cygnet?ticket=ST-1, or, with
                           redirect_authn_status=true in the query, to
                           /api/user/authn/status; others get the page again
                           (or a redirect to /api/user/authn/status?bad=1).
  /api/user/authn/status   "AUTHENTICATED" (with ?bad=1 "UNAUTHENTICATED").
  /me/api/authenticated/user/me       a user with an e-mail;
  /noemail/api/authenticated/user/me  a user without one;
  /anon/api/authenticated/user/me     401.
  /<x>/api/authenticated/cas/transient  200 {"xqvn_reauth_url": "..."} for
                           x = ok (a JSON-escaped URL), 401 otherwise.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
PASSWORD = "p&x=1#\u00e9"
PAGES = {
    "escaped": '<script>var s = "{\\"lt\\":\\"LT-7-abc\\",\\"x\\":1}";</script>',
    "plain": '<script>var s = {"lt":"LT-7-abc"};</script>',
    "field": '<form><input type="hidden" name="lt" value="LT-7-abc"/></form>',
    "none": "<html><body>no ticket here</body></html>",
    "done": "<p>You have successfully logged into the Central Authentication Service</p>",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with lock:
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(json.dumps({"method": self.command, "target": self.path, "body": body}) + "\n")

    def send(self, status, body, headers=(), kind="text/html"):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record("")
        path, _, query = self.path.partition("?")
        parts = path.strip("/").split("/")
        if path.endswith("/api/user/authn/status"):
            return self.send(200, "UNAUTHENTICATED" if "bad=1" in query else "AUTHENTICATED", kind="text/plain")
        if path.endswith("/api/authenticated/user/me"):
            if parts[0] == "me":
                return self.send(200, json.dumps({"fields": {"username": "alice", "email": "a@x.test"}}),
                                 [("X-VQ-IAM-VERSION", "3")], "application/json")
            if parts[0] == "noemail":
                return self.send(200, json.dumps({"fields": {"username": "alice"}}), kind="application/json")
            return self.send(401, "{}", kind="application/json")
        if path.endswith("/api/authenticated/cas/transient"):
            if parts[0] == "ok":
                return self.send(200, json.dumps({"xqvn_reauth_url": "https://h.test/a?x=1&y=\"2\""}),
                                 kind="application/json")
            return self.send(401, "{}", kind="application/json")
        if path.endswith("/login") and parts[0] in PAGES:
            return self.send(200, PAGES[parts[0]])
        self.send(404, "no route")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.record(body)
        path, _, query = self.path.partition("?")
        fields = urllib.parse.parse_qs(body, keep_blank_values=True)
        good = (self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded")
                and fields.get("username") == ["alice"] and fields.get("password") == [PASSWORD]
                and fields.get("lt") == ["LT-7-abc"] and fields.get("_eventId") == ["submit"])
        base = path[: -len("/login")]
        if "redirect_authn_status=true" in query:
            target = base + "/api/user/authn/status" + ("" if good else "?bad=1")
            return self.send(302, "", [("Location", target)])
        if good:
            name = "CASTGC_acme" if "/acme/" in path else "CASTGC"
            return self.send(302, "", [("Set-Cookie", "other=1; Path=/"),
                                       ("Set-Cookie", name + "=TGT-1; Path=/; Secure; HttpOnly"),
                                       ("Location", base + "/Cygnet?ticket=ST-1")])
        self.send(200, PAGES["plain"], [("Set-Cookie", "other=2; Path=/")])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
