#!/usr/bin/env python3
"""What a login window's pages can do to the hub, on a private X server
(tools/gui-run.sh), with the real Meridock and the HTTPS stand-in of the
identity service of hub_login_gui_test.py.

1. A page's web process dies (SIGKILL, as the OOM killer would): the login
   answers 2 and the hub lives on; ten rounds, then a login with the
   program's user name and password (the window fills and submits the form)
   answers 0 and a forwarded request carries the CAS cookie.
2. A refused password is submitted once only: the page that answers the
   wrong password is left to the person (its own beacon, sent a moment after
   it has loaded, shows that no second post left); closing answers 2.

3. The page's downloads (an attachment in the top frame and in a frame, a
   link with the download attribute) are saved nowhere: no file of theirs,
   whole or partial (*.wkdownload), anywhere in the hub's folders, its home
   folder among them, where the engine saves without a download folder.
4. A hub whose logins run the legacy panel (ZYLSysDlgDisableWebView): the
   panel fills and submits the program's user name and password, and a
   forwarded request carries the CAS cookie.
5. Forged tickets, in both panels: a server of another origin (the
   stand-in's certificate on another port) answers 302 to the login host's
   /Cygnet?ticket=ST-FORGED, reached by a link of the login page and from a
   page of its own already shown; and a page of its own that goes to the
   ticket address itself. A frame of another origin inside the login's own
   page that sends the top frame to the ticket: by script without a click,
   by a link or a form POST naming the top frame (clicked by its script, and
   by the person through xdotool), through the login host's open redirect
   (/cas/go). A page of another origin that loads its own address in a small
   frame and then goes through that open redirect. No login answers 0, the
   stand-in sees no ticket request; closing the window answers 2.
6. A login page that builds a 200 MB comment node by script and reloads
   itself three times: the hub's peak memory (VmHWM) stays less than 256 MiB
   above what it used before (VmRSS, after a first login on a plain page),
   and the hub lives.
7. A login page that keeps its web process busy for 30 s after its load: the
   window is on screen by the show timer (10 s after the load began; here at
   most 15 s after the page's request), and closing it answers 2.
8. The window manager kills the login window (`xdotool windowkill`, which
   cuts the hub's display connection) mid-login: the login answers a failure,
   the hub says why on its error output, forwards on, answers a later login
   with a failure at once and ends with 0 when told.
9. kill -9 of the engine's network process, in both panels: between logins
   and 0.6, 1.2, 2.5 and 4 s into one; every later login answers 0 and its
   CAS cookie is the one /VqHub/GetCookie gives.

Usage: hub_login_window_gui_test.py <Meridock>
"""
import http.server
import os
import signal
import threading
import subprocess
import sys
import time
import traceback
import urllib.parse

sys.argv.append("")  # hub_login_gui_test reads a second argument it does not need here
import hub_login_gui_test as hub_gui  # noqa: E402

# With the view destroyed inside the engine's signal, the hub died in 9 of
# 11 rounds where it was first seen; here the shipped build's in about half
# of the rounds, the sanitizers' build (freed memory filled, see
# environment()) in the first.
ROUNDS = 10


