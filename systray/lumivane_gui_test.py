#!/usr/bin/env python3
"""The real tray program on a private X server (run by tools/gui-run.sh).

Posts the 20-byte window-message records as the daemon's side does, finds the
window with xdotool and xwininfo, and reads its pixels from screenshots taken
with ImageMagick's import. Usage: lumivane_gui_test.py <Lumivane> [unittest args]
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_waits import wait_for  # noqa: E402

LUMIVANE = None
SHOTS = os.environ.get("GUI_SCREENSHOTS") or tempfile.mkdtemp(prefix="lumivane-shots-")
SCREEN_WIDTH = 1280
FILL = (0x36, 0x8E, 0xC4)
WHITE = (0xFF, 0xFF, 0xFF)


def record(message, wparam=0, lparam=0):
    return struct.pack("<IQq", message, wparam, lparam)


class Tray:
    """One run of the program in its own runtime folder."""

    def __init__(self, runtime, *args, env=None):
        environment = dict(os.environ, ZYLLD_RUNTIME_DIR=runtime)
        environment.update(env or {})
        self.runtime = runtime
        self.process = subprocess.Popen([LUMIVANE, *args], env=environment, stderr=subprocess.PIPE)

    def socket_path(self, window_class="VqLauncherTray"):
        return os.path.join(self.runtime, window_class + ".window")

    def post(self, message, wparam=0, lparam=0, window_class="VqLauncherTray"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(record(message, wparam, lparam), self.socket_path(window_class))

    def window(self, visible=True):
        """The id of the program's window ("Vantorix Launcher"), or None."""
        command = ["xdotool", "search", "--all"] + (["--onlyvisible"] if visible else []) + [
            "--pid", str(self.process.pid), "--name", "^Vantorix Launcher$"]
        out = subprocess.run(command, capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()


def geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Map State"):
            if line.startswith(key + ":"):
                values[key] = line.split(":", 1)[1].strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]), values["Map State"])


class Screenshot:
    def __init__(self, name):
        self.path = os.path.join(SHOTS, name + ".png")
        subprocess.run(["import", "-window", "root", self.path], check=True)
        self.rgb = subprocess.run(["convert", self.path, "-depth", "8", "rgb:-"], check=True,
                                  capture_output=True).stdout

    def pixel(self, x, y):
        i = (y * SCREEN_WIDTH + x) * 3
        return tuple(self.rgb[i:i + 3])

    def region(self, x, y, width, height):
        return b"".join(self.rgb[((y + row) * SCREEN_WIDTH + x) * 3:((y + row) * SCREEN_WIDTH + x + width) * 3]
                        for row in range(height))


