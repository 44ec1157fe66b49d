#!/usr/bin/env python3
"""The login window on WebKitGTK, on a private X server (tools/gui-run.sh).

A Python HTTPS stand-in (its certificate signed by a CA made here with the
openssl tool, trusted by the web context through ZYLLD_HTTP_CA_FILE) serves a
page with a coloured block. login_panel_window opens the "Login Panel" window
on it; xdotool finds the window and reads its geometry, ImageMagick's import
takes a screenshot in which the block must lie inside the window, and xdotool
closes the window. Usage: login_panel_window_gui_test.py <login_panel_window>
"""
import http.server
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM = sys.argv[1]
BLOCK = (0x12, 0xAB, 0x34)
PAGE = (
    b"<!DOCTYPE html><html><body style='margin:0;background:#ffffff'>"
    b"<div style='position:absolute;left:100px;top:80px;width:240px;height:160px;"
    b"background:#12ab34'></div></body></html>"
)
WAIT = 120  # seconds: a loaded CI machine with the sanitizers is slow


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def make_certificates(folder):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
         "-days", "2", "-subj", "/CN=Login panel test CA"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "2", "-extfile", ext])
    return ca_pem, pem, key


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def serve(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Panel:
    """One run of login_panel_window, its output read line by line."""

    def __init__(self, args, env):
        self.process = subprocess.Popen([PROGRAM] + args, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []

    def expect(self, prefix):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line.strip())
            if line.startswith(prefix):
                return line.strip()[len(prefix):].strip()
        raise AssertionError("no %r in %r" % (prefix, self.lines))

    def finish(self):
        try:
            self.process.wait(timeout=WAIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        return self.process.returncode


def window_of_title():
    deadline = time.time() + WAIT
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", "^Login Panel$"], capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.2)
    raise AssertionError("no window named Login Panel")


def geometry(window):
    values = {}
    for line in run(["xdotool", "getwindowgeometry", "--shell", window]).stdout.splitlines():
        name, _, value = line.partition("=")
        values[name] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def block_inside(screenshot, frame):
    """Whether the page's block colour fills a patch inside the window."""
    x, y, width, height = frame
    text = run(["convert", screenshot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                "-depth", "8", "txt:-"]).stdout
    wanted = "#%02X%02X%02X" % BLOCK
    hits = sum(1 for line in text.splitlines() if wanted in line.upper())
    return hits > 1000


def check_window(panel, frame_expected, screenshot=None):
    window_id = panel.expect("SHOWN")
    window = window_of_title()
    frame = geometry(window)
    if frame_expected is not None:
        assert frame == frame_expected, "geometry %r, expected %r" % (frame, frame_expected)
    if screenshot is not None:
        deadline = time.time() + WAIT
        while True:
            run(["import", "-window", "root", screenshot])
            if block_inside(screenshot, frame):
                break
            assert time.time() < deadline, "the page's block never appeared in the window"
            time.sleep(0.5)
    return window_id, window, frame


def main():
    work = tempfile.mkdtemp(prefix="login-panel-gui-")
    try:
        ca, cert, key = make_certificates(work)
        server = serve(cert, key)
        url = "https://127.0.0.1:%d/login.htm" % server.server_address[1]
        env = dict(os.environ)
        for name in ("ZYLSysDlgWidth", "ZYLSysDlgHeight", "ZYLSysDlgNoCenter", "ZYLSysDlgNoBringFront"):
            env.pop(name, None)
        env.update({
            "ZYLLD_HTTP_CA_FILE": ca,
            "QMB_TVX_TMP": os.path.join(work, "data"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "ZYLSysTrace": "-f panel.txt ZYLSysDlgWebView",
            "QALTraceDir": work,
            # What GTK, fontconfig and WebKit keep for the process's life;
            # a leak of ours still fails the run (its exit code).
            "LSAN_OPTIONS": "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "lsan_gui.supp"),
        })
        started = time.time()

        # The engine starts (its web processes in bubblewrap's sandbox). A
        # container that cannot give the sandbox its namespaces gets the
        # sandbox switched off, for this test only.
        panel = Panel(["probe"], env)
        installed = panel.expect("INSTALLED")
        assert panel.finish() == 0
        if installed != "true":
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
            panel = Panel(["probe"], env)
            assert panel.expect("INSTALLED") == "true", panel.lines
            assert panel.finish() == 0
            print("the web process sandbox cannot start here: switched off for this test")
        assert panel.expect("VERSION").count(".") == 2, panel.lines
        assert panel.expect("DPI") == "96", panel.lines

        # The page in the centred window, a screenshot, closed by the window
        # manager's way: result 2.
        panel = Panel(["modal", url], env)
        screenshot = os.path.join(os.getcwd(), "login_panel_window.png")
        _, window, _ = check_window(panel, (307, 202, 665, 619), screenshot)
        run(["xdotool", "windowclose", window])
        assert panel.expect("MODAL") == "0", panel.lines
        assert panel.expect("RESULT") == "2", panel.lines
        assert panel.finish() == 0

        folder = os.path.join(work, "data", "VqTempWebview2", "AWARE_PM2")
        assert stat.S_IMODE(os.lstat(folder).st_mode) == 0o700
        assert stat.S_IMODE(os.lstat(os.path.join(folder, "cookies.sqlite")).st_mode) == 0o600
        traces = [os.path.join(d, "panel.txt") for d, _, files in os.walk(os.path.join(work, "ZYLSysTrace"))
                  if "panel.txt" in files]
        trace = "".join(open(t).read() for t in traces)
        for line in ("\tDlgWebView::IsWebView2Installed <true>", "\tDlgWebView::GetWebViewVersion (Version=<",
                     "\tDlgWebView::GetEnvironment (Webview2Env=", "\tDlgWebViewEnv::GetEnvironment (AppName=<",
                     "\tDlgWebViewEnv::GetEnvironment (DPI=<AWARE>)!!!", "\tSimpleDlg::SetURL (Url=<",
                     "\tSimpleDlg::InitWebView (HWND=<", "\tHandleSimpleDlgMessage WM_CUSTOM_INIT_WEBVIEW Done!!!",
                     "\tHandleSimpleDlgMessage WM_CLOSE!!!", "\tHandleSimpleDlgMessage WM_DESTROY!!!"):
            assert line in trace, "trace line %r missing" % line

        # A result of 1 set before the close stays 1.
        panel = Panel(["modal", url, "preset1"], env)
        _, window, _ = check_window(panel, (307, 202, 665, 619))
        run(["xdotool", "windowclose", window])
        assert panel.expect("RESULT") == "1", panel.lines
        assert panel.finish() == 0

        # One size variable alone changes nothing; ZYLSysDlgNoCenter leaves
        # the window where the desktop put it.
        alone = dict(env, ZYLSysDlgWidth="800", ZYLSysDlgNoCenter="1")
        panel = Panel(["modal", url], alone)
        _, window, frame = check_window(panel, None)
        assert frame[2:] == (665, 619), frame
        assert frame[:2] != (307, 202), frame
        run(["xdotool", "windowclose", window])
        assert panel.expect("RESULT") == "2", panel.lines
        assert panel.finish() == 0

        # Eight threads make windows and requests at once.
        panel = Panel(["threads", url], env)
        assert panel.expect("COMPLETED") == "8/8", panel.lines
        assert panel.finish() == 0

        # A link in place of the user-data folder, or another user's folder:
        # no panel.
        for plant in ("link", "other"):
            data = os.path.join(work, "data-" + plant)
            os.makedirs(data)
            target = os.path.join(data, "VqTempWebview2")
            if plant == "link":
                os.makedirs(os.path.join(work, "elsewhere"), exist_ok=True)
                os.symlink(os.path.join(work, "elsewhere"), target)
            else:
                if os.geteuid() != 0:
                    continue
                os.makedirs(target, mode=0o700)
                os.chown(target, 65534, 65534)
            panel = Panel(["probe"], dict(env, QMB_TVX_TMP=data))
            assert panel.expect("INSTALLED") == "false", (plant, panel.lines)
            assert panel.finish() == 0
        print("login panel GUI checks passed in %.1f s" % (time.time() - started))
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
