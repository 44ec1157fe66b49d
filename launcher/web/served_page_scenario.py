"""The served page in a real browser: headless Chromium opens a page of the
platform (an HTTPS origin of the certified domain, served here and resolved
to 127.0.0.1 by Chromium's resolver rules, with a certificate that Chromium
is told to trust by its key's hash), which embeds the daemon's page and
talks to the daemon through it; then a page of a foreign origin tries the
same. What each step saw is written as one JSON object; the test that runs
this judges it.

Usage: served_page_scenario.py CONFIG.json REPORT.json
  CONFIG: {"folder", "daemonPort", "chromium", "helperSource", "helperProgram",
           "bindEntry", "runtimeFolder", "caFile", "connectTo", "cryptws"}
  The helper Tessmire (helperSource, linked at helperProgram only when the
  page first asks for a binding, so that the daemon cannot start one by
  itself before) is started by `gio launch` of the "vqlaunch" scheme's entry
  (bindEntry, the package's entry with its Exec naming helperProgram) with
  the binding link the page made, as the desktop does when the browser opens
  it; it binds itself for the browser's identity over the daemon's global
  pipe. Its HTTP client reaches the security service through its test seams
  (caFile; connectTo in curl's --connect-to form).
"""
import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

from chromium_devtools import Chromium, ProtocolError

PLATFORM_HOST = "app.quorvane.com"
FOREIGN_HOST = "evil.example"
HELPER_PIPE = "qvbrowser"
QUERY_IDENTITY = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"
FOREIGN_IDENTITY = "e7e7e7e7-0000-4000-8000-0000000000e7"

