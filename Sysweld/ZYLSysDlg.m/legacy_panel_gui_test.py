#!/usr/bin/env python3
"""The legacy login panel on WebKitGTK, on a private X server (tools/gui-run.sh).

A Python HTTP stand-in serves the identity service's status page (its text
"AUTHENTICATED" with and without spaces around it), the data-management
login page "lxqLogin.jsp" and its role selection page. legacy_panel runs the
facade's logins with ZYLSysDlgDisableWebView set to the empty text (so the
legacy panel is chosen), and the panel alone on its built-in page. xdotool
types into the page, presses F5 and the right button, reads the window's
geometry and closes it; ImageMagick's import takes the screenshots.
Usage: legacy_panel_gui_test.py <legacy_panel>
"""
import http.server
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import struct
import urllib.parse
import zlib

PROGRAM = sys.argv[1]
WAIT = 120  # seconds: a loaded CI machine with the sanitizers is slow

LOGIN = (
    b"<!DOCTYPE html><html><head><title>Legacy Login</title><link rel='shortcut icon' href='/icon.png'></head>"
    b"<body style='margin:0;background:#ffffff'>"
    b"<form method='post' action='common/lxqSecurityContextSelection.jsp'>"
    b"<input id='Platform' name='Platform' style='position:absolute;left:10px;top:10px;width:200px'>"
    b"<input id='login_name' name='login_name' style='position:absolute;left:10px;top:50px;width:200px'>"
    b"<input id='login_password' name='login_password' type='password'"
    b" style='position:absolute;left:10px;top:90px;width:200px'>"
    b"<input type='submit' value='Go' style='position:absolute;left:10px;top:130px'>"
    b"<button type='button' id='ButtonCancel' style='position:absolute;left:10px;top:170px;width:120px;"
    b"height:30px'>Cancel</button>"
    b"</form></body></html>"
)


