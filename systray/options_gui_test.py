#!/usr/bin/python3
"""The Options window of `Lumivane --options`, driven by replay scenarios.

Run by tools/gui-run.sh. The daemon's folder tree and the real daemon Orvalon
in its console test mode come from tray_icon_gui_test.py; a Python stand-in of
the daemon's global pipe records what the window sends.

Usage: options_gui_test.py <build folder> <screenshot folder> [unittest args]
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tray_icon_gui_test  # noqa: E402
from test_waits import wait_for  # noqa: E402

SHOTS = None
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "toolkit", "close_window.py")
PIPE = "zyl_launcher_pipe"


class PipeStandIn:
    """Listens where the daemon's global pipe would be, keeps each message and
    answers it as the daemon answers SetPath (`answer`, "done" by default;
    None: a daemon that takes the message and never answers)."""

    def __init__(self, path, answer=b'{"rc": 0}'):
        self.path = path
        self.answer = answer
        self.connections = 0
        self.messages = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        os.chmod(path, 0o666)
        self.server.listen(8)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.connections += 1
            with connection:
                data = b""
                answered = False
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    whole = len(data) >= 4 and len(data) >= 4 + struct.unpack("<I", data[:4])[0]
                    if whole and not answered and self.answer is not None:
                        answered = True
                        connection.sendall(struct.pack("<I", len(self.answer)) + self.answer)
            while len(data) >= 4:
                length = struct.unpack("<I", data[:4])[0]
                self.messages.append(data[4:4 + length])
                data = data[4 + length:]

    def close(self):
        self.server.close()
        os.remove(self.path)


class OptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tray_icon_gui_test.BUILD = BUILD
        cls.setup = tray_icon_gui_test.Setup()
        cls.scenarios = os.path.join(cls.setup.root, "rec")
        os.makedirs(cls.scenarios)
        cls.cache = os.path.join(cls.setup.root, "cache dir")
        os.makedirs(cls.cache)
        # The desktop's item watcher, as a desktop with a notification area
        # has: the tray's icon registers with it instead of falling back.
        log = os.path.join(cls.setup.root, "watcher.log")
        cls.watcher = subprocess.Popen(["/usr/bin/python3", tray_icon_gui_test.__file__, "--watcher", log])
        assert wait_for(lambda: os.path.exists(log + ".ready")), "no watcher"

    @classmethod
    def tearDownClass(cls):
        cls.watcher.terminate()
        cls.watcher.wait()
        shutil.rmtree(cls.setup.root, ignore_errors=True)

    def tearDown(self):
        if getattr(self, "err", None):
            self.err.close()
            self.err = None

    def start_options(self, scenario, **variables):
        """Starts `Lumivane --options` replaying the scenario's lines."""
        with open(os.path.join(self.scenarios, "scenario.rec"), "w") as f:
            f.write(scenario)
        env = dict(self.setup.environment(), QMB_TVX_REC=self.scenarios, QALRECORDCAPTURE="", **variables)
        if getattr(self, "err", None):
            self.err.close()
        self.err = tempfile.TemporaryFile()
        return subprocess.Popen([os.path.join(self.setup.bin, "Lumivane"), "--options"], env=env,
                                stdout=self.err, stderr=self.err)

    def run_options(self, scenario):
        process = self.start_options(scenario)
        try:
            code = process.wait(120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.err.seek(0)
        return code, self.err.read().decode(errors="replace")

    def folder_table(self):
        path = os.path.join(self.setup.data, "InternalData", "faf_manager.save")
        try:
            with open(path) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def test_1_save_moves_the_daemons_data_store(self):
        daemon = tray_icon_gui_test.Daemon(self.setup)
        try:
            code, output = self.run_options("tabMain#0\ntxtCache#%s\nbtnSave#0\n" % self.cache)
            self.assertEqual(code, 0, output)
            saved = wait_for(lambda: (self.folder_table() or {}).get("USER_DATA", {}).get("baseString"), 30)
            self.assertEqual(saved, self.cache)
        finally:
            daemon.stop()

    def test_2_the_bytes_on_the_pipe(self):
        folder = os.path.join(self.setup.root, "back\\slash \"dir\"")
        os.makedirs(folder)
        stand_in = PipeStandIn(os.path.join(self.setup.runtime, PIPE))
        try:
            code, output = self.run_options("tabMain#0\ntxtCache#%s\nbtnSave#0\n" % folder)
            self.assertEqual(code, 0, output)
            self.assertTrue(wait_for(lambda: stand_in.messages, 10))
        finally:
            stand_in.close()
        escaped = folder.replace("\\", "\\\\").replace('"', '\\"')
        self.assertEqual(stand_in.messages,
                         [('{"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": "%s"}}' % escaped).encode()])
        self.assertEqual(json.loads(stand_in.messages[0])["payload"]["path"], folder)
        self.assertEqual(stand_in.connections, 1)

    def test_2b_a_refusal_keeps_the_window_open_and_the_program_ends_with_1(self):
        """The daemon refuses the account: Save shows it (no box while
        replaying), the window stays for its Close button, and the program
        ends with 1, not 0."""
        stand_in = PipeStandIn(os.path.join(self.setup.runtime, PIPE), b'{"rc": 1}')
        try:
            code, output = self.run_options("tabMain#0\ntxtCache#%s\nbtnSave#0\nbtnCloseTab1#0\n" % self.cache)
        finally:
            stand_in.close()
        self.assertEqual(code, 1, output)
        self.assertEqual(stand_in.connections, 1)

    def test_3_daemon_stopped_sends_nothing_and_the_window_stays_open(self):
        before = self.folder_table()
        # Save fails (no error box while replaying), so the window is still
        # there for the Close button.
        code, output = self.run_options("tabMain#0\ntxtCache#%s\nbtnSave#0\nbtnCloseTab1#0\n" % self.setup.root)
        self.assertEqual(code, 0, output)
        self.assertEqual(self.folder_table(), before)
        self.assertFalse(os.path.exists(os.path.join(self.setup.runtime, PIPE)))

    def test_4_restore_to_default_then_close_sends_nothing(self):
        stand_in = PipeStandIn(os.path.join(self.setup.runtime, PIPE))
        try:
            code, output = self.run_options("btnDefault#0\nbtnCloseTab1#0\n")
            self.assertEqual(code, 0, output)
        finally:
            stand_in.close()
        self.assertEqual(stand_in.connections, 0)

    def window_of(self, process):
        def found():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "VqLauncherOptions"],
                                 capture_output=True, text=True)
            if process.poll() is not None:
                self.err.seek(0)
                raise AssertionError("the window's program ended with %s before its window was found; its output:\n%s"
                                     % (process.returncode, self.err.read().decode(errors="replace")[-3000:]))
            ids = out.stdout.split()
            return ids[0] if ids else None
        window = wait_for(found, 60)
        self.assertTrue(window, "no Options window")
        return window

    def geometry(self, window):
        out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
                int(fields["Height"]))

    @staticmethod
    def screenshot(window, name):
        shot = os.path.join(SHOTS, name)
        # Drawn once shown; a moment for the page to be painted.
        wait_for(lambda: False, 1.0)
        subprocess.run(["import", "-window", window, shot], check=True)
        return shot

    def close_window(self, process, window):
        """Closes the window as its close button does: the program ends with 0."""
        subprocess.run(["/usr/bin/python3", CLOSE_WINDOW, window], check=True)
        code = process.wait(60)
        self.err.seek(0)
        self.assertEqual(code, 0, self.err.read().decode(errors="replace")[-3000:])

    def test_5_both_tabs_on_screen(self):
        screen = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
        screen_width = int(screen.split("Width:")[1].split()[0])
        screen_height = int(screen.split("Height:")[1].split()[0])
        for index, name in ((0, "options_tab_options.png"), (1, "options_tab_diagnostics.png")):
            with self.subTest(tab=index):
                # The name never registered keeps the replay (and the window) waiting.
                process = self.start_options("tabMain#%d\nNeverRegistered#1\n" % index)
                try:
                    window = self.window_of(process)
                    x, y, width, height = wait_for(lambda: self.geometry(window)[2] >= 640 and self.geometry(window),
                                                   30) or self.geometry(window)
                    self.assertGreaterEqual(width, 640)
                    self.assertGreaterEqual(height, 320)
                    self.assertLessEqual(abs(x - (screen_width - width) // 2), 1)
                    self.assertLessEqual(abs(y - (screen_height - height) // 2), 1)
                    title = subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                                           text=True).stdout.strip()
                    self.assertEqual(title, "Vantorix Launcher Options")
                    shot = self.screenshot(window, name)
                    self.assertGreater(os.path.getsize(shot), 1000)
                    self.close_window(process, window)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()

    def test_7_a_replayed_diagnostics_run(self):
        """The Diagnostics tab, its run and its report, driven by a replay that
        waits at the run's end (the first synchronisation point) and then at a
        name never registered, which keeps the window open."""
        report_file = os.path.join(self.setup.root, "report.txt")
        daemon = tray_icon_gui_test.Daemon(self.setup)
        # No system bus (the service cannot be checked, a red mark, and the
        # run goes on); the resolver's hosts line decides the registry step
        # (a failure there ends the run); the daemon answers on its HTTP port
        # (a green mark) and serves no HTTPS, which ends the run.
        with open("/etc/nsswitch.conf") as f:
            hosts_files = any(line.split("#")[0].split()[:1] == ["hosts:"] and
                              "files" in line.split("#")[0].split()[1:] for line in f)
        expected = "[\u2718] Cannot check if the service is installed and running.\n"
        if hosts_files:
            expected += ("[\u2714] Registry is in a valid state.\n"
                         "[\u2714] Current user has read/write permissions in %s\n"
                         "[\u2714] Connection to the Launcher successful on http://127.0.0.1:%d\n"
                         "    HTTPS mode disabled.\n" % (self.setup.data, self.setup.port))
        else:
            expected += ("[\u2718] Registry is not in a valid state. Please restore the value of the key DataBasePath "
                         "in HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters.\n")
        variables = dict(DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.setup.root, "no-bus"),
                         ZYL_ContinueDiagnosticOnError="", ZYLLD_RICH_TEXT_FILE=report_file, http_proxy="",
                         https_proxy="", HTTP_PROXY="", HTTPS_PROXY="", no_proxy="", NO_PROXY="", all_proxy="",
                         ALL_PROXY="")
        process = self.start_options("tabMain#1\nbtnRunDiag#0\nSYNC_REPLAY0#\nNeverRegistered#1\n", **variables)
        try:
            window = self.window_of(process)

            def report():
                try:
                    with open(report_file, encoding="utf-8") as f:
                        return f.read()
                except FileNotFoundError:
                    return None
            # The run has ended when its last line is in; the replay then
            # passes its synchronisation point and waits for good.
            wait_for(lambda: report() == expected, 60)
            self.assertEqual(report(), expected)
            shot = self.screenshot(window, "options_diagnostics_run.png")
            rgb = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
            colours = {rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}
            if hosts_files:
                self.assertIn(bytes((97, 143, 81)), colours, "no green mark on the screen")
            self.assertIn(bytes((156, 40, 40)), colours, "no red mark on the screen")
            # The window stays open at the name never registered.
            self.assertIsNone(process.poll())
            self.close_window(process, window)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            daemon.stop()

    def assert_done_within_2_s(self, process, end, what):
        """`end(window socket)` asks "--options" to end: it is done within
        2 s, once its window socket is gone (its loop has ended); the
        process's exit after it is slow under the sanitizers on a loaded
        machine and has a bound of its own, and its code is 0."""
        socket_path = os.path.join(self.setup.runtime, "VqLauncherTray.window")
        begin = time.monotonic()
        end(socket_path)
        done = wait_for(lambda: not os.path.exists(socket_path), 2.0, 0.02)
        print("\n--options was done %.2f s after %s" % (time.monotonic() - begin, what))
        self.assertTrue(done, "the Options window still runs 2 s after %s" % what)
        code = process.wait(30)
        self.err.seek(0)
        self.assertEqual(code, 0, self.err.read().decode(errors="replace")[-3000:])
        print("and ended %.2f s after it" % (time.monotonic() - begin))

    def test_6_a_close_record_closes_the_window_and_ends_the_program(self):
        """WM_CLOSE on the tray's window socket (the daemon's, before it
        replaces the program) ends "--options" too, within 2 s: on the
        Diagnostics tab, and while a diagnostics run is under way."""
        for scenario in ("tabMain#1\nNeverRegistered#1\n", "tabMain#1\nbtnRunDiag#0\nNeverRegistered#1\n"):
            with self.subTest(scenario=scenario):
                process = self.start_options(scenario, ZYL_ContinueDiagnosticOnError="1")
                try:
                    self.window_of(process)

                    def close_record(socket_path):
                        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                            s.sendto(struct.pack("<IQq", 16, 0, 0), socket_path)

                    self.assert_done_within_2_s(process, close_record, "WM_CLOSE")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()

    def test_6_sigterm_during_a_save_the_daemon_never_answers_ends_the_program(self):
        """A Save waits for a daemon that took SetPath and never answers (up
        to 10 s): SIGTERM 1 s later still ends "--options" within 2 s."""
        stand_in = PipeStandIn(os.path.join(self.setup.runtime, PIPE), None)
        process = self.start_options("tabMain#0\ntxtCache#%s\nbtnSave#0\nNeverRegistered#1\n" % self.cache)
        try:
            self.assertTrue(wait_for(lambda: stand_in.messages or stand_in.connections, 60), "no SetPath sent")
            time.sleep(1)
            self.assert_done_within_2_s(process, lambda _: process.send_signal(signal.SIGTERM),
                                        "SIGTERM during a Save")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            stand_in.close()

    def test_6_sigterm_closes_the_window_and_ends_the_program(self):
        process = self.start_options("tabMain#0\nNeverRegistered#1\n")
        try:
            self.window_of(process)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(60), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    SHOTS = sys.argv.pop(1)
    unittest.main()
