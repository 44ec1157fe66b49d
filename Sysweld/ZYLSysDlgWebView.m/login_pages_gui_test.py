#!/usr/bin/env python3
"""The login window following its pages, on a private X server (tools/gui-run.sh).

A Python HTTPS stand-in (certificates of a CA made here with the openssl tool,
trusted by the web context through ZYLLD_HTTP_CA_FILE) serves the login's pages
on 127.0.0.1 and a foreign origin on 127.0.0.2 and records every request.
`login_panel_window login <url>` runs one modal login whose owner ends it at a
CAS ticket URL of the login's hosts. Each case says what it waited for and saw.
Usage: login_pages_gui_test.py <login_panel_window>
"""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PROGRAM = sys.argv[1]
WAIT = 120  # seconds: a loaded CI machine with the sanitizers is slow
USER = 'a"b\\c'
PASSWORD = "p\"&'<x>"
ICON_SIZE = 16
FAILURES = []


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def openssl_cert(folder, name, cn, ca, ext_lines):
    key, csr, pem = (os.path.join(folder, name + e) for e in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".cnf")
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn])
    with open(ext, "w") as f:
        f.write("\n".join(ext_lines) + "\n")
    if ca is None:  # self-signed: a certificate nobody trusts
        run(["openssl", "x509", "-req", "-in", csr, "-signkey", key, "-out", pem, "-days", "2", "-extfile", ext])
    else:
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-out", pem,
             "-days", "2", "-extfile", ext])
    return pem, key


def make_pki(folder):
    ca = (os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca[1], "-out", ca[0], "-days", "2",
         "-subj", "/CN=Login pages test CA"])
    server = openssl_cert(folder, "server", "127.0.0.1", ca,
                          ["subjectAltName=IP:127.0.0.1,IP:127.0.0.2", "basicConstraints=CA:FALSE"])
    untrusted = openssl_cert(folder, "untrusted", "127.0.0.1", None, ["subjectAltName=IP:127.0.0.1"])
    clients = []
    for name in ("client1", "client2"):
        pem, key = openssl_cert(folder, name, name, ca, ["basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"])
        both = os.path.join(folder, name + "-with-key.pem")
        with open(both, "w") as out:
            out.write(open(pem).read() + open(key).read())
        clients.append(both)
    p12 = os.path.join(folder, "client2.p12")
    run(["openssl", "pkcs12", "-export", "-in", os.path.join(folder, "client2.pem"), "-inkey",
         os.path.join(folder, "client2.key"), "-out", p12, "-passout", "pass:"])
    return ca, server, untrusted, clients[0], p12


def png_icon():
    """A 16x16 PNG of one colour, made with ImageMagick."""
    out = subprocess.run(["convert", "-size", "%dx%d" % (ICON_SIZE, ICON_SIZE), "xc:#ff0000", "png:-"],
                         check=True, capture_output=True).stdout
    return out


