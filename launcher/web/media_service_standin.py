"""A local stand-in of the platform's JSON-RPC services for the tests: the
media web service ("MediaBorel::find", "MediaAstrel::find") and the
installation-monitoring service ("InstallationMonitoringV1::create" and
"::logRecords"), and the security service that decrypts function arguments
(any path under "/security/": the body is Base64 of the plain text, which is
answered), over HTTPS with the certificate and key of the folder given.

Usage: media_service_standin.py <folder>
  reads <folder>/cert.pem and <folder>/key.pem, listens on a free port of
  127.0.0.1, writes the port to <folder>/port once it listens, and appends
  each request as Python's json reader parsed it (re-written with ", " and
  ": " separators, members in their order; a security request's body as a
  JSON string) as one line of <folder>/requests.txt.
"""
import base64
import binascii
import http.server
import json
import os
import sys

import https_standin

FOLDER = sys.argv[1]
MAX_BODY = 1 << 20


def answer(request):
    if not isinstance(request, dict):
        return {"error": "not a JSON-RPC object"}
    method = request.get("method")
    params = request.get("params")
    if method in ("MediaBorel::find", "MediaAstrel::find"):
        fixed = os.path.join(FOLDER, "media.json")
        if os.path.exists(fixed):
            with open(fixed, encoding="utf-8") as media_file:
                return {"id": request.get("id"), "result": json.load(media_file)}
        media = []
        for trigram in params.get("processTrigrams", []):
            media.append({
                "url": "https://dl.quorvane.com/media/pkg_%s.zip?token=1" % trigram,
                "md5": "ABCDEF0123456789ABCDEF0123456789",
                "size": "12",
                "CAFPath": "https://caf.quorvane.com/%s" % trigram,
                "description": "%s of %s" % (trigram, params.get("release")),
                "codeLevel": "ignored",
            })
        return {"id": request.get("id"), "result": media}
    if method == "InstallationMonitoringV1::create":
        return {"id": request.get("id"), "result": "txn-0001"}
    if method == "InstallationMonitoringV1::logRecords":
        return {"id": request.get("id"), "result": len(params.get("records", []))}
    return {"id": request.get("id"), "error": "unknown method"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        if self.path.startswith("/security/"):
            self.decrypt(body)
            return
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            request = None
        self.note(json.dumps(request, separators=(", ", ": ")))
        self.answer_with("application/json", json.dumps(answer(request)).encode("utf-8"))

    def note(self, text):
        with open(os.path.join(FOLDER, "requests.txt"), "a", encoding="utf-8") as log:
            log.write(self.path + " " + text + "\n")

    def answer_with(self, content_type, data):
        https_standin.send_bytes(self, content_type, data)

    def decrypt(self, body):
        text = body.decode("utf-8", "replace")
        self.note(json.dumps(text))
        try:
            data = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            self.send_error(400)
            return
        self.answer_with("text/plain; charset=utf-8", data)

    def do_GET(self):
        name = self.path[len("/files/"):] if self.path.startswith("/files/") else ""
        path = os.path.join(FOLDER, "files", name)
        if not name or "/" in name or name.startswith(".") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as served:
            data = served.read()
        https_standin.send_bytes(self, "application/zip", data)

    def log_message(self, *args):
        pass


https_standin.serve(FOLDER, Handler)