def web_process_of_login(hub):
    """The web process that started last below the hub: the login window's
    page (the hidden cookie window's process started before it)."""
    newest = None
    for pid in hub_gui.web_processes(hub.process.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%d/stat" % pid) as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19])
        except (OSError, IndexError, ValueError):
            continue
        if name.startswith("WebKitWebProces") and (newest is None or started >= newest[1]):
            newest = (pid, started)
    return newest[0] if newest else None


def login_with_password(hub, cas, password):
    """LoginCas with the program's user name and password in its body: the
    window fills the form and submits it by itself."""
    login = hub_gui.Login.__new__(hub_gui.Login)
    login.answer = None
    login.started = len(hub_gui.REQUESTS)
    url = urllib.parse.quote("https://127.0.0.1:%d/cas" % cas, safe="")
    body = urllib.parse.urlencode({"UserName": hub_gui.USER, "Password": password})

    def run():
        r = subprocess.run(["curl", "-s", "-m", str(hub_gui.WAIT * 2), "-H", hub.auth, "--data", body,
                            "http://127.0.0.1:%d/VqHub/LoginCas?Url=%s" % (hub.port, url)],
                           capture_output=True, text=True)
        login.answer = r.stdout

    login.thread = threading.Thread(target=run, daemon=True)
    login.thread.start()
    return login


def wait_for(test, what, seconds=hub_gui.WAIT):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if test():
            return
        time.sleep(0.05)
    raise AssertionError("%s: not within %d s" % (what, seconds))


def login_on(hub, cas, page, until, what):
    """A login whose login page is `page`, once until(login) holds."""
    hub_gui.LOGIN_PAGE[:] = [page]
    try:
        login = hub_gui.Login(hub, cas)
        wait_for(lambda: until(login), what)
    finally:
        hub_gui.LOGIN_PAGE[:] = []
    return login


def crashing_pages(hub, cas):
    for round_ in range(1, ROUNDS + 1):
        login = hub_gui.Login(hub, cas)
        try:
            hub_gui.wait_window(login, "round %d" % round_)
        except AssertionError:
            # The engine's work after the previous round's kill runs a moment
            # after its answer: that is when the hub died.
            assert hub.process.poll() is None, "round %d: the hub ended (%r) after the web process was killed" % (
                round_ - 1, hub.process.poll())
            raise
        pid = web_process_of_login(hub)
        assert pid is not None, "round %d: no web process below the hub" % round_
        os.kill(pid, signal.SIGKILL)
        answer = login.result()
        hub_gui.note("round %d: web process %d killed, answer %r, hub %s" % (
            round_, pid, answer, "alive" if hub.process.poll() is None else "gone"))
        assert answer == "2", "round %d: the login answered %r, not 2" % (round_, answer)
        assert hub.process.poll() is None, "round %d: the hub ended (%r)" % (round_, hub.process.poll())
    login = login_with_password(hub, cas, hub_gui.PASSWORD)
    answer = login.result()
    hub_gui.note("login after the crashes: answer %r" % answer)
    assert answer == "0", "the login after the crashes answered %r" % answer
    before = len(hub_gui.REQUESTS)
    assert hub.forward("http://127.0.0.1:%d/echo" % cas) == "/echo", "the forwarded request failed"
    echo = hub_gui.requests_since(before, "/echo")
    assert echo and "CASTGC=" + hub_gui.COOKIES[-1] in echo[-1]["cookie"], "no CAS cookie in the forwarded request"
    assert hub.process.poll() is None, "the hub ended (%r)" % hub.process.poll()


def refused_password(hub, cas):
    login = login_with_password(hub, cas, "wrong-" + hub_gui.PASSWORD)
    # The page that refuses the password sends /settled a moment after it
    # has loaded: a second submit would have left before it.
    def posts():
        return [r for r in hub_gui.requests_since(login.started, "/cas/login") if r["method"] == "POST"]

    wait_for(lambda: hub_gui.requests_since(login.started, "/settled") or len(posts()) > 1 or
             login.answer is not None, "the refusal page's beacon")
    posts = posts()
    hub_gui.note("refused password: %d form post(s)" % len(posts))
    assert login.answer is None, "the login ended with %r" % login.answer
    assert len(posts) == 1, "the refused password was posted %d times" % len(posts)
    window = hub_gui.visible_login_window()
    assert window, "the refusal page is not shown to the person"
    subprocess.run(["xdotool", "windowclose", window], check=True)
    answer = login.result()
    assert answer == "2", "closing the window answered %r" % answer


# A page that asks for downloads: an attachment in a frame and in the top
# frame, then, once the stand-in has served those (a navigation of the top
# frame still pending would stop it), a link with the download attribute
# (the engine starts that one at the click, without a response to decide
# on, and the request leaves only for a download that goes on); then it
# tells the stand-in (/settled) that it is still shown.
DOWNLOAD_PAGE = """<!DOCTYPE html><html><body>downloads
<iframe src="/download?frame"></iframe><a id="link" href="/download?link" download>link</a>
<script>
function served(names, then) {
  fetch("/download-asked", {cache: "no-store"}).then(function (r) { return r.text(); }).then(function (text) {
    var asked = text.split(" ");
    if (names.every(function (name) { return asked.indexOf(name) >= 0; })) then();
    else setTimeout(function () { served(names, then); }, 100);
  }, function () { setTimeout(function () { served(names, then); }, 100); });
}
window.addEventListener("load", function () {
  location.href = "/download?top";
  served(["frame", "top"], function () {
    document.getElementById("link").click();
    setTimeout(function () { fetch("/settled"); }, 1500);
  });
});</script></body></html>"""


def downloads(hub, cas):
    # The hub's folders: its home folder (the engine's choice without an XDG
    # download folder) and its data, runtime and temporary folders.
    folder = os.path.dirname(hub.env["HOME"])
    login = login_on(hub, cas, DOWNLOAD_PAGE,
                     lambda login: hub_gui.requests_since(login.started, "/settled") or login.answer is not None,
                     "the download page's beacon")
    served = hub_gui.downloads_asked()
    saved = [os.path.join(where, name) for where, _, files in os.walk(folder) for name in files
             if name.startswith(hub_gui.DOWNLOAD_STEM)]
    hub_gui.note("downloads: %s asked, saved %s" % (served, saved))
    assert "frame" in served and "top" in served, "the page's downloads asked for: %s" % served
    assert not saved, "the login window saved downloads: %s" % saved
    close_windows()
    answer = login.result()
    assert answer == "2", "closing the window answered %r" % answer


# The port of the server of another origin (FOREIGN_PAGE, /bounce) and of
# the stand-in (the login's host).
PORTS = {}
FORGED = "/Cygnet?ticket=ST-FORGED"
# A page of the other origin: once loaded it sends the view on to `target`,
# and a moment later (still shown: that navigation was stopped) says so.
FOREIGN_PAGE = """<!DOCTYPE html><html><body>foreign<script>
window.addEventListener("load", function () {
  location.href = %s;
  setTimeout(function () { fetch("/settled"); }, 1500);
});</script></body></html>"""
# A login page (of the login's host) that follows a link to `target` once
# loaded, and says later that it is still shown.
LINK_PAGE = """<!DOCTYPE html><html><body><a id="away" href="%s">away</a><script>
window.addEventListener("load", function () {
  document.getElementById("away").click();
  setTimeout(function () { fetch("/settled"); }, 1500);
});</script></body></html>"""


# A login page (of the login's host) that holds a frame of another origin.
FRAME_PAGE = """<!DOCTYPE html><html><body>login<iframe src="%s"
style="position: fixed; left: 0; top: 0; width: 100%%; height: 100%%; border: 0"></iframe></body></html>"""
# That frame, once loaded, sends the top frame on to `target`: by script
# (no click), by a link or a form POST that name the top frame, clicked by
# its script or by the person (a link or a button that fills the frame,
# clicked with xdotool); a moment later (the top still shown: that
# navigation was stopped) it says so.
FRAME_LINK = ("var a = document.createElement('a'); a.href = target; a.target = '_top'; a.textContent = 'go';"
              " a.style = 'display: block; width: 100%; height: 100vh'; document.body.appendChild(a);")
FRAME_FORM = ("var f = document.createElement('form'); f.method = 'post'; f.action = target; f.target = '_top';"
              " var i = document.createElement('input'); i.type = 'hidden'; i.name = 'from'; i.value = 'frame';"
              " var b = document.createElement('button'); b.textContent = 'go';"
              " b.style = 'display: block; width: 100%; height: 100vh';"
              " f.appendChild(i); f.appendChild(b); document.body.appendChild(f);")
FRAME_ACTS = {
    "script": "top.location.href = target; settle();",
    "link": FRAME_LINK + " a.click(); settle();",
    "post": FRAME_FORM + " f.submit(); settle();",
    "clicklink": FRAME_LINK + " a.addEventListener('click', settle);",
    "clickpost": FRAME_FORM + " f.addEventListener('submit', settle);",
}
FRAME = """<!DOCTYPE html><html><body style="margin: 0"><script>
function settle() { setTimeout(function () { fetch("/settled"); }, 1500); }
window.addEventListener("load", function () {
  var target = %s;
  setTimeout(function () {
    %s
  }, 300);
});</script></body></html>"""
# A page of another origin that shows its own address in a small frame, then
# goes on to the login host's open redirect to the ticket (the copy in the
# frame does nothing).
SELF_FRAME_PAGE = """<!DOCTYPE html><html><body>foreign<script>
if (window === window.top) {
  var frame = document.createElement("iframe");
  frame.width = 20; frame.height = 20; frame.src = location.href;
  document.body.appendChild(frame);
  frame.addEventListener("load", function () {
    setTimeout(function () {
      location.href = %s;
      setTimeout(function () { fetch("/settled"); }, 1500);
    }, 300);
  });
}</script></body></html>"""


def ticket_address():
    return "https://127.0.0.1:%d%s" % (PORTS["cas"], FORGED)


def open_redirect_to_ticket():
    """The login host's own open redirect, sent on to the forged ticket."""
    return "https://127.0.0.1:%d/cas/go?to=%s" % (PORTS["cas"], urllib.parse.quote(ticket_address(), safe=""))


class Foreign(hub_gui.Identity):
    """A server of another origin: its requests are recorded as /foreign/…"""

    def do_GET(self):
        with hub_gui.LOCK:
            hub_gui.REQUESTS.append({"method": "GET", "path": "/foreign" + self.path, "cookie": "", "body": "",
                                     "time": round(time.time() % 10000, 1), "sets": ""})
        path, _, query = self.path.partition("?")
        ticket = "https://127.0.0.1:%d%s" % (PORTS["cas"], FORGED)
        if path == "/bounce":
            self.answer(302, b"", [("Location", ticket)])
        elif path == "/page" and query == "selfframe":
            self.answer(200, (SELF_FRAME_PAGE % ('"%s"' % open_redirect_to_ticket())).encode())
        elif path == "/page":
            self.answer(200, (FOREIGN_PAGE % ('"/bounce"' if query == "bounce" else '"%s"' % ticket)).encode())
        elif path == "/frame":
            how, _, to = query.partition("-")
            target = open_redirect_to_ticket() if to == "redirect" else ticket
            self.answer(200, (FRAME % ('"%s"' % target, FRAME_ACTS[how])).encode())
        else:
            self.answer(404, b"no such page")


def forged_tickets(hub, cas, panel="web view"):
    """Each road to a forged ticket: the navigation is stopped before its
    request leaves, the login goes on (its window closed: 2)."""
    foreign = "https://127.0.0.1:%d" % PORTS["foreign"]
    rows = (("a link of the login page to a redirect of another origin", LINK_PAGE % (foreign + "/bounce"),
             "/bounce"),
            ("a page of another origin, then its own redirect", LINK_PAGE % (foreign + "/page?bounce"), "/bounce"),
            ("a page of another origin that goes to the ticket address", LINK_PAGE % (foreign + "/page?ticket"),
             "/page"),
            # A frame of another origin inside the login's own page.
            ("a frame of another origin that sends the top to the ticket by script",
             FRAME_PAGE % (foreign + "/frame?script"), "/frame"),
            ("a frame of another origin whose link names the top frame", FRAME_PAGE % (foreign + "/frame?link"),
             "/frame"),
            ("a frame of another origin whose form POST names the top frame",
             FRAME_PAGE % (foreign + "/frame?post"), "/frame"),
            ("a frame of another origin that sends the top through the login host's open redirect",
             FRAME_PAGE % (foreign + "/frame?script-redirect"), "/frame"),
            ("a frame of another origin whose link names the top frame, clicked by the person",
             FRAME_PAGE % (foreign + "/frame?clicklink"), "/frame", True),
            ("a frame of another origin whose form POST names the top frame, clicked by the person",
             FRAME_PAGE % (foreign + "/frame?clickpost"), "/frame", True),
            # A page of another origin that loads its own address in a frame.
            ("a page of another origin with its own address in a frame, then the open redirect",
             LINK_PAGE % (foreign + "/page?selfframe"), "/page"))
    failed = []
    for what, page, asked, *click in rows:
        what = "%s: %s" % (panel, what)
        try:
            forged_ticket(hub, cas, what, page, asked, bool(click))
        except AssertionError as error:
            failed.append(str(error))
            hub_gui.note("FAILED %s" % error)
            close_windows()
    assert not failed, "; ".join(failed)


def click_login_window():
    """One click into the middle of the login window shown (either panel's);
    False while none is shown."""
    for name in ("^Login Panel$", "^https://127\\.0\\.0\\.1:[0-9]+/cas/login"):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True,
                               text=True)
        for window in found.stdout.split():
            subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=30)
            subprocess.run(["xdotool", "mousemove", "--window", window, "200", "200", "click", "1"],
                           capture_output=True, timeout=30)
            return True
    return False