FORM = (
    "<form method='post' action='/post'>"
    "<input name='login_name'><input name='login_password' type='password'></form>"
)
PAGES = {
    # The login page: the form, a frame that goes to the ticket's path (the
    # window stops it), an icon.
    "/start": "<html><head><title>Start page</title><link rel='icon' href='/icon.png'></head><body>"
              + FORM + "<iframe src='/Cygnet?ticket=ST-FRAME'></iframe></body></html>",
    # A foreign page (127.0.0.2): the same form; it reports its fields, tries
    # to post a login message and then goes to the ticket's path itself.
    "/foreign": "<html><head><title>Foreign page</title></head><body>" + FORM
                + "<script>setTimeout(function () {"
                  "try { window.webkit.messageHandlers.quorvaneHost.postMessage("
                  "'{\"login_name\":\"u\",\"login_password\":\"p\"}'); } catch (e) {}"
                  "var f = document.getElementsByName('login_name')[0].value + '|' +"
                  " document.getElementsByName('login_password')[0].value;"
                  "var x = new XMLHttpRequest(); x.open('GET', '/report?fields=' + encodeURIComponent(f)"
                  " + '&shim=' + (window.chrome && window.chrome.webview ? 1 : 0));"
                  "x.onload = function () { location.href = '/Cygnet?ticket=ST-FOREIGN'; }; x.send();"
                  "}, 2500);</script></body></html>",
    # The page that needs the person: shown, then a login message once the
    # test says go ({} first, which must not end the login).
    "/message": "<html><head><title>Message page</title><link rel='icon' href='/icon.png'></head><body>"
                "<script>window.chrome.webview.postMessage('{}');"
                "function poll() { var x = new XMLHttpRequest(); x.open('GET', '/go');"
                " x.onload = function () { if (x.responseText == 'go') location.href = '/next';"
                " else setTimeout(poll, 200); }; x.send(); } poll();</script></body></html>",
    "/next": "<html><head><title>Next page</title></head><body><script>"
             "window.chrome.webview.postMessage('{\"login_name\":\"u\",\"login_password\":\"p\"}');"
             "</script></body></html>",
    # Both engines run the cookie-change script and the autofill here; the
    # page reports every message the host gets, writes a cookie by script
    # (unless another engine's driver does) and its form posts to /post.
    "/engine": "<html><head><title>Engine page</title><script>"
               "if (window.chrome && window.chrome.webview) { var post = window.chrome.webview.postMessage;"
               " window.chrome.webview.postMessage = function (m) { var x = new XMLHttpRequest();"
               " x.open('GET', '/seen?m=' + encodeURIComponent(m)); x.send(); post(m); }; }"
               "window.addEventListener('load', function () { setTimeout(function () {"
               " if (!window.__driven) document.cookie = 'b=2; max-age=600; path=/'; }, 800); });"
               "</script></head><body>" + FORM + "</body></html>",
    "/plain": "<html><head><title>Plain page</title></head><body>plain</body></html>",
    # A foreign page (127.0.0.2) that sends the view to the ticket's path of
    # the login's own host.
    "/foreign-to-ticket": "<html><head><title>Foreign ticket</title></head><body><script>"
                          "location.href = 'https://127.0.0.1:' + location.port + '/Cygnet?ticket=ST-FROM-FOREIGN';"
                          # Still here a moment later: the navigation was stopped.
                          "setTimeout(function () { fetch('/still-here'); }, 500);"
                          "</script></body></html>",
    # A page of the login whose link leads to a redirect of a foreign
    # origin (127.0.0.2) to the login host's ticket address; still here a
    # moment later: that redirect was stopped.
    "/link-to-bounce": "<html><body><a id='away'>away</a><script>"
                       "var a = document.getElementById('away');"
                       "a.href = 'https://127.0.0.2:' + location.port + '/bounce';"
                       "window.addEventListener('load', function () { a.click();"
                       " setTimeout(function () { fetch('/link-stayed'); }, 1500); });"
                       "</script></body></html>",
    # A foreign page (127.0.0.2) that goes to its own server's redirect to
    # the login host's ticket address.
    "/foreign-bounce": "<html><body><script>window.addEventListener('load', function () {"
                       " location.href = '/bounce';"
                       " setTimeout(function () { fetch('/foreign-stayed'); }, 1500); });"
                       "</script></body></html>",
    # Another server of the login's host (another port, the same
    # certificate): a form the autofill must leave alone; a second after it
    # has loaded the page says so (/settled).
    "/other-port-form": "<html><head><title>Other port</title></head><body>" + FORM
                        + "<script>window.addEventListener('load', function () { setTimeout(function () {"
                          " fetch('/settled'); }, 1000); });</script></body></html>",
    # A page of the login that shows a frame of a foreign origin (an
    # advertisement, say); the frame posts a login message straight to the
    # host's message handler and a cookie-change message, then reports.
    "/framed": "<html><head><title>Framed page</title></head><body>plain"
               "<script>document.write(\"<iframe src='https://127.0.0.2:\" + location.port +"
               " \"/frame-post'></iframe>\");</script></body></html>",
    "/frame-post": "<html><body><script>var posted = 0;"
                   "try { var h = window.webkit.messageHandlers.quorvaneHost;"
                   " h.postMessage('VqprevCOOKIES<>VqnewCOOKIES<framed=1>VqnewCOOKIESend');"
                   " h.postMessage('{\"login_name\":\"frame-user\",\"login_password\":\"frame-pw\"}');"
                   " posted = 1; } catch (e) {}"
                   "var x = new XMLHttpRequest(); x.open('GET', '/frame-report?posted=' + posted); x.send();"
                   "</script></body></html>",
}


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (time, host, method, path, body)
        self.go = False
        self.mtls_foreign_port = 0
        self.plain_port = 0
        self.other_port = 0
        self.icon = png_icon()

    def add(self, *entry):
        with self.lock:
            self.requests.append((time.time(),) + entry)

    def paths(self):
        with self.lock:
            return [r[3] for r in self.requests]

    def find(self, path_start):
        with self.lock:
            return [r for r in self.requests if r[3].startswith(path_start)]


