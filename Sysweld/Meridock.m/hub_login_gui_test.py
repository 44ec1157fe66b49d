#!/usr/bin/env python3
"""A native program's login through the hub, as a user sees it, on a private
X server (tools/gui-run.sh).

A Python HTTPS stand-in of the identity service (certificates of a CA made
here with openssl, trusted through ZYLLD_HTTP_CA_FILE) serves a login form
under /cas, answers the signed-in-user question with 401, and on the right
user and password sets the HttpOnly cookie CASTGC and redirects to
/Cygnet?ticket=ST-1. It records every request. Meridock runs with
-Port=<p> -LoginWithUI, VIZOZIZAVARA_DUZ_IZI naming the stand-in and every
tracer on; curl asks it with the hub's credentials.

1. /VqHub/LoginCas: the "Login Panel" window appears (screenshot), xdotool
   types the user and a unique password and submits: the answer is 0; a
   request forwarded afterwards carries Cookie: CASTGC=...; /VqHub/GetCookie
   gives it (the browser's HttpOnly cookie reached the store).
2. A new login starts with exactly the store's cookies (the script's cookie
   that only the browser had is gone, CASTGC is sent); xdotool windowclose
   answers 2; the login after that works again (a new panel).
3. A second hub with QALHTTPCookieShareSession: the browser keeps its
   cookie from one login to the next; /VqHub/BurnCookie empties the browser.
4. Nothing leaks: the password and the cookie values are searched (grep -r
   and Python) in the traces, the hub's output, the browser's data folder,
   the private cookie cache, the session dumps, the stand-in's request lines,
   and /proc/<pid>/environ and cmdline of the hub and its web processes.

Usage: hub_login_gui_test.py <Meridock> <Sysweld_Meridock_m_tests>
(HUB_LOGIN_GUI_KEEP=1 keeps the work folder with the traces for a look.)
"""
import base64
import http.server
import json
import os
import secrets
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ZYLSysDlgWebView.m"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import gui_test_pki  # noqa: E402
from test_ports import free_port  # noqa: E402

HUB = sys.argv[1]
HUB_TESTS = sys.argv[2]  # its HubAutofillChild test logs in as a program of the session
WAIT = 150  # seconds for one step: a loaded CI machine with the sanitizers is slow
USER = "alice"
PASSWORD = "pw-%s&\"<" % secrets.token_hex(6)
TRACERS = ("HUBTRACE ZYLSysDlg ZYLSysDlgWebView HTTP COOKIE QALHttpCookie QALSysCookieMaster HTTPCBThread "
           "HTTPDLThread HTTPULThread InternetInfo LifeCycle Services SysProc ZYLSysPath ZYLSysProcess COMMON")
# The login page: no title (the window keeps its name), the form at a known
# place, and a session cookie written by script ("page<n>" for the n-th page
# served) that only the browser has unless the store reads it from there.
PAGE = """<!DOCTYPE html><html><body style="margin:0">
<form method="post" action="">
<input id="username" name="username" style="position:absolute;left:20px;top:20px;width:300px;height:40px">
<input id="password" name="password" type="password"
 style="position:absolute;left:20px;top:80px;width:300px;height:40px">
<input type="submit" value="Sign in" style="position:absolute;left:20px;top:140px">
</form><script>document.cookie = "%s=1; path=/";
document.getElementById("username").focus();
window.addEventListener("load", function () { fetch("/cas/ready"); });</script></body></html>"""
# The page that refuses a password: a second after it has loaded it tells
# the stand-in (/settled) that it is still shown.
REFUSED = PAGE.replace("</body>", """<script>window.addEventListener("load", function () {
setTimeout(function () { fetch("/settled"); }, 1000); });</script></body>""")

# What /cas/login answers instead of PAGE while set (one text).
LOGIN_PAGE = []
# An attachment that no login window may save: /download?<which> is named
# login-window-download-<which>.bin. Each download has a name of its own:
# when a second one finds the file of the first, the engine fails it and
# removes that file, and nothing would be left to see.
DOWNLOAD_STEM = "login-window-download"
DOWNLOAD = b"a file the login page offers\n"

LOCK = threading.Lock()
REQUESTS = []  # dicts: method, path, cookie, body
COOKIES = []  # the CASTGC values handed out
HUBS = []  # every Hub of this run, for the report of a failure
NOTES = []  # what the test saw, printed at its end when it fails
SHOWN = []  # the windows of the current hub's earlier logins