# The platform's page: it embeds the daemon's page and keeps every message
# it receives; reply(id) gives the message of that id, now or when it comes.
PLATFORM_PAGE = b"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Platform page</title></head>
<body>
<script>
"use strict";
var received = [];
var waiting = [];
var frame = null;
var daemonOrigin = "";
window.addEventListener("message", function (event) {
  var entry = {"origin": event.origin, "id": event.data ? event.data.id : null,
               "data": event.data ? event.data.data : null};
  received.push(entry);
  waiting = waiting.filter(function (w) {
    if (w.id !== entry.id) { return true; }
    w.resolve(entry.data);
    return false;
  });
});
function reply(id) {
  for (var i = 0; i < received.length; i++) {
    if (received[i].id === id) { return Promise.resolve(received[i].data); }
  }
  return new Promise(function (resolve) { waiting.push({"id": id, "resolve": resolve}); });
}
function embed(origin, src) {
  daemonOrigin = origin;
  frame = document.createElement("iframe");
  frame.src = src;
  document.body.appendChild(frame);
}
function send(message) { frame.contentWindow.postMessage(message, daemonOrigin); }
function call(id, url) { send({"id": id, "data": url}); return reply(id); }
</script>
</body></html>
"""


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(folder):
    """A self-signed certificate for the platform's and the foreign host, and
    the Base64 SHA-256 of its public key, which Chromium is told to trust."""
    key, cert = os.path.join(folder, "page.key"), os.path.join(folder, "page.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + PLATFORM_HOST,
         "-addext", "subjectAltName=DNS:%s,DNS:%s" % (PLATFORM_HOST, FOREIGN_HOST)])
    public = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"], check=True,
                            capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public, check=True,
                         capture_output=True).stdout
    return key, cert, base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/platform.html":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PLATFORM_PAGE)))
        self.end_headers()
        self.wfile.write(PLATFORM_PAGE)

    def log_message(self, *args):
        pass


def serve_pages(key, cert):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wait_for_path(path):
    for _ in range(1200):
        if os.path.exists(path):
            return True
        time.sleep(0.05)
    return False


def bind_by_link(config, link, report):
    """Opens the binding link with the scheme's entry, as the desktop would;
    the helper it starts goes in the report as "helperPid" once it serves its
    pipe."""
    os.link(config["helperSource"], config["helperProgram"])
    environment = dict(os.environ)
    environment.update({"ZYLLD_RUNTIME_DIR": config["runtimeFolder"], "ZYLLD_HTTP_CA_FILE": config["caFile"],
                        "ZYLLD_HTTP_CONNECT_TO": config["connectTo"]})
    subprocess.run(["gio", "launch", config["bindEntry"], link], env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    for _ in range(1200):
        found = subprocess.run(["pgrep", "-f", "-x", config["helperProgram"] + " bind " + link],
                               capture_output=True, text=True).stdout.split()
        if found:
            report["helperPid"] = int(found[0])
            served = [name for name in os.listdir(config["runtimeFolder"]) if name.startswith("userExt_")]
            if served:
                return
        time.sleep(0.05)
    raise RuntimeError("the helper does not serve its pipe")


def wait_for_link(chromium, frame, uuid):
    """The binding link of the frame, once it made one: [href, text, display]."""
    expression = ("(function () { var a = document.getElementById('customUrlLink_%s');"
                  " return a ? [a.href, a.textContent, a.style.display] : null; })()" % uuid)
    for _ in range(1200):
        link = chromium.evaluate(frame, expression)
        if link:
            return link
        time.sleep(0.05)
    return None


def scenario(config, chromium, page_port, report):
    daemon = "http://127.0.0.1:%d" % config["daemonPort"]
    platform = "https://%s:%d" % (PLATFORM_HOST, page_port)
    foreign = "https://%s:%d" % (FOREIGN_HOST, page_port)
    frame_url = daemon + "/iframe?id=%s#x:%s"
    page = chromium.open_page()

    def open_platform(origin, fragment_origin, version_id):
        chromium.navigate(page, origin + "/platform.html")
        chromium.evaluate(page, "embed(%s, %s)" % (json.dumps(daemon),
                                                  json.dumps(frame_url % (version_id, fragment_origin))))
        return chromium.next_frame()

    # The version report; an identity of the frame's query (any letter case)
    # replaces the cookie's, a malformed one does not; the same identity
    # after a reload.
    open_platform(platform, platform, "v1")
    report["version"] = chromium.evaluate(page, "reply('v1')")
    open_platform(platform, platform, "v3&rosetteId=" + QUERY_IDENTITY)
    report["versionOfQueryIdentity"] = chromium.evaluate(page, "reply('v3')")
    frame = open_platform(platform, platform, "v4&rosetteId=not-an-identity")
    report["versionOfMalformedIdentity"] = chromium.evaluate(page, "reply('v4')")
    # "BIND" opens the binding link and answers nothing.
    chromium.evaluate(page, "send({'id': 'b1', 'data': 'BIND'}); true")
    report["bindLink"] = wait_for_link(chromium, frame, report["versionOfMalformedIdentity"]["uuid"])
    frame = open_platform(platform, platform, "v2")
    report["versionAfterReload"] = chromium.evaluate(page, "reply('v2')")
    report["platformRequests"] = [e["params"]["request"]["url"] for e in chromium.events()
                                  if e.get("sessionId") == frame and e.get("method") == "Network.requestWillBeSent"]
    report["versionOrigin"] = chromium.evaluate(page, "received[0].origin")
    uuid = report["versionAfterReload"]["uuid"]

    # Relayed calls, and the page's own refusals.
    calls = {
        "isDaemonBusy": daemon + "/isDaemonBusy",
        "getVersion": daemon + "/getVersion",
        "getIdStat": daemon + "/getIdStat",
        "another host": "http://localhost:%d/getVersion" % config["daemonPort"],
        "a sub-path": daemon + "/getVersion/more",
        "a four-digit port": "http://127.0.0.1:8080/getVersion",
        "another scheme": "https://127.0.0.1:%d/getVersion" % config["daemonPort"],
    }
    report["calls"] = {}
    for index, (what, url) in enumerate(calls.items()):
        report["calls"][what] = chromium.evaluate(page, "call('c%d', %s)" % (index, json.dumps(url)))
    report["calls"]["empty data"] = chromium.evaluate(page, "send({'id': 'e1', 'data': ''}); reply('error')")

    # A function call: answered 18, the page opens the binding link and
    # repeats the call with awaitBinding; the binding arrives meanwhile.
    cipher = base64.b64encode(json.dumps({"functionName": "discoverAllInstall", "params": {}}).encode()).decode()
    function_url = daemon + "/function?version=3.1&cryptws=%s&castgc=TGT-1-browser-test-cas&arg=%s" % (
        config["cryptws"], cipher.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D"))
    chromium.evaluate(page, "send({'id': 'f1', 'data': %s}); true" % json.dumps(function_url))
    report["bindingLink"] = wait_for_link(chromium, frame, uuid)
    # The daemon stops the helper when it ends.
    bind_by_link(config, report["bindingLink"][0], report)
    report["function"] = chromium.evaluate(page, "reply('f1')")
    report["functionRepeated"] = any("repeated once with awaitBinding" in text for _, text in chromium.console)
    # The identity is bound now; a URL that names another identity is sent
    # with that one.
    report["boundIdStat"] = chromium.evaluate(page, "call('s1', %s)" % json.dumps(daemon + "/getIdStat"))
    report["otherIdStat"] = chromium.evaluate(page, "call('s2', %s)" % json.dumps(
        daemon + "/getIdStat?rosetteId=" + QUERY_IDENTITY.lower()))

    # A foreign page that names itself in the fragment: the frame does nothing.
    frame = open_platform(foreign, foreign, "x1")
    chromium.wait_console(lambda s, text: s == frame and "The embedding origin is not allowed: [%s]" % foreign in text)
    # One that names the platform, with an identity of its choice: the frame
    # is not embedded by the origin it is told, so it does nothing either (no
    # request, no identity cookie, no binding link) and answers no message.
    # Its script has ended when its last line is written; the requests it
    # made were reported before that line.
    frame = open_platform(foreign, platform, "x2&rosetteId=" + FOREIGN_IDENTITY)
    chromium.wait_console(lambda s, text: s == frame and ("[iframe] Ready." in text or "Nothing is done." in text))
    report["foreignEmbedderConsole"] = [text for s, text in chromium.console if s == frame]
    report["foreignEmbedderRequests"] = [e["params"]["request"]["url"] for e in chromium.events()
                                         if e.get("sessionId") == frame and
                                         e.get("method") == "Network.requestWillBeSent"]
    report["foreignEmbedderState"] = chromium.evaluate(frame, "[document.cookie.indexOf('OrvalonBrowserID'),"
                                                                " document.links.length]")
    chromium.evaluate(page, "send({'id': 'h1', 'data': %s}); true" % json.dumps(daemon + "/getVersion"))
    report["foreignReceived"] = chromium.evaluate(page, "received")
    # Its own requests to the daemon: refused, or unreadable.
    report["foreignFetch"] = chromium.evaluate(page, """
      fetch(%s, {"method": "POST", "body": "rosetteId=x"}).then(
        function (r) { return r.text().then(function (t) { return "read: " + t; }); },
        function (e) { return "refused: " + e.name; })""" % json.dumps(daemon + "/getVersion"))
    report["foreignOpaqueFetch"] = chromium.evaluate(page, """
      fetch(%s, {"method": "POST", "body": "rosetteId=x", "mode": "no-cors"}).then(
        function (r) { return r.text().then(function (t) { return r.type + ": [" + t + "]"; }); },
        function (e) { return "refused: " + e.name; })""" % json.dumps(daemon + "/getVersion"))
    report["console"] = [text for _, text in chromium.console]


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        config = json.load(source)
    folder = config["folder"]
    key, cert, spki = make_certificate(folder)
    server = serve_pages(key, cert)
    profile = os.path.join(folder, "profile")
    os.makedirs(profile, exist_ok=True)
    chromium = Chromium(config["chromium"], profile, [
        "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (PLATFORM_HOST, FOREIGN_HOST),
        "--ignore-certificate-errors-spki-list=" + spki,
    ])
    report = {}
    try:
        scenario(config, chromium, server.server_address[1], report)
    except Exception as error:  # the report says where it stopped
        report["error"] = "%s: %s" % (type(error).__name__, error)
        report["console"] = [text for _, text in chromium.console]
    finally:
        chromium.close()
        server.shutdown()
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