def near(pixel, colour, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


class LumivaneTest(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="lumivane-rt-")
        self.trays = []

    def tearDown(self):
        for tray in self.trays:
            tray.end()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def start(self, *args, env=None, window_class="VqLauncherTray"):
        tray = Tray(self.runtime, *args, env=env)
        self.trays.append(tray)
        self.assertTrue(wait_for(lambda: os.path.exists(tray.socket_path(window_class)) or tray.process.poll() is not None))
        self.assertIsNone(tray.process.poll(), "the tray ended at its start")
        return tray

    def bar_row(self, name, fill_width):
        """Checks row 288 of the progress view: fill_width pixels of fill, then white."""
        window = wait_for(lambda: self.trays[0].window())
        self.assertIsNotNone(window)
        self.assertEqual(geometry(window), (521, 350, 238, 323, "IsViewable"))

        def drawn():
            shot = Screenshot(name)
            row = [shot.pixel(521 + x, 350 + 288) for x in range(40, 198)]
            good = all(near(p, FILL) for p in row[:fill_width]) and all(near(p, WHITE) for p in row[fill_width:])
            return (shot, row) if good else None
        found = wait_for(drawn, timeout=10, step=0.1)
        if not found:
            shot = Screenshot(name)
            self.fail("row 288 of the progress view: %s" % [shot.pixel(521 + x, 638) for x in range(36, 202, 8)])

    def test_progress_view_shows_the_bar_and_hides_above_one_hundred(self):
        tray = self.start()
        # The icon's and the menu's messages from outside change nothing.
        tray.post(1025, 0, 517)
        tray.post(273, 1003, 0)
        tray.post(1034, 0, 50)
        self.bar_row("progress-50", 79)
        tray.post(1034, 0, 100)
        self.bar_row("progress-100", 158)
        self.assertIsNone(tray.process.poll())
        window = tray.window()
        tray.post(1034, 0, 101)
        self.assertTrue(wait_for(lambda: geometry(window)[4] == "IsUnMapped"))

    def test_records_of_another_account_change_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to post as another account")
        tray = self.start()
        path = tray.socket_path()

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)
        sender = subprocess.run(["/usr/bin/python3", "-c",
                                 "import socket,struct,sys\n"
                                 "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
                                 "try:\n s.sendto(struct.pack('<IQq',1038,0,0),sys.argv[1])\n"
                                 "except OSError as e:\n print(e.errno)\n",
                                 path], preexec_fn=as_nobody, capture_output=True, text=True)
        self.assertEqual(sender.returncode, 0, sender.stderr)
        time.sleep(0.5)
        self.assertIsNone(tray.window())
        self.assertIsNone(tray.process.poll())

    def test_animation_moves_and_stops(self):
        tray = self.start()
        tray.post(1038)
        window = wait_for(lambda: tray.window())
        self.assertIsNotNone(window)
        self.assertTrue(wait_for(lambda: geometry(window)[2:4] == (240, 325)), geometry(window))
        x, y, width, height, _ = geometry(window)
        first = Screenshot("animation-1").region(x, y, width, height)
        # The next frame comes after the animation's timer; a loaded machine may
        # delay it well past one period, so wait for it instead of sampling once.
        moved = wait_for(lambda: Screenshot("animation-2").region(x, y, width, height) != first, step=0.1)
        self.assertTrue(moved, "the animation drew no new frame")
        tray.post(1040)
        self.assertTrue(wait_for(lambda: geometry(window)[4] == "IsUnMapped"))

    def test_cpu_of_five_seconds_of_animation(self):
        tray = self.start()
        tray.post(1038)
        self.assertIsNotNone(wait_for(lambda: tray.window()))

        def cpu_ticks():
            with open("/proc/%d/stat" % tray.process.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        before, start = cpu_ticks(), time.monotonic()
        time.sleep(5)
        used = (cpu_ticks() - before) / os.sysconf("SC_CLK_TCK")
        elapsed = time.monotonic() - start
        print("\nLumivane CPU over %.1f s of animation: %.2f s (%.1f %%)" % (elapsed, used, 100 * used / elapsed))
        tray.post(1040)

    def test_second_start_ends_with_one_unless_asked_to_continue(self):
        self.start()
        begin = time.monotonic()
        second = subprocess.run([LUMIVANE], env=dict(os.environ, ZYLLD_RUNTIME_DIR=self.runtime),
                                capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        # Within a second on a quiet machine; the bound leaves room for a loaded
        # one (a sanitized start there took 16 s), far below a wait for anything.
        took = time.monotonic() - begin
        print("\nsecond start ended in %.2f s" % took)
        self.assertLess(took, 25.0)
        further = Tray(self.runtime, env={"ZYL_ContinueDiagnosticOnError": "1"})
        self.trays.append(further)
        time.sleep(1.5)
        self.assertIsNone(further.process.poll(), "a further instance keeps running")
        # The posts still reach the first instance only.
        self.trays[0].post(1038)
        self.assertIsNotNone(wait_for(lambda: self.trays[0].window()))
        self.assertIsNone(further.window())

    def test_spinner_runs_beside_the_tray_and_animates_at_once(self):
        self.start()
        spinner = self.start("--spinner", window_class="VqLauncherSpinner")
        window = wait_for(lambda: spinner.window())
        self.assertIsNotNone(window)
        self.assertTrue(wait_for(lambda: geometry(window)[2:4] == (240, 325)))
        self.assertIsNone(self.trays[0].window())

    def test_close_record_and_sigterm_end_with_zero(self):
        tray = self.start()
        tray.post(16)
        self.assertEqual(tray.process.wait(20), 0)
        tray = self.start()
        tray.process.send_signal(signal.SIGTERM)
        self.assertEqual(tray.process.wait(20), 0)

    def test_without_a_display_it_ends_with_one_at_once(self):
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        environment["ZYLLD_RUNTIME_DIR"] = self.runtime
        begin = time.monotonic()
        result = subprocess.run([LUMIVANE], env=environment, capture_output=True, timeout=60)
        took = time.monotonic() - begin
        print("\nwithout a display it ended in %.2f s" % took)
        self.assertEqual(result.returncode, 1)
        # It does not wait for anything; the bound leaves room for a loaded
        # machine (a sanitized start there took 11 s).
        self.assertLess(took, 25.0)


if __name__ == "__main__":
    LUMIVANE = sys.argv.pop(1)
    print("screenshots in", SHOTS)
    unittest.main(verbosity=2)