def note(text):
    NOTES.append(text)
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def make_certificates(folder):
    return gui_test_pki.make_certificates(folder, "Hub login test CA")


class Identity(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body, sets=""):
        entry = {"method": self.command, "path": self.path, "cookie": self.headers.get("Cookie", ""),
                 "body": body, "time": round(time.time() % 10000, 1), "sets": sets}
        with LOCK:
            REQUESTS.append(entry)

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/cas/login":
            with LOCK:
                name = "page%d" % (1 + sum(1 for r in REQUESTS if r["sets"]))
                page = LOGIN_PAGE[0] if LOGIN_PAGE else PAGE % name
            self.record("", name)
            self.answer(200, page.encode())
            return
        self.record("")
        if path == "/download":
            which = "".join(c for c in self.path.partition("?")[2] if c.isalnum()) or "plain"
            self.answer(200, DOWNLOAD, [("Content-Disposition",
                                         'attachment; filename="%s-%s.bin"' % (DOWNLOAD_STEM, which))])
            return
        if path == "/download-asked":
            # Which downloads were asked for so far: a page waits on it.
            self.answer(200, " ".join(downloads_asked()).encode(), [("Cache-Control", "no-store")])
            return
        if path == "/cas/go":
            # The login host's open redirect: it sends the view wherever asked.
            to = urllib.parse.parse_qs(self.path.partition("?")[2]).get("to", [""])[0]
            self.answer(302, b"", [("Location", to)])
            return
        if path.endswith("/api/authenticated/user/me"):
            self.answer(401, b"not signed in")
        elif path in ("/Cygnet", "/echo", "/cas/ready"):
            self.answer(200, path.encode())
        else:
            self.answer(404, b"no such page")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if 0 < length < 65536 else ""
        self.record(body)
        form = urllib.parse.parse_qs(body)
        if form.get("username") == [USER] and form.get("password") == [PASSWORD]:
            value = "TGT-%s" % secrets.token_hex(16)
            with LOCK:
                COOKIES.append(value)
            port = self.server.server_address[1]
            self.answer(302, b"", [("Set-Cookie", "CASTGC=%s; Path=/; Secure; HttpOnly" % value),
                                   ("Location", "https://127.0.0.1:%d/Cygnet?ticket=ST-1" % port)])
        else:
            self.answer(200, (REFUSED % "wrong").encode())