def forged_ticket(hub, cas, what, page, asked, click=False):
    """One road: the login not ended, no ticket at the login host, 2 once
    closed. With `click`, the person clicks into the window once the frame
    has been asked for and the window shows."""
    since = [None]
    clicked = [not click]

    def over(login):
        if not clicked[0] and hub_gui.requests_since(login.started, "/foreign" + asked):
            time.sleep(1)
            clicked[0] = click_login_window()
            if not clicked[0]:
                return False
        if login.answer is not None or hub_gui.requests_since(login.started, "/Cygnet"):
            return True
        if hub_gui.requests_since(login.started, "/settled") or \
                hub_gui.requests_since(login.started, "/foreign/settled"):
            return True
        # Without the page's beacon: a while after the other origin was asked.
        if since[0] is None and hub_gui.requests_since(login.started, "/foreign" + asked):
            since[0] = time.time()
        return since[0] is not None and time.time() > since[0] + 8

    login = login_on(hub, cas, page, over, what)
    tickets = hub_gui.requests_since(login.started, "/Cygnet")
    hub_gui.note("%s: answer %r, ticket requests %s, other origin asked %s" % (
        what, login.answer, [r["path"] for r in tickets],
        [r["path"] for r in hub_gui.requests_since(login.started) if r["path"].startswith("/foreign")]))
    assert login.answer is None, "%s: the login ended with %r" % (what, login.answer)
    assert not tickets, "%s: the login host received %s" % (what, [r["path"] for r in tickets])
    close_windows()
    answer = login.result()
    assert answer == "2", "%s: closing the window answered %r" % (what, answer)
    assert hub.process.poll() is None, "%s: the hub ended (%r)" % (what, hub.process.poll())


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


