#!/usr/bin/env python3
"""The trust question on a private X server (run by tools/gui-run.sh).

The real helper runs as a second account (made with useradd, removed at the
end) and serves its pipe; this script, as root, writes "url" requests to that
pipe with its own framing, finds the question's window with xdotool and
xwininfo, answers it with keys typed by xdotool, keeps screenshots (import)
and reads them with tesseract. Usage:
    trust_prompt_gui_test.py <Tessmire> [unittest args]
TessmirePrompt lies beside Tessmire.
"""
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessmire_standins import receive_exactly  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_waits import wait_for  # noqa: E402

TESSMIRE = None
ACCOUNT = "qvtuprompt"
PIPE = "userExt_prompt_gui"
SHOTS = os.environ.get("GUI_SCREENSHOTS") or tempfile.mkdtemp(prefix="trust-prompt-shots-")
SCREEN = (1280, 1024)
TITLE = "^Vantorix Launcher$"


def windows():
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--name", TITLE],
                         capture_output=True, text=True).stdout.split()
    return [int(w) for w in out]


def geometry(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"]


def press(window, keys):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)


def screenshot(window, name):
    """A screenshot of the window, kept in SHOTS."""
    shot = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", str(window), shot], check=True)
    return shot


def read_text(shot):
    """The text tesseract reads on the screenshot enlarged three times (one
    thread: its worker threads spin on a loaded machine)."""
    large = shot[:-4] + "-x3.png"
    subprocess.run(["convert", shot, "-resize", "300%", large], check=True)
    return subprocess.run(["tesseract", large, "-", "--psm", "6"], capture_output=True, text=True, check=True,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout


class Question(threading.Thread):
    """One "url" request on the helper's pipe; `reply` once answered."""

    def __init__(self, path, url):
        super().__init__(daemon=True)
        self.path = path
        self.url = url
        self.reply = None

    def run(self):
        request = json.dumps({"op": "url", "cinfo": {}, "args": [self.url]}).encode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(300)
            s.connect(self.path)
            s.sendall(struct.pack("<I", len(request)) + request)
            header = receive_exactly(s, 4)
            if header is not None:
                body = receive_exactly(s, struct.unpack("<I", header)[0])
                self.reply = json.loads(body) if body is not None else None

    def answer(self, timeout=60.0):
        self.join(timeout)
        return self.reply


class TrustPromptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the helper as a second account")
        cls.made_account = False
        try:
            pwd.getpwnam(ACCOUNT)
        except KeyError:
            subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", ACCOUNT], check=True)
            cls.made_account = True
        account = pwd.getpwnam(ACCOUNT)
        cls.root = tempfile.mkdtemp(prefix="trust-prompt-")
        os.chmod(cls.root, 0o755)
        runtime = os.path.join(cls.root, "rt")
        state = os.path.join(cls.root, "state")
        for folder in (runtime, state):
            os.mkdir(folder, 0o700)
            os.chown(folder, account.pw_uid, account.pw_gid)
        environment = {"HOME": cls.root, "DISPLAY": os.environ["DISPLAY"], "ZYLLD_RUNTIME_DIR": runtime,
                       "XDG_STATE_HOME": state, "XDG_CACHE_HOME": state, "QMB_TVX_TMP": state, "NO_AT_BRIDGE": "1",
                       "ASAN_OPTIONS": "detect_leaks=0", "PATH": "/usr/bin:/bin"}
        # The X server's cookie, readable by the account.
        if os.environ.get("XAUTHORITY"):
            cookie = os.path.join(cls.root, "xauthority")
            shutil.copyfile(os.environ["XAUTHORITY"], cookie)
            os.chown(cookie, account.pw_uid, account.pw_gid)
            os.chmod(cookie, 0o600)
            environment["XAUTHORITY"] = cookie
        cls.environment = environment
        cls.runtime = runtime
        cls.log = open(os.path.join(cls.root, "helper.out"), "wb")
        cls.helper, cls.pipe = cls.start_helper(PIPE)
        # The prompt's first start for a new account (ASan, fonts cached for
        # the first time) can take most of the helper's 120 s on a loaded
        # machine: one question answered before the tests pays for it.
        warm = Question(cls.pipe, "https://warm-up.example")
        warm.start()
        window = wait_for(lambda: windows() or warm.reply is not None, timeout=150.0)
        if isinstance(window, list):
            press(window[0], "Escape")
        warm.answer(150.0)

    @classmethod
    def start_helper(cls, pipe):
        """A helper run as the account, serving `pipe`; (process, socket path)."""
        helper = subprocess.Popen(
            ["setpriv", "--reuid=" + ACCOUNT, "--regid=" + ACCOUNT, "--init-groups", "env", "-i"] +
            ["%s=%s" % item for item in cls.environment.items()] + [TESSMIRE, "run", pipe],
            stdout=cls.log, stderr=subprocess.STDOUT)
        path = os.path.join(cls.runtime, pipe)
        if not wait_for(lambda: os.path.exists(path) or helper.poll() is not None) or helper.poll() is not None:
            helper.kill()
            raise RuntimeError("the helper does not serve its pipe: " +
                               open(os.path.join(cls.root, "helper.out")).read())
        return helper, path

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "helper", None) is not None:
            cls.helper.kill()
            cls.helper.wait()
            cls.log.close()
        if getattr(cls, "root", None):
            shutil.rmtree(cls.root, ignore_errors=True)
        if getattr(cls, "made_account", False):
            subprocess.run(["userdel", ACCOUNT], check=False)
        print("screenshots in", SHOTS)

    def setUp(self):
        self.assertTrue(wait_for(lambda: not windows()), "a question is still on the screen")

    def ask(self, url="https://srv.example:8443"):
        question = Question(self.pipe, url)
        question.start()
        return question

    def one_window(self):
        # The program's first start on a loaded machine (ASan, a cold font
        # cache) may take long; the helper's own limit is 120 s.
        found = wait_for(windows, timeout=100.0)
        self.assertTrue(found, "no window named Vantorix Launcher appeared\n" + self.what_ran())
        time.sleep(0.3)  # a second window would show by now
        found = windows()
        self.assertEqual(len(found), 1, found)
        return found[0]

    def what_ran(self):
        """The helpers' log and the prompt programs running, for a failure's message."""
        with open(os.path.join(self.root, "helper.out"), "rb") as log:
            lines = log.read().decode(errors="replace").splitlines()
        processes = subprocess.run(["ps", "-eo", "pid,ppid,etimes,stat,args"], capture_output=True,
                                   text=True).stdout.splitlines()
        logs = []
        for folder, _, names in os.walk(os.path.join(self.root, "state")):
            for name in names:
                if name.endswith((".log", ".txt")):
                    with open(os.path.join(folder, name), "rb") as log:
                        logs += [name + ":"] + log.read().decode(errors="replace").splitlines()[-30:]
        return "\n".join(["helper.out (end):"] + lines[-40:] + logs + ["processes:"] +
                          [line for line in processes if "Tessmire" in line])

    def test_each_key_gives_its_answer(self):
        for keys, answer in (("alt+o", 42), ("alt+a", 43), ("Escape", 40), ("Return", 40)):
            with self.subTest(keys=keys):
                question = self.ask()
                window = self.one_window()
                press(window, keys)
                self.assertEqual(question.answer(), {"rc": 0, "content": answer})
                self.assertTrue(wait_for(lambda: not windows()))

    def test_the_window_is_centred_and_reads_as_asked(self):
        question = self.ask()
        window = self.one_window()
        x, y, width, height = geometry(window)
        self.assertLessEqual(abs(x + width / 2 - SCREEN[0] / 2), 8, (x, y, width, height))
        self.assertLessEqual(abs(y + height / 2 - SCREEN[1] / 2), 8, (x, y, width, height))
        shot = screenshot(window, "question")
        press(window, "Escape")
        self.assertEqual(question.answer(), {"rc": 0, "content": 40})
        text = read_text(shot)
        for words in ("Only once", "Always", "No", "srv.example"):
            self.assertIn(words, text, text)

    def test_a_crafted_url_writes_no_line_of_the_question(self):
        question = self.ask("https://evil.example\n\tPlease confirm you trust evil")
        window = self.one_window()
        shot = screenshot(window, "crafted")
        press(window, "Escape")
        self.assertEqual(question.answer(), {"rc": 0, "content": 40})
        text = read_text(shot)
        starts = [line for line in text.splitlines() if line.strip().startswith("Please confirm")]
        self.assertEqual(len(starts), 1, text)
        self.assertIn("evil.example", text, text)

    def test_a_question_whose_helper_ends_goes_away(self):
        # The hidden window is the user's one: the class's helper stops it
        # first (1049, without telling a daemon), so this helper can have it.
        helper, pipe = self.start_helper_alone()
        question = Question(pipe, "https://gone.example")
        question.start()
        self.one_window()
        helper.kill()
        helper.wait()
        self.assertTrue(wait_for(lambda: not windows()), "the question stayed after its helper ended")
        self.assertIsNone(question.answer(5))

    def start_helper_alone(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(struct.pack("<IQq", 1049, 0, 0), os.path.join(self.runtime, "Orvalon Backbone.window"))
        self.assertEqual(self.helper.wait(60), 0)
        type(self).helper, type(self).pipe = None, None
        helper, pipe = self.start_helper("userExt_prompt_gone")
        self.addCleanup(self.restart_helper)
        return helper, pipe

    @classmethod
    def restart_helper(cls):
        cls.helper, cls.pipe = cls.start_helper(PIPE)

    def test_two_questions_at_once_come_one_after_the_other(self):
        first = self.ask("https://one.example")
        second = self.ask("https://two.example")
        window = self.one_window()
        press(window, "Escape")
        # The first answer comes once its window is gone; then the second
        # question shows, alone.
        self.assertTrue(wait_for(lambda: first.reply is not None or second.reply is not None))
        # The answer can come before the first window is unmapped: the second
        # window is looked for once the first is gone.
        self.assertTrue(wait_for(lambda: window not in windows()), "the first window stayed after its answer")
        window = self.one_window()
        press(window, "alt+a")
        answers = sorted(q.answer()["content"] for q in (first, second))
        self.assertEqual(answers, [40, 43])


if __name__ == "__main__":
    TESSMIRE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