def serve(cert, key, handler=None):
    """The stand-in (or another `handler`) over TLS on a port of 127.0.0.1."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler or Identity)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def requests_since(count, path=None):
    with LOCK:
        return [r for r in REQUESTS[count:] if path is None or r["path"].split("?")[0] == path]


def downloads_asked():
    """The <which> of every /download?<which> asked for so far."""
    return sorted({r["path"].partition("?")[2] for r in requests_since(0, "/download")})


class Hub:
    """One Meridock, its output in files of the work folder."""

    def __init__(self, work, name, env):
        self.name = name
        self.port = free_port()
        self.runtime = env["ZYLLD_RUNTIME_DIR"]
        self.out_path = os.path.join(work, "logs", name + ".out")
        self.err_path = os.path.join(work, "logs", name + ".err")
        os.makedirs(os.path.dirname(self.out_path), exist_ok=True)
        self.out, self.err = open(self.out_path, "w"), open(self.err_path, "w")
        self.errors = ""
        self.env = env
        self.process = subprocess.Popen([HUB, "-Port=%d" % self.port, "-LoginWithUI"], stdout=self.out,
                                        stderr=self.err, env=env)
        HUBS.append(self)
        SHOWN.clear()  # window ids are the process's own: a new hub may use them again
        credentials = os.path.join(self.runtime, "meridock-%d.cred" % self.port)
        deadline = time.time() + WAIT
        while not os.path.exists(credentials) and self.process.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        assert os.path.exists(credentials), "the hub published no credentials (exit %r)" % self.process.poll()
        token = [line.strip()[6:] for line in open(credentials) if line.startswith("token=")][0]
        self.token = token
        self.auth = "Proxy-Authorization: Basic " + base64.b64encode(("hub:" + token).encode()).decode()

    def command(self, target, timeout=WAIT):
        r = subprocess.run(["curl", "-s", "-m", str(timeout), "-H", self.auth,
                            "http://127.0.0.1:%d%s" % (self.port, target)], capture_output=True, text=True)
        return r.stdout

    def forward(self, url):
        r = subprocess.run(["curl", "-s", "-m", str(WAIT), "-x", "http://127.0.0.1:%d" % self.port, "--proxy-user",
                            "hub:" + self.token, url], capture_output=True, text=True)
        return r.stdout

    def stop(self):
        if self.process.poll() is None:
            self.command("/VqHub/Exit", 30)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        self.err.close()
        return self.process.returncode

    def keep_error_tail(self, lines=40):
        try:
            with open(self.err_path, errors="replace") as f:
                self.errors = "\n".join(f.read().splitlines()[-lines:])
        except OSError as error:
            self.errors = "(unreadable: %s)" % error


class Login:
    """One /VqHub/LoginCas through curl, on a thread (it blocks while the
    window is open)."""

    def __init__(self, hub, cas):
        self.answer = None
        self.started = len(REQUESTS)
        url = urllib.parse.quote("https://127.0.0.1:%d/cas" % cas, safe="")
        self.thread = threading.Thread(target=self._run, args=(hub, "/VqHub/LoginCas?Url=" + url), daemon=True)
        self.thread.start()

    def _run(self, hub, target):
        self.answer = hub.command(target, WAIT * 2)

    def result(self):
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "LoginCas did not answer within %d s (%d form posts since it started)" % (
            WAIT, sum(1 for r in requests_since(self.started, "/cas/login") if r["method"] == "POST"))
        return self.answer


def visible_login_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Login Panel$"], capture_output=True,
                           text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def wait_window(login, what):
    """The shown "Login Panel" window of this login (not an earlier login's),
    once its login page has loaded (the page tells the stand-in): keys typed
    before the form is laid out would go nowhere."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        window = visible_login_window()
        if window and window not in SHOWN and requests_since(login.started, "/cas/ready"):
            note("%s: window %s shown, login page served" % (what, window))
            SHOWN.append(window)
            return window
        if login.answer is not None:
            break  # the login is over: no window of it comes any more
        time.sleep(0.2)
    window = visible_login_window()
    pages = requests_since(login.started)
    if window and not pages:
        # The panel shows a page that stalls (its timer); the stand-in never
        # saw the load: the engine's HTTPS load with the tests' CA was lost.
        raise AssertionError("%s: the window is shown but the stand-in never received the login page: the HTTPS "
                             "load with the test CA (ZYLLD_HTTP_CA_FILE retry after the TLS error) was lost" % what)
    raise AssertionError("%s: no shown Login Panel window with its page within %d s (window %r, earlier windows "
                         "%r, answer %r, requests %r)" % (what, WAIT, window, SHOWN, login.answer,
                                                          [r["method"] + " " + r["path"] for r in pages]))


def screenshot(name):
    path = os.path.join(os.getcwd(), name)
    run(["import", "-window", "root", path])
    note("screenshot: %s" % path)


def type_credentials(window):
    # On a window that has the focus already (typing again), --sync waits for
    # a change that never comes and fails: the click below focuses it anyway.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=30)
    run(["xdotool", "mousemove", "--window", window, "100", "40", "click", "1"])
    run(["xdotool", "type", "--delay", "40", USER])
    run(["xdotool", "mousemove", "--window", window, "100", "100", "click", "1"])
    run(["xdotool", "type", "--delay", "40", PASSWORD])
    run(["xdotool", "key", "Return"])


def cookie_names(header):
    return sorted(part.split("=", 1)[0].strip() for part in header.split(";") if "=" in part)


def wait_refused(login, since):
    """None once the login has answered (or after WAIT); else, when a form post
    since request number `since` was refused and its refusing form has loaded,
    what was wrong with it (never the password itself)."""
    deadline = time.time() + WAIT
    while login.answer is None and time.time() < deadline:
        entries = requests_since(since)
        posts = [i for i, r in enumerate(entries) if r["method"] == "POST" and r["path"].startswith("/cas/login")]
        if posts and any(r["path"] == "/cas/ready" for r in entries[posts[-1] + 1:]):
            form = urllib.parse.parse_qs(entries[posts[-1]]["body"])
            typed = form.get("password", [""])[0]
            return "user %r, password of %d characters where %d were typed, %s" % (
                form.get("username", [""])[0], len(typed), len(PASSWORD),
                "equal" if typed == PASSWORD else "different")
        time.sleep(0.2)
    return None


def submit(login, window, what):
    """Types the user and password into the login's window: the login's answer.
    Keys sent to the X server of a loaded machine now and then reach the page
    garbled, and the stand-in answers with its refusing form: they are typed
    again on that form, a bounded number of times, saying so."""
    for _ in range(3):
        typed = len(REQUESTS)
        type_credentials(window)
        refused = wait_refused(login, typed)
        if refused is None:
            break
        note("%s: the stand-in refused the typed form (%s); typing again" % (what, refused))
    return login.result()


def login_with_credentials(hub, cas, what):
    login = Login(hub, cas)
    window = wait_window(login, what)
    posts_before = len(requests_since(login.started, "/cas/login"))
    answer = submit(login, window, what)
    posts = [r for r in requests_since(login.started, "/cas/login") if r["method"] == "POST"]
    note("%s: answer %r, %d form post(s) (%d page loads before)" % (what, answer, len(posts), posts_before))
    assert answer == "0", "%s: LoginCas answered %r, not 0; posts %r" % (what, answer, posts)
    assert posts and "password=" + urllib.parse.quote_plus(PASSWORD) in posts[-1]["body"], \
        "%s: the form post did not carry the typed password" % what
    return requests_since(login.started, "/cas/login")[0]


def close_login(hub, cas, what):
    """A login whose window is closed: its first page request and the answer."""
    login = Login(hub, cas)
    window = wait_window(login, what)
    page = requests_since(login.started, "/cas/login")[0]
    run(["xdotool", "windowclose", window])
    answer = login.result()
    note("%s: cookies sent with the login page %s, answer %r after windowclose" % (
        what, cookie_names(page["cookie"]), answer))
    assert answer == "2", "%s: closing the window answered %r, not 2" % (what, answer)
    return page


def autofill(hub, cas):
    """A program on the framework logs in through the hub with its user name
    and password: the window fills and submits the form by itself."""
    env = dict(hub.env, ZYLCommunicationHub=str(hub.port), HUB_AUTOFILL_URL="https://127.0.0.1:%d/cas" % cas,
               HUB_AUTOFILL_USER=USER, HUB_AUTOFILL_PASSWORD=PASSWORD)
    started = len(REQUESTS)
    child = subprocess.run([HUB_TESTS, "--gtest_filter=HubAutofillChild.*"], env=env, capture_output=True,
                           text=True, timeout=WAIT * 2)
    posts = [r for r in requests_since(started, "/cas/login") if r["method"] == "POST"]
    result = [line for line in child.stdout.splitlines() if line.startswith("AUTOFILL_RESULT")]
    note("program's login through the hub: %s, exit %d, %d form post(s)" % (result, child.returncode, len(posts)))
    assert child.returncode == 0 and result == ["AUTOFILL_RESULT 0"], \
        "the program's login failed: %s" % child.stdout[-2000:]
    assert posts and "password=" + urllib.parse.quote_plus(PASSWORD) in posts[-1]["body"], \
        "the window did not post the program's password"
    assert len(COOKIES) == 3, "the stand-in handed out %d CAS cookies" % len(COOKIES)


def web_processes(root_pid):
    """The hub and every process below it (its web processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, queue = [], [root_pid]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, []))
    return found


def secret_forms():
    quoted = urllib.parse.quote_plus(PASSWORD)
    forms = {PASSWORD, quoted, urllib.parse.quote(PASSWORD, safe=""), json.dumps(PASSWORD)[1:-1]}
    return {"password": sorted(forms), "cookie": list(COOKIES)}


def contains(data, text):
    return text.encode() in data or text.encode("utf-16-le") in data


def check_processes(hub):
    pids = web_processes(hub.process.pid)
    names = []
    for pid in pids:
        for part in ("environ", "cmdline"):
            try:
                with open("/proc/%d/%s" % (pid, part), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for kind, values in secret_forms().items():
                for value in values:
                    assert not contains(data, value), "the %s in /proc/%d/%s" % (kind, pid, part)
        try:
            names.append(open("/proc/%d/comm" % pid).read().strip())
        except OSError:
            pass
    note("processes searched (environ, cmdline): %s" % ", ".join(sorted(set(names))))
    assert any("WebKit" in n for n in names), "no web process below the hub: %r" % names


def check_files(work):
    """grep -r and a Python walk over the work folder; the cookie may lie
    only in the browser's cookie database, the private cookie cache and the
    session dumps' cookie files, each 0600."""
    allowed = ("cookies.sqlite", "cookies.sqlite-wal", "cookies.sqlite-journal", "ZYLSysPrivateCookieCache.data")
    skip = {os.path.join(work, "pki")}
    found = {}
    for folder, dirs, files in os.walk(work):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for kind, values in secret_forms().items():
                for value in values:
                    if contains(data, value):
                        found.setdefault(kind, set()).add(path)
    for value in secret_forms()["password"]:
        grep = subprocess.run(["grep", "-r", "-l", "-F", "--", value, work], capture_output=True, text=True)
        assert grep.stdout.strip() == "", "grep found the password in %s" % grep.stdout.split()
    assert "password" not in found, "the password in %s" % sorted(found["password"])
    for value in COOKIES:
        grep = subprocess.run(["grep", "-r", "-l", "-F", "--", value, work], capture_output=True, text=True)
        for path in grep.stdout.split():
            found.setdefault("cookie", set()).add(path)
    for path in sorted(found.get("cookie", ())):
        name = os.path.basename(path)
        assert name in allowed or name.endswith("_COOKIES.txt"), "the CAS cookie in %s" % path
        mode = stat.S_IMODE(os.lstat(path).st_mode)
        assert mode == 0o600, "%s holds the CAS cookie with mode %o" % (path, mode)
    note("files holding the CAS cookie: %s" % sorted(os.path.relpath(p, work) for p in found.get("cookie", ())))


def check_requests():
    """The password only in the POST bodies, the cookie only in the Cookie
    headers; neither in a request line."""
    with LOCK:
        entries = list(REQUESTS)
    for entry in entries:
        line = "%s %s" % (entry["method"], entry["path"])
        for kind, values in secret_forms().items():
            for value in values:
                assert value not in line, "the %s in the request line %r" % (kind, line)
                if kind == "password":
                    assert value not in entry["cookie"], "the password in a Cookie header"
                else:
                    assert value not in entry["body"], "the CAS cookie in a request body"
    assert any(urllib.parse.quote_plus(PASSWORD) in e["body"] for e in entries if e["method"] == "POST")


def hub_environment(work, cas, ca, name, extra=None):
    env = dict(os.environ)
    for variable in ("ZYLSysDlgDisableWebView", "ZYLCommunicationHub", "QALHTTPCookieShareSession",
                     "ZYLSysDlgJavaScriptTimer", "http_proxy", "https_proxy"):
        env.pop(variable, None)
    data = os.path.join(work, name)
    for folder in ("runtime", "data", "xdg", "dumps", "traces"):
        os.makedirs(os.path.join(data, folder), mode=0o700, exist_ok=True)
    env.update({
        "ZYLLD_RUNTIME_DIR": os.path.join(data, "runtime"),
        "QMB_TVX_TMP": os.path.join(data, "data"),
        "XDG_DATA_HOME": os.path.join(data, "xdg"),
        "QMB_TVX_JSESSION_DIR": os.path.join(data, "dumps"),
        "QALTraceDir": os.path.join(data, "traces"),
        "ZYLSysTrace": "-f trace.txt " + TRACERS,
        "VIZOZIZAVARA_DUZ_IZI": "https://127.0.0.1:%d/cas/" % cas,
        "ZYL_AUTHCHECKMETHOD": "6",  # "service=Cygnet" logins, the cookie named CASTGC
        "ZYLLD_HTTP_CA_FILE": ca,
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        # What GTK, fontconfig and WebKit keep for the process's life.
        "LSAN_OPTIONS": "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                       "ZYLSysDlgWebView.m", "lsan_gui.supp"),
        # JavaScriptCore's own shared pointers, released through the hub's
        # copy of the release function (the panel programs' suppressions).
        "UBSAN_OPTIONS": ":".join(filter(None, [os.environ.get("UBSAN_OPTIONS"), "suppressions=" + os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "ZYLSysDlgWebView.m", "ubsan_gui.supp")])),
    })
    env.update(extra or {})
    return env