# A login page of 200 MB markup: a comment node built by script; it reloads
# itself three times, then says it has settled.
BIG_MARKUP_PAGE = """<!DOCTYPE html><html><body><script>
document.body.appendChild(document.createComment("x".repeat(200 * 1024 * 1024)));
var round = Number(sessionStorage.getItem("round") || 0);
window.addEventListener("load", function () { setTimeout(function () {
  if (round < 3) { sessionStorage.setItem("round", round + 1); location.reload(); } else fetch("/settled");
}, 300); });</script></body></html>"""


def big_markup(work, cas, ca):
    hub = hub_gui.Hub(work, "markup", environment(work, cas, ca, "markup"))
    try:
        # What the window itself costs (the engine's side in the hub) is
        # spent by a first login on the plain page, closed.
        login = hub_gui.Login(hub, cas)
        hub_gui.wait_window(login, "the plain page before the big one")
        close_windows()
        assert login.result() == "2", "closing the plain page's window answered %r" % login.answer
        time.sleep(1)
        before = memory_kib(hub.process.pid, "VmRSS")
        login = login_on(hub, cas, BIG_MARKUP_PAGE,
                         lambda login: hub_gui.requests_since(login.started, "/settled") or
                         login.answer is not None or hub.process.poll() is not None, "the big page's fourth load")
        # What the window reads of the last page arrives a moment later.
        peak = before
        deadline = time.time() + 8
        while time.time() < deadline and hub.process.poll() is None:
            try:
                peak = max(peak, memory_kib(hub.process.pid, "VmHWM"))
            except OSError:
                break
            time.sleep(0.5)
        loads = len(hub_gui.requests_since(login.started, "/cas/login"))
        hub_gui.note("big markup: %d loads, hub VmRSS %d MiB before, VmHWM %d MiB after" % (
            loads, before // 1024, peak // 1024))
        assert hub.process.poll() is None, "the hub ended (%r)" % hub.process.poll()
        assert loads >= 4, "the big page was loaded %d times" % loads
        assert peak - before < 256 * 1024, "the hub grew by %d MiB" % ((peak - before) // 1024)
        close_windows()
        answer = login.result()
        assert answer == "2", "closing the window answered %r" % answer
    finally:
        code = hub.stop()
    assert code == 0, "the big markup's hub ended with %r" % code


# A login page that keeps its web process busy for 30 s once it has loaded.
BUSY_PAGE = """<!DOCTYPE html><html><body>busy<script>
window.addEventListener("load", function () { setTimeout(function () {
  var end = Date.now() + 30000; while (Date.now() < end) {}
}, 0); });</script></body></html>"""


def busy_page(hub, cas):
    login = login_on(hub, cas, BUSY_PAGE,
                     lambda login: hub_gui.requests_since(login.started, "/cas/login") or login.answer is not None,
                     "the busy page's request")
    asked = time.time()
    wait_for(lambda: hub_gui.visible_login_window() or login.answer is not None, "the busy page's window", 40)
    window = hub_gui.visible_login_window()
    shown = time.time() - asked
    hub_gui.note("busy page: window %r shown %.1f s after its request" % (window, shown))
    assert window, "the busy page's window was not shown (answer %r)" % login.answer
    subprocess.run(["xdotool", "windowclose", window], check=True)
    answer = login.result()
    assert answer == "2", "closing the busy page's window answered %r" % answer
    # The show timer's 10 s run from the load's start, a moment before the
    # request; the margin is a loaded machine's, far from the busy 30 s.
    assert shown <= 15, "the busy page's window came %.1f s after its request" % shown


def close_windows():
    """Every "Login Panel" window, shown or hidden while a page loads, is
    closed (its login then answers); the legacy panel's, named after the
    login's address, too."""
    for name in ("^Login Panel$", "^https://127\\.0\\.0\\.1:[0-9]+/cas/login"):
        found = subprocess.run(["xdotool", "search", "--name", name], capture_output=True, text=True)
        for window in found.stdout.split():
            subprocess.run(["xdotool", "windowclose", window], capture_output=True)


def environment(work, cas, ca, name, extra=None):
    """The hub's: the autofill at once, a home folder of its own below its
    folder, its configuration folder there too. The engine would save
    downloads into the home folder: it takes the XDG download folder from
    the configuration folder's user-dirs.dirs (absent), never from the
    environment."""
    home = os.path.join(work, name, "home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    # In the sanitizers' build the engine allocates from AddressSanitizer's
    # heap, but its own code is not instrumented: an engine task that reads
    # an object freed under it (a view destroyed inside the engine's signal)
    # read intact stale memory there and went on, where the shipped build's
    # heap crashed. Freed memory is filled, so such a read fails at once.
    sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                       "max_free_fill_size=4096:free_fill_byte=190"]))
    return hub_gui.hub_environment(work, cas, ca, name, dict({
        "ZYLSysDlgJavaScriptTimer": "0", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "ASAN_OPTIONS": sanitizer}, **(extra or {})))


def network_process_of(hub):
    """The engine's network process below the hub (its name as the kernel
    keeps it, cut to 15 characters), or None."""
    for pid in hub_gui.web_processes(hub.process.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip().startswith("WebKitNetworkPr"):
                    return pid
        except OSError:
            continue
    return None


def kill_network_process(hub, what):
    pid = network_process_of(hub)
    assert pid is not None, "%s: no network process below the hub" % what
    os.kill(pid, signal.SIGKILL)
    hub_gui.note("%s: network process %d killed" % (what, pid))


def stored_login_cookie(hub, cas, what):
    """A login that answered 0 has the CAS cookie the stand-in set last in
    the hub's store (/VqHub/GetCookie)."""
    stored = hub.command("/VqHub/GetCookie?Url=" + urllib.parse.quote("https://127.0.0.1:%d/" % cas, safe=""))
    assert stored.startswith("0\n") and "CASTGC=" + hub_gui.COOKIES[-1] in stored, \
        "%s: the store's cookie is not the login's (%d cookies handed out): %r" % (
            what, len(hub_gui.COOKIES), stored[:60])


def network_process_killed(work, cas, ca, panel="web view", extra=None):
    """kill -9 of the engine's network process (as the OOM killer would):
    between logins, and 0.6, 1.2, 2.5 and 4 s into one. The engine starts
    another one; every later login that answers 0 has its cookie in the
    hub's store."""
    name = "network" if extra is None else "network-legacy"
    hub = hub_gui.Hub(work, name, environment(work, cas, ca, name, extra))
    try:
        what = "%s: first login" % panel
        answer = login_with_password(hub, cas, hub_gui.PASSWORD).result()
        assert answer == "0", "%s answered %r" % (what, answer)
        stored_login_cookie(hub, cas, what)
        kill_network_process(hub, "%s: between logins" % panel)
        for delay in (None, 0.6, 1.2, 2.5, 4):
            if delay is not None:
                what = "%s: killed %.1f s into a login" % (panel, delay)
                cookies = len(hub_gui.COOKIES)
                login = login_with_password(hub, cas, hub_gui.PASSWORD)
                time.sleep(delay)
                kill_network_process(hub, what)
                # A load the kill broke may leave the page to the person:
                # closing the window then ends that login.
                login.thread.join(30)
                if login.answer is None:
                    hub_gui.note("%s: no answer after 30 s, the window closed" % what)
                    close_windows()
                answer = login.result()
                hub_gui.note("%s: answer %r" % (what, answer))
                if answer == "0" and len(hub_gui.COOKIES) > cookies:
                    stored_login_cookie(hub, cas, what)
            what = "%s: the login after the kill%s" % (panel, "" if delay is None else " %.1f s into one" % delay)
            cookies = len(hub_gui.COOKIES)
            answer = login_with_password(hub, cas, hub_gui.PASSWORD).result()
            hub_gui.note("%s: answer %r" % (what, answer))
            assert answer == "0", "%s answered %r" % (what, answer)
            assert len(hub_gui.COOKIES) == cookies + 1, "%s: the stand-in handed out no CAS cookie" % what
            stored_login_cookie(hub, cas, what)
        assert hub.process.poll() is None, "%s: the hub ended (%r)" % (panel, hub.process.poll())
    finally:
        code = hub.stop()
    assert code == 0, "the %s hub whose network process was killed ended with %r" % (panel, code)


def network_process_killed_legacy(work, cas, ca):
    network_process_killed(work, cas, ca, "legacy panel", {"ZYLSysDlgDisableWebView": ""})


def killed_window(work, cas, ca):
    """The window manager's kill of a login window that does not respond
    (XKillClient, as `xdotool windowkill` does) cuts the hub's display
    connection mid-login: the login answers a failure (not an empty reply),
    the hub says why on its error output and lives on, forwarding; a later
    login answers a failure at once; /VqHub/Exit ends the hub with 0."""
    hub = hub_gui.Hub(work, "killed", environment(work, cas, ca, "killed"))
    try:
        login = hub_gui.Login(hub, cas)
        window = hub_gui.wait_window(login, "killed window")
        subprocess.run(["xdotool", "windowkill", window], capture_output=True, timeout=30)
        answer = login.result()
        hub_gui.note("killed window: answer %r, hub %r" % (answer, hub.process.poll()))
        assert hub.process.poll() is None, "the hub ended (%r) when its login window was killed" % hub.process.poll()
        assert answer not in ("", "0"), "the killed window's login answered %r" % answer
        assert hub.forward("http://127.0.0.1:%d/echo" % cas) == "/echo", "forwarding ended with the display"
        again = hub_gui.Login(hub, cas)
        later = again.result()
        assert later not in ("", "0"), "a login after the display was lost answered %r" % later
        with open(hub.err_path, errors="replace") as f:
            errors = f.read()
        assert "display" in errors, "the hub's error output says nothing of the lost display: %r" % errors[-2000:]
    finally:
        code = hub.stop()
    assert code == 0, "the hub whose display was lost ended with %r" % code


def legacy_panel_login(work, cas, ca):
    """A hub whose logins run the legacy panel: the program's user name and
    password are filled and submitted by the panel, the answer is 0 and a
    forwarded request carries the CAS cookie the page set (the panel's
    cookies reached the hub's store)."""
    hub = hub_gui.Hub(work, "legacy", environment(work, cas, ca, "legacy", {"ZYLSysDlgDisableWebView": ""}))
    try:
        if selected("legacy_forged_tickets"):
            forged_tickets(hub, cas, "legacy panel")
        if not selected("legacy_panel_login"):
            return
        cookies = len(hub_gui.COOKIES)
        login = login_with_password(hub, cas, hub_gui.PASSWORD)
        answer = login.result()
        hub_gui.note("legacy panel login: answer %r" % answer)
        assert answer == "0", "the legacy panel's login answered %r" % answer
        assert len(hub_gui.COOKIES) == cookies + 1, "the stand-in handed out no CAS cookie"
        before = len(hub_gui.REQUESTS)
        assert hub.forward("http://127.0.0.1:%d/echo" % cas) == "/echo", "the forwarded request failed"
        echo = hub_gui.requests_since(before, "/echo")
        hub_gui.note("legacy panel login: forwarded Cookie names %s" % hub_gui.cookie_names(
            echo[-1]["cookie"] if echo else ""))
        assert echo and "CASTGC=" + hub_gui.COOKIES[-1] in echo[-1]["cookie"], \
            "the forwarded request after the legacy panel's login carries no CAS cookie"
    finally:
        code = hub.stop()
    assert code == 0, "the legacy panel's hub ended with %r" % code


def selected(name):
    """HUB_LOGIN_WINDOW_CHECKS (names separated by spaces) runs only those."""
    chosen = os.environ.get("HUB_LOGIN_WINDOW_CHECKS", "").split()
    return not chosen or name in chosen


def main():
    import shutil
    import tempfile
    work = tempfile.mkdtemp(prefix="hub-login-window-gui-")
    started = time.time()
    try:
        os.makedirs(os.path.join(work, "pki"))
        ca, cert, key = hub_gui.make_certificates(os.path.join(work, "pki"))
        server = hub_gui.serve(cert, key)
        cas = server.server_address[1]
        PORTS["cas"] = cas
        PORTS["foreign"] = hub_gui.serve(cert, key, Foreign).server_address[1]
        hub = hub_gui.Hub(work, "hub", environment(work, cas, ca, "hub"))
        failures = []
        for check in (forged_tickets, busy_page, refused_password, downloads, crashing_pages):
            if not selected(check.__name__):
                continue
            try:
                check(hub, cas)
            except AssertionError as error:
                failures.append("%s: %s" % (check.__name__, error))
                hub_gui.note("FAILED %s" % failures[-1])
                if hub.process.poll() is not None:
                    hub = hub_gui.Hub(work, "hub-again", environment(work, cas, ca, "hub-again"))
                close_windows()
        for check in (big_markup, legacy_panel_login, killed_window, network_process_killed,
                      network_process_killed_legacy):
            if not selected(check.__name__) and not (check is legacy_panel_login and selected("legacy_forged_tickets")):
                continue
            try:
                check(work, cas, ca)
            except AssertionError as error:
                failures.append("%s: %s" % (check.__name__, error))
                hub_gui.note("FAILED %s" % failures[-1])
        assert not failures, "; ".join(failures)
        code = hub.stop()
        assert code == 0, "the hub ended with %r" % code
        hub_gui.note("hub login window GUI checks passed in %.1f s" % (time.time() - started))
        server.shutdown()
    finally:
        for hub in hub_gui.HUBS:
            if hub.process.poll() is None:
                hub.process.kill()
        hub_gui.TRACE_TAILS.extend(hub_gui.trace_tails(work))
        for hub in hub_gui.HUBS:
            hub.keep_error_tail()
        if os.environ.get("HUB_LOGIN_GUI_KEEP"):
            print("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        traceback.print_exc(file=sys.stdout)
        hub_gui.report_failure()
        print("hub login window GUI checks FAILED: %s" % (sys.exc_info()[1],))
        sys.exit(1)