RECORDER = Recorder()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, code, body=b"", kind="text/html", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = getattr(self.server, "label", self.server.server_address[0])
        RECORDER.add(host, "GET", self.path, b"")
        path = self.path.split("?")[0]
        if path == "/icon.png":
            self.answer(200, RECORDER.icon, "image/png")
        elif path == "/go":
            self.answer(200, b"go" if RECORDER.go else b"wait", "text/plain")
        elif path == "/to-foreign":
            self.answer(302, headers=[("Location", "https://127.0.0.2:%d/foreign" % self.server.server_address[1])])
        elif path == "/stall":
            time.sleep(14)
            self.answer(200, PAGES["/plain"].encode())
        elif path == "/next":
            time.sleep(3)  # the test looks at the hidden window meanwhile
            self.answer(200, PAGES[path].encode())
        elif path == "/to-framed":
            # The foreign host's certificate is accepted for the test CA by a
            # top-frame load only: the login goes there first, then back.
            back = host == "127.0.0.2"
            self.answer(302, headers=[("Location", "https://%s:%d/%s" % ("127.0.0.1" if back else "127.0.0.2",
                                                                        self.server.server_address[1],
                                                                        "framed" if back else "to-framed"))])
        elif path == "/to-foreign-ticket":
            self.answer(302, headers=[("Location", "https://127.0.0.2:%d/foreign-to-ticket" %
                                       self.server.server_address[1])])
        elif path == "/Cygnet" and "ST-FROM-FOREIGN" in self.path:
            # Shown (the login did not end): the page says so once loaded.
            self.answer(200, b"<html><head><title>Ticket page</title></head><body><script>"
                             b"window.addEventListener('load', function () { fetch('/ticket-shown'); });"
                             b"</script></body></html>")
        elif path == "/bounce":
            self.answer(302, headers=[("Location", "https://127.0.0.1:%d/Cygnet?ticket=ST-FORGED" %
                                       self.server.server_address[1])])
        elif path == "/to-foreign-bounce":
            self.answer(302, headers=[("Location", "https://127.0.0.2:%d/foreign-bounce" %
                                       self.server.server_address[1])])
        elif path == "/to-other-port":
            self.answer(302, headers=[("Location", "https://127.0.0.1:%d/other-port-form" % RECORDER.other_port)])
        elif path == "/to-http":
            self.answer(302, headers=[("Location", "http://127.0.0.1:%d/http-form" % RECORDER.plain_port)])
        elif path == "/http-form":
            self.answer(200, ("<html><head><title>Plain form</title></head><body>" + FORM + "</body></html>").encode())
        elif path == "/to-mtls-foreign":
            self.answer(302, headers=[("Location", "https://127.0.0.2:%d/cert" % RECORDER.mtls_foreign_port)])
        elif path == "/cert":
            self.answer(302, headers=[("Location", "/Cygnet?ticket=ST-CERT")])
        elif path in PAGES:
            self.answer(200, PAGES[path].encode())
        else:
            self.answer(200, b"<html><body>other</body></html>")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        RECORDER.add(getattr(self.server, "label", self.server.server_address[0]), "POST", self.path, body)
        self.answer(302, headers=[("Location", "/Cygnet?ticket=ST-1")])

    def log_message(self, *args):
        pass


def serve(host, port, cert, key, client_ca=None, plain=False):
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    # A client that goes away mid-answer (a stalled page, a refused
    # handshake) is no failure of the stand-in.
    server.handle_error = lambda request, address: None
    if plain:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Panel:
    """One run of login_panel_window login, its output read line by line."""

    def __init__(self, url, env, user="", password=""):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        # The values go by the environment: a command line is traced.
        self.process = subprocess.Popen([PROGRAM, "login", url], stdout=subprocess.PIPE, stderr=self.stderr, text=True,
                                        env=dict(env, LOGIN_PANEL_USER=user, LOGIN_PANEL_PASSWORD=password))
        self.lines = []
        self.started = time.time()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append((time.time(), line.rstrip("\n")))

    def value(self, prefix):
        for _, line in self.lines:
            if line.startswith(prefix + " "):
                return line[len(prefix) + 1:]
        return None

    def finish(self, timeout=WAIT):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(5)
        return self.value("RESULT")

    def report(self):
        self.stderr.seek(0)
        err = self.stderr.read()
        lines = [l for _, l in self.lines]
        return "program exit: %s\nprogram output: %s\nprogram stderr (tail): %s\ntrace (tail):\n%s" % (self.process.poll(), lines, err[-3000:], trace_tail())