def main():
    work = tempfile.mkdtemp(prefix="hub-login-gui-")
    started = time.time()
    try:
        os.makedirs(os.path.join(work, "pki"))
        ca, cert, key = make_certificates(os.path.join(work, "pki"))
        server = serve(cert, key)
        cas = server.server_address[1]

        # 1. The login as a user sees it, then a forwarded request.
        hub = Hub(work, "hub1", hub_environment(work, cas, ca, "hub1"))
        login = Login(hub, cas)
        window = wait_window(login, "first login")
        screenshot("hub_login_gui.png")
        answer = submit(login, window, "first login")
        note("first login: answer %r" % answer)
        assert answer == "0", "LoginCas answered %r, not 0" % answer
        assert len(COOKIES) == 1, "the stand-in handed out %d CAS cookies" % len(COOKIES)
        assert not requests_since(login.started, "/Cygnet"), "the ticket page was loaded instead of ending the login"
        before = len(REQUESTS)
        assert hub.forward("http://127.0.0.1:%d/echo" % cas) == "/echo", "the forwarded request failed"
        echo = requests_since(before, "/echo")
        note("forwarded request: Cookie names %s" % cookie_names(echo[-1]["cookie"] if echo else ""))
        assert echo and "CASTGC=" + COOKIES[0] in echo[-1]["cookie"], "no CAS cookie in the forwarded request"
        stored = hub.command("/VqHub/GetCookie?Url=" + urllib.parse.quote("https://127.0.0.1:%d/" % cas, safe=""))
        assert stored.startswith("0\n") and "CASTGC=" + COOKIES[0] in stored, "GetCookie: %r" % stored[:20]

        # 2. A new login starts with the store's cookies only; closing its
        # window answers 2; the next login works.
        # (The first page's cookie is a store cookie: the store's first
        # look-up read the browser's cookies of the URL once.)
        first_page = requests_since(0, "/cas/login")[0]["sets"]
        page = close_login(hub, cas, "second login (closed)")
        assert "CASTGC=" + COOKIES[0] in page["cookie"], "the store's cookie was not sent with the login page"
        assert first_page + "=1" in page["cookie"], "the store's %s was not sent with the login page" % first_page
        page3 = login_with_credentials(hub, cas, "third login")
        note("third login: cookies sent with the login page %s" % cookie_names(page3["cookie"]))
        assert "CASTGC=" + COOKIES[0] in page3["cookie"], "the store's cookie was not sent with the third login"
        assert page["sets"] not in cookie_names(page3["cookie"]), \
            "the browser kept %s, which the store did not have" % page["sets"]
        autofill(hub, cas)
        check_processes(hub)
        code = hub.stop()
        assert code == 0, "the first hub ended with %r" % code

        # 3. With a shared session the browser keeps its own cookie; the burn
        # command empties it.
        hub = Hub(work, "hub2", hub_environment(work, cas, ca, "hub2", {"QALHTTPCookieShareSession": "1"}))
        page = close_login(hub, cas, "shared session, first")
        kept = page["sets"]
        page = close_login(hub, cas, "shared session, second")
        assert kept in cookie_names(page["cookie"]), "the shared session lost the browser's cookie %s" % kept
        assert hub.command("/VqHub/BurnCookie") == "0", "BurnCookie failed"
        page = close_login(hub, cas, "after BurnCookie")
        assert page["cookie"] == "", "cookies left in the browser after BurnCookie: %s" % cookie_names(page["cookie"])
        code = hub.stop()
        assert code == 0, "the second hub ended with %r" % code

        # 4. Where the secrets are.
        check_requests()
        check_files(work)
        note("hub login GUI checks passed in %.1f s" % (time.time() - started))
        server.shutdown()
    finally:
        for hub in HUBS:
            if hub.process.poll() is None:
                hub.process.kill()
        TRACE_TAILS.extend(trace_tails(work))
        for hub in HUBS:
            hub.keep_error_tail()
        if os.environ.get("HUB_LOGIN_GUI_KEEP"):
            print("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


TRACE_TAILS = []


def trace_tails(work):
    tails = []
    for folder, _, files in os.walk(work):
        for name in files:
            if name == "trace.txt":
                with open(os.path.join(folder, name), errors="replace") as f:
                    tails.append((os.path.relpath(os.path.join(folder, name), work), f.read().splitlines()[-25:]))
    return tails


def report_failure():
    """What the hubs and the stand-in said, printed last so that the end of a
    long log shows why this test failed."""
    for hub in HUBS:
        print("--- %s (port %d): exit %r; stderr tail:" % (hub.name, hub.port, hub.process.poll()))
        print(hub.errors)
    for name, lines in TRACE_TAILS:
        print("--- trace %s (last %d lines):" % (name, len(lines)))
        print("\n".join(lines))
    with LOCK:
        print("--- the stand-in served: %s" % ["%s %s %s" % (r["time"], r["method"], r["path"].split("?")[0])
                                               for r in REQUESTS])
    print("--- seen: %s" % NOTES)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        traceback.print_exc(file=sys.stdout)
        report_failure()
        print("hub login GUI checks FAILED: %s" % (sys.exc_info()[1],))
        sys.exit(1)
