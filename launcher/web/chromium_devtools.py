"""A small client of headless Chromium's DevTools protocol for the tests,
from Python's standard library only: Chromium is started with
--remote-debugging-pipe, reads commands from its descriptor 3 and writes
answers and events to its descriptor 4, each message one JSON text ended by
a NUL byte.

Every wait has a deadline that only keeps a broken run from hanging; no
result depends on how long anything took.
"""
import json
import os
import select
import shutil
import subprocess
import time

DEADLINE_SECONDS = 90


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class ProtocolError(Exception):
    pass


class Chromium:
    def __init__(self, executable, profile, extra_arguments):
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def descriptors():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        arguments = [
            executable, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions", "--password-store=basic", "--use-mock-keychain",
            "--user-data-dir=" + profile, "--remote-debugging-pipe",
        ] + list(extra_arguments) + ["about:blank"]
        self._log = open(os.path.join(profile, "chromium.log"), "wb")
        # The descriptors are moved to 3 and 4 before the others are closed.
        self.process = subprocess.Popen(arguments, preexec_fn=descriptors, pass_fds=(3, 4), stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=self._log)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.console = []  # (sessionId, text) of every console call seen

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (ProtocolError, OSError):
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self._from_browser], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise ProtocolError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        message = json.loads(text.decode("utf-8"))
        if message.get("method") == "Runtime.consoleAPICalled":
            values = [a.get("value", a.get("description", "")) for a in message["params"].get("args", [])]
            self.console.append((message.get("sessionId"), " ".join(str(v) for v in values)))
        return message

    def send(self, method, params=None, session=None, timeout=DEADLINE_SECONDS):
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        data = json.dumps(command).encode("utf-8") + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message is None:
                raise ProtocolError("no answer to " + method)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise ProtocolError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def wait_event(self, accept, timeout=DEADLINE_SECONDS):
        """The first event (seen before or arriving now) for which accept() holds."""
        deadline = time.monotonic() + timeout
        while True:
            for index, event in enumerate(self._events):
                if accept(event):
                    return self._events.pop(index)
            message = self._read_message(deadline)
            if message is None:
                raise ProtocolError("the awaited event did not come")
            if "method" in message:
                self._events.append(message)

    def events(self):
        """The events seen so far and not yet taken by wait_event."""
        return list(self._events)

    def wait_console(self, accept, timeout=DEADLINE_SECONDS):
        """Waits until a console line for which accept(sessionId, text) holds was seen."""
        deadline = time.monotonic() + timeout
        while not any(accept(session, text) for session, text in self.console):
            message = self._read_message(deadline)
            if message is None:
                raise ProtocolError("the awaited console line did not come")
            if "method" in message:
                self._events.append(message)

    def open_page(self):
        """A new tab whose frames, out-of-process ones included, report their console."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Page.enable", session=session)
        self.send("Runtime.enable", session=session)
        self.send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True},
                  session=session)
        return session

    def next_frame(self):
        """The session of the next out-of-process frame, made to report its
        console and its requests before its scripts run (frames wait for the
        debugger)."""
        event = self.wait_event(lambda e: e.get("method") == "Target.attachedToTarget" and
                                e["params"]["targetInfo"]["type"] == "iframe")
        session = event["params"]["sessionId"]
        self.send("Runtime.enable", session=session)
        self.send("Network.enable", session=session)
        self.send("Runtime.runIfWaitingForDebugger", session=session)
        return session

    def navigate(self, session, url):
        """Loads the URL in the page and waits until the document has loaded."""
        self.send("Page.navigate", {"url": url}, session=session)
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline:
            try:
                if self.evaluate(session, "document.readyState + ' ' + location.href") == "complete " + url:
                    return
            except ProtocolError:
                pass  # the old document went away while it was asked
            time.sleep(0.05)
        raise ProtocolError("the page did not load: " + url)

    def evaluate(self, session, expression):
        """The value of the expression (a promise is awaited) in the session's page or frame."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=session)
        if "exceptionDetails" in result:
            raise ProtocolError("script failed: " + json.dumps(result["exceptionDetails"])[:2000])
        return result["result"].get("value")