def window_of(title, visible=True, timeout=WAIT):
    """The X window whose name is `title` (visible ones only when asked)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % title]
        found = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.2)
    return None


def geometry(window):
    out = run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


TRACE_ROOT = []


def traces():
    found = []
    for root in TRACE_ROOT:
        for folder, _, files in os.walk(os.path.join(root, "ZYLSysTrace")):
            found += [os.path.join(folder, f) for f in files]
    return found


def trace_tail(lines=40):
    text = ""
    for path in traces():
        with open(path, errors="replace") as f:
            text += "".join(f.readlines()[-lines:])
    return text


def check(ok, what, panel=None):
    print(("PASS " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what + ("\n" + panel.report() if panel else ""))


def close_all(title):
    window = window_of(title, visible=False, timeout=5)
    if window:
        subprocess.run(["xdotool", "windowclose", window], capture_output=True)


def case_redirect_autofill_and_frame(env, port):
    """Autofill after 1.5 s, byte-exact POST, redirect to the ticket cancelled; the frame's ticket is stopped and changes nothing."""
    url = "https://127.0.0.1:%d/start" % port
    panel = Panel(url, dict(env, ZYLSysDlgJavaScriptTimer="1500"), USER, PASSWORD)
    result = panel.finish()
    check(result == "1", "the ticket redirect after the form's POST ends the login with 1 (saw %s)" % result, panel)
    served = RECORDER.find("/start")
    posts = RECORDER.find("/post")
    check(len(posts) == 1, "the autofill submitted the form once (POSTs seen: %d)" % len(posts), panel)
    if posts and served:
        delay = posts[0][0] - served[0][0]
        check(delay >= 1.5, "the POST came %.2f s after the page was served (at least 1.5 s)" % delay)
        fields = urllib.parse.parse_qs(posts[0][4].decode(), keep_blank_values=True)
        check(fields.get("login_name") == [USER] and fields.get("login_password") == [PASSWORD],
              "the POST body carries user and password byte-exact (body %r)" % posts[0][4])
    check(not RECORDER.find("/Cygnet?ticket=ST-1"), "the stand-in never received the cancelled /Cygnet?ticket=ST-1")
    # A frame's first load tells the engine nothing of who asked for it (it
    # fires no navigation event), so it counts as asked by another origin:
    # a ticket address there is stopped before its request leaves.
    check(not RECORDER.find("/Cygnet?ticket=ST-FRAME"),
          "the frame's own ticket path was stopped before its request left and ended nothing")
    sizes = [int(line[5:]) for _, line in panel.lines if line.startswith("HTML ")]
    check(any(size > 200 for size in sizes), "the login page's markup reached the owner (sizes %s)" % sizes, panel)
    nav = panel.value("NAV") or ""
    check(nav.endswith("/Cygnet?ticket=ST-1"), "the last navigation URL is the ticket's (%s)" % nav)


def case_foreign_origin(env, port):
    """A page on 127.0.0.2 gets no fill, no shim, its message and ticket end nothing."""
    url = "https://127.0.0.1:%d/to-foreign" % port
    panel = Panel(url, dict(env, ZYLSysDlgJavaScriptTimer="100"), USER, PASSWORD)
    deadline = time.time() + WAIT
    while time.time() < deadline and not RECORDER.find("/Cygnet?ticket=ST-FOREIGN"):
        time.sleep(0.2)
    reports = RECORDER.find("/report")
    check(bool(reports) and "fields=%7C&shim=0" in reports[0][3],
          "the foreign page had no fields filled and no shim (report %s)" % (reports[0][3] if reports else None), panel)
    check(bool(RECORDER.find("/Cygnet?ticket=ST-FOREIGN")), "the foreign page's own ticket path was loaded")
    time.sleep(1)
    check(panel.process.poll() is None, "the foreign page's message and ticket did not end the login", panel)
    close_all("Foreign page")
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing the window gives 2 (saw %s)" % result, panel)