def png(width, height, pixel):
    """A PNG of straight RGBA pixels, pixel(x, y) -> (r, g, b, a)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# The page's icon: white in its first pixel, red elsewhere.
ICON = png(16, 16, lambda x, y: (255, 255, 255, 255) if (x, y) == (0, 0) else (255, 0, 0, 255))


def page(title, body):
    return ("<!DOCTYPE html><html><head><title>%s</title></head><body>%s</body></html>" % (title, body)).encode()


class Stand(http.server.BaseHTTPRequestHandler):
    served = []  # (method, path, form) of every request

    def answer(self, body, kind="text/html"):
        try:
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the engine dropped a request it no longer needs (the icon)

    def do_GET(self):
        Stand.served.append(("GET", self.path, None))
        path = urllib.parse.urlsplit(self.path).path
        if path.endswith("/api/user/authn/status"):
            text = " AUTHENTICATED " if "spaced" in self.path else "AUTHENTICATED"
            self.answer(page("Status", text))
        elif path == "/icon.png":
            self.answer(ICON, "image/png")
        elif path.endswith("lxqLogin.jsp"):
            self.answer(LOGIN)
        elif path == "/cas/login":
            # The login's page: its link goes to `away` (a redirect or a
            # page of another origin) once loaded; still here a moment later,
            # it says so.
            away = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("away", [""])[0]
            self.answer(page("CAS", "<a id='away' href='%s'>away</a><script>window.addEventListener('load',"
                             " function () { document.getElementById('away').click();"
                             " setTimeout(function () { fetch('/settled'); }, 1500); });</script>" % away))
        elif path == "/Cygnet":
            self.answer(page("Ticket", "ticket"))
        elif path == "/to-builtin":
            # A page that opens the panel's own login page with its own realm,
            # then (still shown a second after it loaded) says so.
            self.answer(page("To built-in", "to built-in<script>window.addEventListener('load', function () {"
                             " location.href = 'res://ZYLSysDlg/104?Realm=Evil';"
                             " setTimeout(function () { fetch('/settled'); }, 1000); });</script>"))
        else:
            self.answer(page("Other", "other"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        Stand.served.append(("POST", self.path, form))
        self.answer(page("Roles", "roles"))

    def log_message(self, *args):
        pass


class Foreign(Stand):
    """A server of another origin (another port): its requests are recorded
    as /foreign/…; /bounce redirects to the login host's ticket address,
    /page?<target> goes there once loaded and says later that it stayed."""
    login = ""

    def do_GET(self):
        Stand.served.append(("GET", "/foreign" + self.path, None))
        path, _, query = self.path.partition("?")
        ticket = Foreign.login + "/Cygnet?ticket=ST-FORGED"
        if path == "/bounce":
            self.send_response(302)
            self.send_header("Location", ticket)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/page":
            target = "/bounce" if query == "bounce" else ticket
            self.answer(page("Foreign", "foreign<script>window.addEventListener('load', function () {"
                             " location.href = '%s'; setTimeout(function () { fetch('/settled'); }, 1500);"
                             " });</script>" % target))
        else:
            self.answer(page("Other", "other"))


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


RUNS = []


class Panel:
    """One run of legacy_panel, its output read line by line."""

    def __init__(self, args, env):
        self.args = args
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([PROGRAM] + args, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                        env=env)
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        RUNS.append(self)

    def read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def expect(self, prefix):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                line = self.queue.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise AssertionError("no %r within %d s in the output %r" % (prefix, WAIT, self.lines))

    def finish(self):
        try:
            self.process.wait(timeout=WAIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        return self.process.returncode


def window_named(title):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                               capture_output=True, text=True)
        if found.stdout.split():
            return found.stdout.split()[-1]
        time.sleep(0.2)
    raise AssertionError("no viewable window named %r within %d s" % (title, WAIT))


def geometry(window):
    values = {}
    for line in run(["xdotool", "getwindowgeometry", "--shell", window]).stdout.splitlines():
        name, _, value = line.partition("=")
        values[name] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def wait_for(what, condition):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("waited %d s for %s; requests served %r" % (WAIT, what, Stand.served))


def pixels(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout


def main():
    work = tempfile.mkdtemp(prefix="legacy-panel-gui-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stand)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    foreign_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Foreign)
    threading.Thread(target=foreign_server.serve_forever, daemon=True).start()
    Foreign.login = base
    env = dict(os.environ)
    for name in ("ZYLSysDlgWidth", "ZYLSysDlgHeight", "ZYLSysDlgAutoSize", "ZYLCommunicationHub",
                 "LogonPanelNoFirstPassword", "ZYLSysLoginPanelNeverHide"):
        env.pop(name, None)
    env.update({
        "ZYLSysDlgDisableWebView": "",  # set, even empty: the legacy panel
        "QMB_TVX_TMP": os.path.join(work, "data"),
        "QALTemp": os.path.join(work, "temp"),  # where the page's icon is downloaded
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "ZYLSysTrace": "-f panel.txt ZYLSysDlg ZYLSysDlgWebView",
        "QALTraceDir": work,
        "LSAN_OPTIONS": "suppressions=" + os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                       "ZYLSysDlgWebView.m", "lsan_gui.supp"),
    })
    os.mkdir(os.path.join(work, "temp"), 0o700)
    started = time.time()
    try:
        # "AUTHENTICATED" ends the transient login; a size beyond the work
        # area is cut to it and centred.
        panel = Panel(["identity", base + "/cas/api/user/authn/status"], env)
        assert panel.expect("LEGACY") == "true", panel.lines
        assert panel.expect("RESULT") == "1", panel.lines
        assert panel.finish() == 0

        # " AUTHENTICATED " does not: the window stays until it is closed (2).
        big = dict(env, ZYLSysDlgWidth="5000", ZYLSysDlgHeight="5000")
        panel = Panel(["identity", base + "/cas/api/user/authn/status?spaced=1"], big)
        window = window_named("Status")
        wait_for("the window cut to the screen", lambda: geometry(window) == (0, 0, 1280, 1024))
        run(["xdotool", "windowclose", window])
        assert panel.expect("RESULT") == "2", panel.lines
        assert panel.finish() == 0

        # Prefilled values are written into "Platform", "login_name" and
        # "login_password", and the autofill submits them; the role
        # selection ends the login with logon done.
        login = base + "/app/lxqLogin.jsp"
        panel = Panel(["lattix", login, "pre", "pre-pw", "plat"], env)
        assert panel.expect("RESULT") == "1", panel.lines
        assert panel.expect("LOGONDONE") == "true", panel.lines
        assert panel.expect("USER") == "pre", panel.lines
        assert panel.expect("PASSWORD") == "pre-pw", panel.lines
        assert panel.finish() == 0
        posts = [form for method, _, form in Stand.served if method == "POST"]
        assert posts and posts[-1] == {"Platform": ["plat"], "login_name": ["pre"], "login_password": ["pre-pw"]}, \
            Stand.served

        # Typed values are captured at the next navigation; F5 reloads
        # nothing and the right button shows no menu.
        Stand.served.clear()
        panel = Panel(["lattix", login, "", "", "plat"], env)
        window = window_named("Legacy Login")
        wait_for("the login page", lambda: any(p.endswith("lxqLogin.jsp") for _, p, _ in Stand.served))
        time.sleep(1)  # the page drawn
        frame = geometry(window)
        # The page's icon is the window's, its white pixel transparent (ARGB
        # numbers: 0, then red 0xffff0000), its file gone.
        icon = ""
        deadline = time.time() + WAIT
        while time.time() < deadline and "= 16, 16, 0, 4294901760," not in icon:
            icon = subprocess.run(["xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                                  capture_output=True, text=True).stdout
            time.sleep(0.3)
        assert "= 16, 16, 0, 4294901760," in icon, "window icon %r; requests %r" % (icon[:120], Stand.served)
        assert os.listdir(os.path.join(work, "temp")) == [], os.listdir(os.path.join(work, "temp"))
        run(["xdotool", "windowfocus", "--sync", window])
        before = os.path.join(work, "before.png")
        after = os.path.join(work, "after.png")
        run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (frame[2], frame[3], frame[0], frame[1]),
             "+repage", before])
        run(["xdotool", "mousemove", "--window", window, "300", "300", "click", "3"])
        run(["xdotool", "key", "--window", window, "F5"])
        time.sleep(2)
        run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (frame[2], frame[3], frame[0], frame[1]),
             "+repage", after])
        gets = [p for m, p, _ in Stand.served if m == "GET" and p.endswith("lxqLogin.jsp")]
        assert len(gets) == 1, "F5 reloaded the page: %r" % Stand.served
        assert pixels(before) == pixels(after), "the right button changed the window (a menu?): %s %s" % (
            before, after)
        run(["xdotool", "mousemove", "--window", window, "100", "60", "click", "1"])
        run(["xdotool", "type", "--delay", "40", "typed-user"])
        run(["xdotool", "mousemove", "--window", window, "100", "100", "click", "1"])
        run(["xdotool", "type", "--delay", "40", "typed-pw"])
        run(["xdotool", "key", "Return"])
        assert panel.expect("RESULT") == "1", panel.lines
        assert panel.expect("LOGONDONE") == "true", panel.lines
        assert panel.expect("USER") == "typed-user", panel.lines
        assert panel.expect("PASSWORD") == "typed-pw", panel.lines
        assert panel.finish() == 0

        # The page's "ButtonCancel" cancels: 2.
        panel = Panel(["lattix", login, "", "", "plat"], env)
        window = window_named("Legacy Login")
        time.sleep(1)
        run(["xdotool", "mousemove", "--window", window, "60", "185", "click", "1"])
        assert panel.expect("RESULT") == "2", panel.lines
        assert panel.finish() == 0

        # Forged tickets: a foreign server's redirect to the login host's
        # ticket address (by a link of the login's page, and from a foreign
        # page), and a foreign page's own navigation there. The navigation
        # is stopped before its request leaves; closing the window gives 2.
        foreign = "http://127.0.0.1:%d" % foreign_server.server_address[1]
        for away in (foreign + "/bounce", foreign + "/page?bounce", foreign + "/page?ticket"):
            Stand.served.clear()
            panel = Panel(["cas", base + "/cas/login?away=" + urllib.parse.quote(away, safe="")], env)
            wait_for("the page that stayed (%s)" % away,
                     lambda: any(p.endswith("/settled") for _, p, _ in Stand.served) or
                     any(p.startswith("/Cygnet") for _, p, _ in Stand.served) or panel.process.poll() is not None)
            assert not any(p.startswith("/Cygnet") for _, p, _ in Stand.served), (away, Stand.served)
            assert panel.process.poll() is None, (away, panel.lines)
            run(["xdotool", "windowclose", window_named("(CAS|Foreign)")])
            assert panel.expect("RESULT") == "2", (away, panel.lines)
            assert panel.finish() == 0
            print("forged ticket by %s: stopped before it left, closing gave 2" % away, flush=True)

        # A page cannot open the built-in page: only the panel loads it.
        panel = Panel(["builtin", base + "/to-builtin"], env)
        wait_for("the page's own navigation to the built-in page refused",
                 lambda: any(p == "/settled" for _, p, _ in Stand.served) or panel.process.poll() is not None)
        window = window_named("To built-in")
        run(["xdotool", "windowclose", window])
        assert panel.expect("RESULT") == "2", panel.lines
        assert not [line for line in panel.lines if "Realm: Evil" in line], panel.lines
        assert panel.finish() == 0

        # The built-in page: "Realm: R" from its query; the screenshot is
        # kept; Enter in its form presses "ButtonForDefaultLogin": 1.
        panel = Panel(["builtin", "res://ZYLSysDlg/104?Realm=R"], env)
        body = panel.expect("BODY")
        assert "Realm: R" in body, body
        window = window_named("Authentication")
        time.sleep(1)
        frame = geometry(window)
        shot = os.path.join(os.getcwd(), "legacy_panel_builtin.png")
        run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (frame[2], frame[3], frame[0], frame[1]),
             "+repage", shot])
        run(["xdotool", "windowfocus", "--sync", window])
        run(["xdotool", "key", "--window", window, "Tab"])
        run(["xdotool", "key", "Return"])
        assert panel.expect("RESULT") == "1", panel.lines
        assert panel.finish() == 0
        print("legacy panel GUI checks passed in %.1f s" % (time.time() - started))
    except BaseException:
        for folder, _, files in os.walk(os.path.join(work, "ZYLSysTrace")):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    lines = [l for l in f.read().splitlines() if "CWebPanel" in l]
                print("--- trace %s (last 40 panel lines):" % name)
                print("\n".join(lines[-40:]))
        raise
    finally:
        server.shutdown()
        foreign_server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def report_failure():
    for panel in RUNS:
        print("--- legacy_panel %s: exit %r" % (" ".join(panel.args), panel.process.poll()))
        print("stdout: %r" % panel.lines)
        panel.errors.seek(0)
        errors = panel.errors.read().splitlines()
        print("stderr (last 30 of %d lines):" % len(errors))
        print("\n".join(errors[-30:]))
    print("requests served: %r" % Stand.served)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        report_failure()
        traceback.print_exc(file=sys.stdout)
        print("legacy panel GUI checks FAILED (the reason is the last line above)")
        sys.exit(1)
