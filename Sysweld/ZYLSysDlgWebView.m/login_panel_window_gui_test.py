#!/usr/bin/env python3
"""The login window on WebKitGTK, on a private X server (tools/gui-run.sh).

A Python HTTP stand-in serves a page with a coloured block (plain HTTP: the
window is what is tested here; a load over TLS with the tests' own CA is
retried by the engine after its first refusal, which once in a few runs
under load never reached the stand-in). login_panel_window opens the "Login Panel" window
on it; xdotool finds the window and reads its geometry, ImageMagick's import
takes a screenshot in which the block must lie inside the window, and xdotool
closes the window. Usage: login_panel_window_gui_test.py <login_panel_window>
"""
import http.server
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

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


class Page(http.server.BaseHTTPRequestHandler):
    served = []  # (time, path) of every request, for the report of a failure

    def do_GET(self):
        Page.served.append((round(time.time() % 1000, 1), self.path))
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


RUNS = []  # every Panel of this run, for the report of a failure
TRACES = []  # (file name, last lines) of the panel's traces after a failure


class Panel:
    """One run of login_panel_window, its output read line by line and its
    standard error kept in a file for the report of a failure."""

    def __init__(self, args, env):
        self.args = args
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([PROGRAM] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, env=env)
        self.lines = []
        RUNS.append(self)

    def error_text(self):
        self.errors.seek(0)
        return self.errors.read()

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
    """The mapped "Login Panel" window. The window exists, named and hidden,
    before it is shown, so only a viewable one counts."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Login Panel$"],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.2)
    raise AssertionError("no viewable window named Login Panel within %d s" % WAIT)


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
    # The panel's thread may still be placing the window when it is mapped:
    # its geometry is read until it is the expected one or the wait ends.
    deadline = time.time() + WAIT
    frame = geometry(window)
    while frame_expected is not None and frame != frame_expected and time.time() < deadline:
        time.sleep(0.2)
        frame = geometry(window)
    if frame_expected is not None:
        assert frame == frame_expected, "geometry %r, expected %r" % (frame, frame_expected)
    if screenshot is not None:
        deadline = time.time() + WAIT
        while True:
            run(["import", "-window", "root", screenshot])
            if block_inside(screenshot, frame):
                break
            if time.time() >= deadline:
                engines = subprocess.run(["ps", "-eo", "pid,ppid,stat,etime,args"], capture_output=True, text=True)
                failed = screenshot.replace(".png", "-failed.png")
                shutil.copyfile(screenshot, failed)
                raise AssertionError("the page's block never appeared in the window %r (screenshot %s) at %.1f; "
                                     "requests served %r; the engine's processes:\n%s" % (
                                         frame, failed, time.time() % 1000, Page.served,
                                         "\n".join(line for line in engines.stdout.splitlines()
                                                   if "WebKit" in line or "bwrap" in line)))
            time.sleep(0.5)
    return window_id, window, frame


def main():
    work = tempfile.mkdtemp(prefix="login-panel-gui-")
    try:
        server = serve()
        url = "http://127.0.0.1:%d/login.htm" % server.server_address[1]
        env = dict(os.environ)
        for name in ("ZYLSysDlgWidth", "ZYLSysDlgHeight", "ZYLSysDlgNoCenter", "ZYLSysDlgNoBringFront"):
            env.pop(name, None)
        env.update({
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

        # A result of 1 set before the close stays 1 (the program sets it
        # once the page's markup came, after the navigation that makes the
        # result pending).
        panel = Panel(["modal", url, "preset1"], env)
        _, window, _ = check_window(panel, (307, 202, 665, 619), screenshot)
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
    except BaseException:
        # The panel's own trace of the run, for the report of the failure.
        for folder, _, files in os.walk(os.path.join(work, "ZYLSysTrace")):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    TRACES.append((name, f.read().splitlines()[-30:]))
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report_failure():
    """What the runs said, printed last so that the end of a long log shows
    why this test failed."""
    for panel in RUNS:
        print("--- login_panel_window %s: exit %r" % (" ".join(panel.args), panel.process.poll()))
        print("stdout: %r" % panel.lines)
        errors = panel.error_text().splitlines()
        print("stderr (last 40 of %d lines):" % len(errors))
        print("\n".join(errors[-40:]))
    for name, lines in TRACES:
        print("--- trace %s (last %d lines):" % (name, len(lines)))
        print("\n".join(lines))


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        report_failure()
        traceback.print_exc(file=sys.stdout)
        print("login panel GUI checks FAILED (the reason is the last line above)")
        sys.exit(1)