def case_foreign_frame_message(env, port):
    """A foreign frame inside a page of the login posts a login message to the host: it ends nothing."""
    panel = Panel("https://127.0.0.1:%d/to-framed" % port, env)
    deadline = time.time() + WAIT
    while time.time() < deadline and not RECORDER.find("/frame-report"):
        time.sleep(0.2)
    reports = RECORDER.find("/frame-report")
    check(bool(reports), "the foreign frame ran and reported (%s)" % (reports[0][3] if reports else None), panel)
    time.sleep(2)
    check(panel.process.poll() is None, "the foreign frame's login message did not end the login", panel)
    check(panel.value("CAPTURED") is None, "nothing was captured from the frame (%s)" % panel.value("CAPTURED"),
          panel)
    close_all("Framed page")
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing the window gives 2 (saw %s)" % result, panel)


def case_plain_http_on_the_login_host(env, port):
    """A login started over https that lands on plain http on the same host: no autofill, the password stays."""
    posts_before = len(RECORDER.find("/post"))
    panel = Panel("https://127.0.0.1:%d/to-http" % port, dict(env, ZYLSysDlgJavaScriptTimer="100"), USER, PASSWORD)
    deadline = time.time() + WAIT
    while time.time() < deadline and not RECORDER.find("/http-form"):
        time.sleep(0.2)
    check(bool(RECORDER.find("/http-form")), "the plain http page was loaded", panel)
    time.sleep(3)  # the autofill's 100 ms, with room for a loaded machine
    posts = RECORDER.find("/post")[posts_before:]
    check(not posts, "no form was submitted over plain http (bodies %s)" % [p[4] for p in posts], panel)
    close_all("Plain form")
    close_all("Login Panel")
    panel.finish()


def case_foreign_page_sends_to_the_ticket(env, port):
    """A foreign page's navigation to the login host's ticket path is stopped before its request leaves."""
    panel = Panel("https://127.0.0.1:%d/to-foreign-ticket" % port, env)
    deadline = time.time() + WAIT
    while (time.time() < deadline and panel.process.poll() is None and not RECORDER.find("/still-here")
           and not RECORDER.find("/ticket-shown")):
        time.sleep(0.1)
    check(bool(RECORDER.find("/still-here")), "the foreign page stayed: its navigation was stopped", panel)
    check(not RECORDER.find("/Cygnet?ticket=ST-FROM-FOREIGN"),
          "the stand-in never received the foreign page's /Cygnet?ticket=ST-FROM-FOREIGN", panel)
    close_all("Foreign ticket")
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "the ticket page that a foreign page opened did not end the login: closing the window "
          "gives 2 (saw %s)" % result, panel)


def case_forged_ticket_redirects(env, port):
    """A foreign server's redirect to the login host's ticket address, reached
    by a link of the login's page and from a foreign page: stopped before its
    request leaves; the login goes on (closed: 2)."""
    for start, stayed in (("/link-to-bounce", "/link-stayed"), ("/to-foreign-bounce", "/foreign-stayed")):
        panel = Panel("https://127.0.0.1:%d%s" % (port, start), env)
        deadline = time.time() + WAIT
        while (time.time() < deadline and panel.process.poll() is None and not RECORDER.find(stayed)
               and not RECORDER.find("/Cygnet?ticket=ST-FORGED")):
            time.sleep(0.1)
        check(bool([r for r in RECORDER.find("/bounce") if r[1] == "127.0.0.2"]),
              "%s: the foreign server's redirect was asked for" % start, panel)
        check(bool(RECORDER.find(stayed)), "%s: the page stayed: the redirect was stopped" % start, panel)
        check(not RECORDER.find("/Cygnet?ticket=ST-FORGED"),
              "%s: the stand-in never received /Cygnet?ticket=ST-FORGED" % start, panel)
        check(panel.process.poll() is None, "%s: the forged ticket did not end the login" % start, panel)
        close_all("Login Panel")
        result = panel.finish()
        check(result == "2", "%s: closing the window gives 2 (saw %s)" % (start, result), panel)


def case_other_port_of_the_login_host(env, port):
    """A server on another port of the login's host is another origin: no autofill, no scripts."""
    panel = Panel("https://127.0.0.1:%d/to-other-port" % port, dict(env, ZYLSysDlgJavaScriptTimer="0"), USER,
                  PASSWORD)
    deadline = time.time() + WAIT
    while time.time() < deadline and not [r for r in RECORDER.find("/settled") if r[1] == "other-port"]:
        time.sleep(0.1)
    check(bool([r for r in RECORDER.find("/other-port-form") if r[1] == "other-port"]),
          "the page of the other port was loaded", panel)
    posts = [r for r in RECORDER.find("/post") if r[1] == "other-port"]
    check(not posts, "the other port's form got no password (bodies %s)" % [p[4] for p in posts], panel)
    close_all("Other port")
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing the window gives 2 (saw %s)" % result, panel)


def case_message_shown_scaled_and_icon(env, port):
    """The page that needs the person is shown centred at 144 dpi (XSETTINGS Xft/DPI), hidden at the next navigation; {} ends nothing."""
    # GDK takes the desktop's text resolution from the XSETTINGS manager.
    settings = os.path.join(TRACE_ROOT[0], "xsettings")
    with open(settings, "w") as f:
        f.write("Xft/DPI %d\n" % (144 * 1024))
    manager = subprocess.Popen(["xsettingsd", "-c", settings], stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        panel = Panel("https://127.0.0.1:%d/message" % port, env)
        window = window_of("Message page")
        check(window is not None, "the message page's window was shown", panel)
        if window:
            g = geometry(window)
            check(g[2:] == (997, 928), "the shown window is 997x928 at Xft.dpi 144 (saw %dx%d)" % g[2:], panel)
            check(g[:2] == ((1280 - 997) // 2, (1024 - 928) // 2), "the shown window is centred (at %d,%d)" % g[:2])
            deadline = time.time() + 30
            icon = ""
            while time.time() < deadline:
                # As numbers: width, height, then ARGB pixels (red: 0xffff0000).
                icon = subprocess.run(["xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                                      capture_output=True, text=True).stdout
                if "= 16, 16, 4294901760" in icon:
                    break
                time.sleep(0.3)
            check("= 16, 16, 4294901760" in icon,
                  "_NET_WM_ICON holds the page's 16x16 red icon (%s)" % icon[:120].strip(), panel)
        check(panel.process.poll() is None, "the message {} did not end the login", panel)
        RECORDER.go = True
        deadline = time.time() + WAIT
        while time.time() < deadline and not RECORDER.find("/next"):
            time.sleep(0.1)
        hidden = window_of("Message page", timeout=0.5) is None
        check(hidden, "the window is hidden while the next navigation loads", panel)
        result = panel.finish()
        check(result == "1", "the login message of the login's page ends the login with 1 (saw %s)" % result, panel)
        captured = panel.value("CAPTURED")
        check(captured == "u p", "the owner captured user and password (%s)" % captured, panel)
        if FAILURES:
            print(panel.report())
    finally:
        manager.terminate()
        manager.wait()


def case_hidden_then_timer_one(env, port):
    """A page that keeps loading: hidden at its navigation, shown by timer 1
    after its delay (shortened to 4 s through the test program) and not
    before."""
    panel = Panel("https://127.0.0.1:%d/stall" % port, dict(env, LOGIN_PANEL_SHOW_TIMER_MS="4000"))
    while time.time() < panel.started + WAIT and not RECORDER.find("/stall"):
        time.sleep(0.1)
    asked = time.time()
    window = window_of("Login Panel", timeout=WAIT)
    shown = time.time()
    check(window is not None, "the window of the page that keeps loading was shown", panel)
    # The timer starts at the navigation, a little before the stand-in sees
    # the request: 1 s of slack for a loaded machine.
    check(shown - asked >= 3.0, "timer 1 showed it %.1f s after the page was asked for (4 s)" % (shown - asked),
          panel)
    close_all("Login Panel")
    close_all("Plain page")
    panel.finish()


def case_client_certificates(env, port_mtls, port_mtls_foreign, folder, single, p12):
    """One certificate: chosen; two: none chosen; a foreign host: none chosen."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    shutil.copy(single, os.path.join(folder, "mine.pem"))
    panel = Panel("https://127.0.0.1:%d/cert" % port_mtls, env)
    result = panel.finish()
    check(result == "1", "with one certificate the handshake succeeds and the login ends (saw %s)" % result, panel)
    check(bool(RECORDER.find("/cert")), "the stand-in that requires a client certificate was reached")

    count = len(RECORDER.find("/cert"))
    RECORDER.mtls_foreign_port = port_mtls_foreign
    panel = Panel("https://127.0.0.1:%d/to-mtls-foreign" % port_mtls, env)
    window = window_of("Login Panel", timeout=WAIT)
    time.sleep(1)
    check(len(RECORDER.find("/cert")) == count, "a foreign host got no certificate (no request came through)", panel)
    close_all("Login Panel")
    panel.finish()

    shutil.copy(p12, os.path.join(folder, "other.p12"))
    count = len(RECORDER.find("/cert"))
    panel = Panel("https://127.0.0.1:%d/cert" % port_mtls, env)
    window = window_of("Login Panel", timeout=WAIT)
    check(window is not None, "with two certificates the window is shown for the person", panel)
    time.sleep(1)
    check(len(RECORDER.find("/cert")) == count, "with two certificates none was chosen", panel)
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing it gives 2 (saw %s)" % result, panel)


def case_untrusted_certificate(env, port_untrusted):
    panel = Panel("https://127.0.0.1:%d/plain" % port_untrusted, env)
    window = window_of("Login Panel", timeout=WAIT)
    check(window is not None, "an untrusted server certificate shows the window", panel)
    check(not RECORDER.find("/plain"), "the page of the untrusted server was not loaded")
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing it gives 2 (saw %s)" % result, panel)


def case_certificate_of_another_name(env, port):
    """A certificate of the test CA for 127.0.0.1 served as "localhost": the name check refuses it."""
    panel = Panel("https://localhost:%d/other-name" % port, env)
    window = window_of("Login Panel", timeout=WAIT)
    check(window is not None, "a certificate for another name shows the window", panel)
    check(not RECORDER.find("/other-name"), "the page behind the certificate of another name was not loaded", panel)
    close_all("Login Panel")
    result = panel.finish()
    check(result == "2", "closing it gives 2 (saw %s)" % result, panel)


def case_independent_engine(env, port):
    """The cookie-change and autofill scripts give the same message and POST body in headless Chromium."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "launcher", "web"))
    import chromium_devtools
    executable = chromium_devtools.find_chromium()
    if executable is None:
        check(False, "headless Chromium is installed (chromium)")
        return
    url = "https://127.0.0.1:%d/engine" % port
    seen_before, posts_before = len(RECORDER.find("/seen")), len(RECORDER.find("/post"))
    panel = Panel(url, dict(env, ZYLSysDlgJavaScriptTimer="3000"), USER, PASSWORD)
    result = panel.finish()
    check(result == "1", "WebKitGTK: the engine page's POST redirect ends the login (saw %s)" % result, panel)
    webkit_seen = [r[3] for r in RECORDER.find("/seen")][seen_before:]
    webkit_posts = [r[4] for r in RECORDER.find("/post")][posts_before:]
    check(len(webkit_seen) == 1 and len(webkit_posts) == 1,
          "WebKitGTK: one cookie message and one POST (%s, %s)" % (webkit_seen, webkit_posts), panel)

    scripts = json.loads(subprocess.run([PROGRAM, "scripts"], check=True, capture_output=True, text=True,
                                        env=dict(env, LOGIN_PANEL_USER=USER, LOGIN_PANEL_PASSWORD=PASSWORD,
                                                 ZYLSysDlgJavaScriptTimer="100")).stdout.splitlines()[-1])
    profile = tempfile.mkdtemp(prefix="chromium-", dir=TRACE_ROOT[0])
    browser = chromium_devtools.Chromium(executable, profile, ["--ignore-certificate-errors"])
    try:
        session = browser.open_page()
        # What the host gives a page of the login before its scripts: the
        # message bridge (here a no-op: the page reports what it gets).
        browser.send("Page.addScriptToEvaluateOnNewDocument", {
            "source": "window.__driven = true; window.chrome = window.chrome || {};"
                      "window.chrome.webview = { postMessage: function (m) {} };"}, session=session)
        before = len(RECORDER.find("/seen"))
        posts_webkit = len(RECORDER.find("/post"))
        browser.navigate(session, url)
        browser.evaluate(session, scripts["cookie"])
        browser.evaluate(session, "document.cookie = 'b=2; max-age=600; path=/'; 0")
        browser.evaluate(session, scripts["autofill"])
        deadline = time.time() + WAIT
        while time.time() < deadline and (len(RECORDER.find("/post")) <= posts_webkit or
                                          len(RECORDER.find("/seen")) <= before):
            time.sleep(0.1)
    finally:
        browser.close()
    seen = [r[3] for r in RECORDER.find("/seen")][seen_before:]
    posts = [r[4] for r in RECORDER.find("/post")][posts_before:]
    check(len(seen) == 2 and seen[0] == seen[1],
          "Chromium's cookie message equals WebKitGTK's (%s)" % seen)
    check(len(posts) == 2 and posts[0] == posts[1], "Chromium's POST body equals WebKitGTK's (%s)" % posts)
    expected = "/seen?m=" + urllib.parse.quote("VqprevCOOKIES<>VqnewCOOKIES<b=2>VqnewCOOKIESend", safe="~()*!.'")
    check(bool(seen) and seen[0] == expected, "the message is the Part's text for b=2 (%s)" % (seen[:1],))


def main():
    work = tempfile.mkdtemp(prefix="login-pages-")
    TRACE_ROOT.append(work)
    try:
        ca, server, untrusted, single, p12 = make_pki(work)
        main_server = serve("127.0.0.1", 0, *server)
        port = main_server.server_address[1]
        serve("127.0.0.2", port, *server)
        mtls = serve("127.0.0.1", 0, *server, client_ca=ca[0])
        mtls_foreign = serve("127.0.0.2", 0, *server, client_ca=ca[0])
        bad = serve("127.0.0.1", 0, *untrusted)
        RECORDER.plain_port = serve("127.0.0.1", 0, None, None, plain=True).server_address[1]
        other = serve("127.0.0.1", 0, *server)
        other.label = "other-port"
        RECORDER.other_port = other.server_address[1]
        data = os.path.join(work, "data")
        os.makedirs(data, mode=0o700)
        env = dict(os.environ, QMB_TVX_TMP=os.path.join(work, "tmp"), XDG_DATA_HOME=data,
                   ZYLLD_HTTP_CA_FILE=ca[0], WEBKIT_DISABLE_COMPOSITING_MODE="1", QALTraceDir=work,
                   ZYLSysTrace="-f panel.txt ZYLSysDlgWebView",
                   LSAN_OPTIONS="suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "lsan_gui.supp"))
        env.pop("VIZOZIZAVARA_DUZ_IZI", None)
        if os.environ.get("LOGIN_PAGES_NO_SANDBOX"):
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        cases = sys.argv[2:] or ["redirect", "foreign", "frame", "plain", "port", "foreign-ticket", "forged", "message", "timer", "certificates", "untrusted", "name", "engines"]
        for case in cases:
            print("CASE " + case, flush=True)
            if case == "redirect":
                case_redirect_autofill_and_frame(env, port)
            elif case == "foreign":
                case_foreign_origin(env, port)
            elif case == "frame":
                case_foreign_frame_message(env, port)
            elif case == "plain":
                case_plain_http_on_the_login_host(env, port)
            elif case == "foreign-ticket":
                case_foreign_page_sends_to_the_ticket(env, port)
            elif case == "forged":
                case_forged_ticket_redirects(env, port)
            elif case == "port":
                case_other_port_of_the_login_host(env, port)
            elif case == "message":
                case_message_shown_scaled_and_icon(env, port)
            elif case == "timer":
                case_hidden_then_timer_one(env, port)
            elif case == "certificates":
                case_client_certificates(env, mtls.server_address[1], mtls_foreign.server_address[1],
                                         os.path.join(data, "Quorvane", "ClientCertificates"), single, p12)
            elif case == "engines":
                case_independent_engine(env, port)
            elif case == "name":
                case_certificate_of_another_name(env, port)
            elif case == "untrusted":
                case_untrusted_certificate(env, bad.server_address[1])
        # No secret in any trace: neither the password nor the user's
        # password of the login message.
        leaked = []
        for path in traces():
            text = open(path, errors="replace").read()
            leaked += [line for line in text.splitlines() if PASSWORD in line or "pwd=<p>" in line]
        check(bool(traces()) and not leaked, "the traces (%d files) hold no password (%s)" % (len(traces()), leaked[:3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("requests seen: %s" % RECORDER.paths())
    if FAILURES:
        print("FAILED %d check(s):\n%s" % (len(FAILURES), "\n---\n".join(FAILURES)))
        sys.exit(1)
    print("all checks passed")


main()
