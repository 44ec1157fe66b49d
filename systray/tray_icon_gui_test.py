#!/usr/bin/python3
"""The tray's icon, menu and balloons on a private session bus and X server.

Run by tools/gui-run.sh. A watcher of our own (this file with --watcher) owns
org.kde.StatusNotifierWatcher and records the items that register;
python3-dbusmock's notification daemon records the Notify calls; the real
daemon Orvalon runs in its console test mode beside the tray, in one runtime
folder; xclip reads the clipboard; xdg-open hands URLs to a recording BROWSER.

Usage: tray_icon_gui_test.py <build folder> [screenshot folder] [unittest args]
"""
import fcntl
import json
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

from gi.repository import Gio, GLib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_ports import free_port  # noqa: E402
from test_waits import wait_for  # noqa: E402

BUILD = None
SHOTS = None
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "toolkit", "close_window.py")
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"
NOTIFICATIONS = "org.freedesktop.Notifications"
MOCK = "org.freedesktop.DBus.Mock"
VERSION = "4.5.6"


# --- The watcher (a process of its own, so that a test can restart it) -------

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


def run_watcher(log_path):
    """Owns the watcher's name and appends "<sender> <argument>" per registration."""
    loop = GLib.MainLoop()
    items = []
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            items.append(parameters.unpack()[0])
            with open(log_path, "a") as log:
                log.write("%s %s\n" % (sender, parameters.unpack()[0]))
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(connection, name):
        connection.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)

    def on_name(connection, name):
        with open(log_path + ".ready", "w"):
            pass

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


# --- Helpers of the tests ---------------------------------------------------------


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, interface, method, args=None, signature=None):
    parameters = GLib.Variant(signature, args) if signature else None
    return bus().call_sync(dest, path, interface, method, parameters, None, Gio.DBusCallFlags.NONE, 20000,
                           None).unpack()


def name_has_owner(name):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", (name,),
                "(s)")[0]


def gdbus_property(dest, path, name):
    """A property of the item as the independent gdbus tool reads it."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method",
                          "org.freedesktop.DBus.Properties.Get", ITEM, name], capture_output=True, text=True)
    return out.stdout.strip()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG"
    return struct.unpack(">II", head[16:24])


def record(message, wparam=0, lparam=0):
    return struct.pack("<IQq", message, wparam, lparam)


# Open file description locks (struct flock: type, whence, start, length, pid).
F_OFD_GETLK = 36
F_OFD_SETLK = 37
FLOCK = "hhqqi"
# Holds an OFD read lock on the file named by its argument, as any account
# that may read it can, until its standard input ends.
HOLD_READ_LOCK = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, %d, struct.pack("%s", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
print("locked", flush=True)
sys.stdin.read()
""" % (F_OFD_SETLK, FLOCK)


class Setup:
    """The daemon's folder tree: bin/ holds Orvalon and Lumivane side by side."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tray-icon-")
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        self.runtime = os.path.join(self.root, "rt")
        self.data = os.path.join(self.root, "data", "Quorvane", "Orvalon")
        os.makedirs(self.bin)
        os.makedirs(self.runtime, mode=0o755)
        # The tray finds its listing library beside it (RUNPATH $ORIGIN).
        # A hard link, not a copy: the sanitizer builds weigh hundreds of
        # megabytes and the disk is shared with parallel tests.
        for program in ("Orvalon", "Lumivane", "libLumivane.so"):
            source, target = os.path.join(BUILD, program), os.path.join(self.bin, program)
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)
        shutil.copytree(os.path.join(BUILD, "icons"), os.path.join(self.bin, "icons"))
        self.write(os.path.join(self.bin, "data.dir"), os.path.join(self.root, "data") + "\n")
        self.write(os.path.join(self.bin, "launcher.conf"), "LOGLEVEL=debug\nTEST_MODE=raw\n")
        self.write(os.path.join(self.bin, "server.ver"), "DEB|%s\n" % VERSION)
        self.port = free_port()
        self.write(os.path.join(self.bin, "server.port.http"), "%d\n" % self.port)
        # The browser is a recording script: xdg-open finds it as the user's
        # handler of http and https (and as $BROWSER).
        self.xdg = os.path.join(self.root, "xdg")
        os.makedirs(os.path.join(self.xdg, "applications"))
        self.opened = os.path.join(self.root, "opened.txt")
        self.browser = os.path.join(self.root, "browser.sh")
        self.write(self.browser, '#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' % self.opened)
        os.chmod(self.browser, 0o755)
        self.write(os.path.join(self.xdg, "applications", "recorder.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n" % self.browser)
        self.write(os.path.join(self.xdg, "mimeapps.list"),
                   "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                   "x-scheme-handler/http=recorder.desktop\n")

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def environment(self):
        env = dict(os.environ, ZYLLD_RUNTIME_DIR=self.runtime, NOTIFY_SOCKET="", ZYLLD_BasePortHttp="",
                   ZYLLD_BasePort="", ZYLLD_DEBUG="", BROWSER=self.browser, XDG_DATA_HOME=self.xdg,
                   XDG_CONFIG_HOME=self.xdg)
        for name in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"):
            env.pop(name, None)
        return env

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Daemon:
    def __init__(self, setup):
        self.setup = setup
        self.process = subprocess.Popen([os.path.join(setup.bin, "Orvalon")], env=setup.environment(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        block = os.path.join(setup.runtime, "VqLauncherSharedMemory")
        assert wait_for(lambda: self.published(block), 60), "the daemon did not publish its status"

    def published(self, block):
        """The block holds a text and its writer holds it live (a killed
        daemon's text stays in the file, not live)."""
        if self.process.poll() is not None:
            raise AssertionError("the daemon ended with %s" % self.process.returncode)
        try:
            with open(block, "rb") as f:
                probe = fcntl.fcntl(f.fileno(), F_OFD_GETLK, struct.pack(FLOCK, fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
                return struct.unpack(FLOCK, probe[:struct.calcsize(FLOCK)])[0] == fcntl.F_WRLCK and \
                    f.read(1) not in (b"", b"\0")
        except FileNotFoundError:
            return False

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(60)


class TrayIconTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup = Setup()
        cls.watcher_log = os.path.join(cls.setup.root, "watcher.log")
        cls.watcher = None
        cls.start_watcher()
        cls.notifications = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: name_has_owner(NOTIFICATIONS)), "no notification daemon"
        cls.tray_err = os.path.join(cls.setup.root, "tray.err")
        with open(cls.tray_err, "w") as err:
            cls.tray = subprocess.Popen([os.path.join(cls.setup.bin, "Lumivane")], env=cls.setup.environment(),
                                        stderr=err)
        cls.item = wait_for(cls.registered_item, 60)
        if not cls.item:
            alive = cls.tray.poll() is None
            cls.tearDownClass()
            raise AssertionError("the tray's item did not register (the tray %s)" %
                                 ("runs" if alive else "ended"))
        cls.sender, cls.path = cls.item

    @classmethod
    def tearDownClass(cls):
        if cls.tray.poll() is None:
            cls.tray.kill()
            cls.tray.wait()
        with open(cls.tray_err) as err:
            sys.stderr.write("--- the tray's errors:\n" + err.read()[-4000:])
        for process in (cls.notifications, cls.watcher):
            process.terminate()
            process.wait()
        shutil.rmtree(cls.setup.root, ignore_errors=True)

    @classmethod
    def start_watcher(cls):
        if os.path.exists(cls.watcher_log + ".ready"):
            os.remove(cls.watcher_log + ".ready")
        cls.watcher = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "--watcher", cls.watcher_log])
        assert wait_for(lambda: os.path.exists(cls.watcher_log + ".ready")), "no watcher"

    @classmethod
    def registrations(cls):
        try:
            with open(cls.watcher_log) as f:
                return [line.split() for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    @classmethod
    def registered_item(cls):
        for sender, argument in cls.registrations():
            # The item names its object path (or its bus name) when it registers.
            path = argument if argument.startswith("/") else "/StatusNotifierItem"
            return sender, path
        return None

    # --- the menu --------------------------------------------------------------

    def menu_path(self):
        out = gdbus_property(self.sender, self.path, "Menu")
        return out[out.index("'/") + 1:out.rindex("'")]

    def menu_layout(self):
        _, layout = call(self.sender, self.menu_path(), DBUSMENU, "GetLayout", (0, -1, []), "(iias)")
        entries = []
        for child in layout[2]:
            item_id, properties, _ = child
            if not properties.get("visible", True):
                continue
            entries.append((item_id, properties.get("type", "standard"), properties.get("label", "")))
        return entries

    def click(self, label, times=1):
        """Sends dbusmenu's "clicked" for the entry, `times` times in one message.

        One EventGroup call puts every click in the tray's queue at once: separate calls would each wait for the
        tray's answer, and on a loaded machine two of them can reach the tray more than a second apart."""
        path = self.menu_path()
        for item_id, _, text in self.menu_layout():
            if text == label:
                events = [(item_id, "clicked", GLib.Variant("s", ""), 0)] * times
                errors = call(self.sender, path, DBUSMENU, "EventGroup", (events,), "(a(isvu))")[0]
                self.assertEqual(list(errors), [])
                return
        self.fail("no menu entry " + label)

    # --- balloons ---------------------------------------------------------------

    def clear_balloons(self):
        call(NOTIFICATIONS, "/org/freedesktop/Notifications", MOCK, "ClearCalls")

    def balloons(self):
        calls = call(NOTIFICATIONS, "/org/freedesktop/Notifications", MOCK, "GetCalls")[0]
        return [args for _, method, args in calls if method == "Notify"]

    def next_balloon_body(self):
        found = wait_for(self.balloons, 20)
        self.assertTrue(found, "no balloon")
        self.assertEqual(len(found), 1)
        args = found[0]
        self.assertEqual(args[3], "Vantorix Launcher")
        self.clear_balloons()
        return args[4]

    def about(self):
        self.clear_balloons()
        self.click("About")
        return self.next_balloon_body()

    def copied_port(self):
        self.click("Copy Port Number")

        def clipboard():
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True)
            return out.stdout if out.returncode == 0 and out.stdout else None

        first = wait_for(clipboard, 10)
        return first

    def post(self, message, wparam=0, lparam=0):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(record(message, wparam, lparam), os.path.join(self.setup.runtime, "VqLauncherTray.window"))

    # --- the tests (unittest runs them in name order) -----------------------------

    def test_1_item_title_status_icon_and_menu(self):
        self.assertEqual(gdbus_property(self.sender, self.path, "Title"), "(<'Vantorix Launcher'>,)")
        self.assertEqual(gdbus_property(self.sender, self.path, "Status"), "(<'Active'>,)")
        theme = gdbus_property(self.sender, self.path, "IconThemePath")
        name = gdbus_property(self.sender, self.path, "IconName")
        folder = theme[theme.index("'") + 1:theme.rindex("'")]
        icon = name[name.index("'") + 1:name.rindex("'")]
        png = os.path.join(folder, icon + ".png")
        self.assertEqual(os.path.realpath(folder), os.path.realpath(os.path.join(self.setup.bin, "icons")))
        self.assertEqual(png_size(png), (256, 256))
        self.assertEqual([(kind, label) for _, kind, label in self.menu_layout()],
                         [("standard", "Open Vantorix"), ("separator", ""), ("standard", "Options"),
                          ("separator", ""), ("standard", "About"), ("standard", "Copy Port Number")])

    def test_2_about_and_port_follow_the_daemon(self):
        self.assertEqual(self.about(), "Service is currently inactive")
        self.assertEqual(self.copied_port(), "NotRunning")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=sig):
                daemon = Daemon(self.setup)
                try:
                    self.assertEqual(self.about(), "Version %s\nRunning on HTTP port %d" % (VERSION, self.setup.port))
                    self.assertEqual(self.copied_port(), str(self.setup.port))
                finally:
                    daemon.stop(sig)
                self.assertEqual(self.about(), "Service is currently inactive")
                self.assertEqual(self.copied_port(), "NotRunning")

    def test_2_b_an_account_holding_the_block_across_a_restart_hides_nothing(self):
        """A second account may read the status block, and so may hold a read
        lock on it from a stop of the daemon across its next start: the trays
        still see the daemon run."""
        if os.geteuid() != 0:
            self.skipTest("needs root to make a second account")
        account = "vqhold%d" % os.getpid()
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", account], check=True)
        block = os.path.join(self.setup.runtime, "VqLauncherSharedMemory")
        holder = None
        try:
            Daemon(self.setup).stop()
            holder = subprocess.Popen(
                ["setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups", "/usr/bin/python3", "-c",
                 HOLD_READ_LOCK, block], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline(), b"locked\n")
            daemon = Daemon(self.setup)
            try:
                self.assertEqual(self.about(), "Version %s\nRunning on HTTP port %d" % (VERSION, self.setup.port))
                self.assertEqual(self.copied_port(), str(self.setup.port))
            finally:
                daemon.stop()
            self.assertEqual(self.about(), "Service is currently inactive")
        finally:
            if holder:
                holder.stdin.close()
                holder.wait(30)
            subprocess.run(["userdel", account], check=False)

    def test_3_balloons_of_the_window_messages(self):
        cases = [
            ((1035, 0, 0), "Launching selected App.\nPlease wait..."),
            ((1036, 0, 0), "Launching installer.\nPlease wait..."),
            ((1041, 0, 0), "Launching custom script.\nPlease wait..."),
            ((1042, 0, 0), "Custom script has finished."),
            ((1037, 0, 0), "Vantorix Launcher successfully updated."),
            ((1037, 1, 0), "Failed to execute Vantorix Launcher update."),
            ((1037, 2, 0), "Vantorix Launcher update requires a system restart."),
            ((1037, 3, 1603), "Vantorix Launcher update failed with return code 1603."),
            ((1034, 0, 0), "Downloading necessary data to start the installation.\nPlease wait..."),
        ]
        self.clear_balloons()
        ids = set()
        for (message, wparam, lparam), body in cases:
            with self.subTest(message=message, wparam=wparam):
                self.post(message, wparam, lparam)
                found = wait_for(self.balloons, 20)
                self.assertEqual(len(found), 1)
                self.assertEqual(found[0][4], body)
                ids.add(found[0][1])
                # The balloon carries the icon as image data, 256 pixels wide
                # (the hint's name follows the server's version).
                hints = found[0][6]
                image = hints.get("image-data", hints.get("image_data", hints.get("icon_data")))
                self.clear_balloons()
                self.assertIsNotNone(image, sorted(hints))
                self.assertEqual(tuple(image[:2]), (256, 256))
        # Each balloon after the first replaces the previous one.
        self.assertEqual(len(ids), 1)
        self.assertNotEqual(ids, {0})
        # 1037 with result 4 shows nothing; a later balloon still comes alone.
        self.post(1037, 4, 0)
        self.post(1042)
        # Records are handled in order: a balloon of 1037 would come first.
        found = wait_for(self.balloons, 20)
        self.assertEqual([args[4] for args in found], ["Custom script has finished."])

    def openers(self):
        """The living openers: the tray's children and the recording browser."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    command = f.read()
            except OSError:
                continue
            if fields[0] == "Z":
                continue
            if int(fields[1]) == self.tray.pid or self.setup.browser.encode() in command:
                found.append(entry)
        return found

    def settled(self):
        """Waits until the tray has handled what came before and its openers ended."""
        self.clear_balloons()
        self.post(1042)
        self.assertTrue(wait_for(self.balloons, 20))
        self.clear_balloons()
        self.assertTrue(wait_for(lambda: not self.openers(), 60), "an opener still runs")

    def open_platform(self, clicks=1):
        """Chooses "Open Vantorix" a second after the last one; the URLs opened after it."""
        time.sleep(1.1)
        before = len(self.setup.opened_urls())
        self.click("Open Vantorix", clicks)
        self.settled()
        return self.setup.opened_urls()[before:]

    def test_4_open_the_users_platform_page(self):
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        shared = os.path.join(self.setup.data, "data.shared")
        os.makedirs(self.setup.data, exist_ok=True)

        def store(members, mode=0o644):
            Setup.write(shared, json.dumps(members) + "\r\n")
            os.chmod(shared, mode)

        store({user: "https://p.example/x"})
        self.assertEqual(self.open_platform(), ["https://p.example/x"])
        # Twice within a second: the second opens nothing.
        self.assertEqual(self.open_platform(clicks=2), ["https://p.example/x"])

        refused = [
            ({user: "file:///etc/passwd"}, 0o644),
            ({user: "-x"}, 0o644),
            ({"somebody-else": "https://p.example/x"}, 0o644),
            ({user: 12}, 0o644),
            ({user: "https://p.example/x"}, 0o666),
        ]
        for members, mode in refused:
            with self.subTest(members=members, mode=oct(mode)):
                store(members, mode)
                self.assertEqual(self.open_platform(), [])
        if os.geteuid() == 0:
            store({user: "https://p.example/x"})
            os.chown(shared, 65534, 65534)
            self.assertEqual(self.open_platform(), [])
            os.remove(shared)
            os.symlink(os.path.join(self.setup.root, "elsewhere"), shared)
            Setup.write(os.path.join(self.setup.root, "elsewhere"), json.dumps({user: "https://p.example/x"}))
            self.assertEqual(self.open_platform(), [])
            os.remove(shared)
        # And the way still works.
        store({user: "https://p.example/y"})
        self.assertEqual(self.open_platform(), ["https://p.example/y"])

    def test_5_a_restarted_watcher_sees_the_item_again(self):
        before = len(self.registrations())
        self.watcher.terminate()
        self.watcher.wait()
        type(self).start_watcher()
        self.assertTrue(wait_for(lambda: len(self.registrations()) > before), "no second registration")
        self.assertEqual(self.registrations()[-1][0], self.sender)

    @staticmethod
    def visible_windows(*criteria):
        out = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(criteria), capture_output=True, text=True)
        return out.stdout.split()

    def windows_of_class(self, window_class):
        return self.visible_windows("--class", window_class)

    def window_picture(self, window):
        return subprocess.run(["import", "-window", window, "rgb:-"], capture_output=True, check=True).stdout

    def test_5_b_options_opens_one_window_and_the_spinner_goes_on(self):
        self.click("Options")
        windows = wait_for(lambda: self.windows_of_class("VqLauncherOptions"), 60)
        self.assertEqual(len(windows), 1)
        # A second "Options" while it is open opens none; the tray still
        # handles its records meanwhile (the balloon of settled()).
        self.click("Options")
        self.settled()
        self.assertEqual(self.windows_of_class("VqLauncherOptions"), windows)
        # The spinner animates beside the open window.
        self.post(1038)
        spinner = wait_for(lambda: self.visible_windows("--name", "^Vantorix Launcher$"), 30)
        self.assertTrue(spinner, "no spinner window")
        first = self.window_picture(spinner[0])
        self.assertTrue(wait_for(lambda: self.window_picture(spinner[0]) != first, 10), "the spinner stands still")
        if SHOTS:
            subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "options_and_spinner.png")], check=True)
        self.post(1040)
        subprocess.run(["/usr/bin/python3", CLOSE_WINDOW, windows[0]], check=True)
        self.assertTrue(wait_for(lambda: not self.windows_of_class("VqLauncherOptions"), 30))
        # Closed, it opens again.
        self.click("Options")
        windows = wait_for(lambda: self.windows_of_class("VqLauncherOptions"), 60)
        self.assertEqual(len(windows), 1)
        subprocess.run(["/usr/bin/python3", CLOSE_WINDOW, windows[0]], check=True)
        self.assertTrue(wait_for(lambda: not self.windows_of_class("VqLauncherOptions"), 30))

    def test_5_c_a_close_record_with_options_open_ends_the_tray_and_a_new_one_starts(self):
        """The daemon posts WM_CLOSE before it replaces the program, then starts
        a new tray. With the Options window open (its loop turns inside the
        tray's) the record closes the window and ends the tray, and the new
        tray takes the instance and shows its icon."""
        self.click("Options")
        self.assertTrue(wait_for(lambda: self.windows_of_class("VqLauncherOptions"), 60), "no Options window")
        before = len(self.registrations())
        socket_path = os.path.join(self.setup.runtime, "VqLauncherTray.window")
        begin = time.monotonic()
        # Posted by the test's account: root in CI, as the daemon is.
        self.post(16)
        # The tray is done when its window socket is gone: its loop has ended
        # and it is leaving, its Options window closed. What follows is the
        # process's exit, which the sanitizers' checks make slow on a loaded
        # machine; it is waited for with a bound of its own.
        done = wait_for(lambda: not os.path.exists(socket_path), 2.0, 0.02)
        print("\nthe tray was done %.2f s after WM_CLOSE" % (time.monotonic() - begin))
        self.assertTrue(done, "the tray still runs 2 s after WM_CLOSE with its Options window open")
        self.assertEqual(self.tray.wait(30), 0)
        print("and ended %.2f s after it" % (time.monotonic() - begin))
        self.assertFalse(self.windows_of_class("VqLauncherOptions"))
        with open(self.tray_err, "a") as err:
            type(self).tray = subprocess.Popen([os.path.join(self.setup.bin, "Lumivane")],
                                               env=self.setup.environment(), stderr=err)
        self.assertTrue(wait_for(lambda: len(self.registrations()) > before or self.tray.poll() is not None, 60))
        self.assertIsNone(self.tray.poll(), "the new tray ended at its start")
        sender, argument = self.registrations()[-1]
        type(self).sender = sender
        type(self).path = argument if argument.startswith("/") else "/StatusNotifierItem"
        self.assertEqual(gdbus_property(self.sender, self.path, "Status"), "(<'Active'>,)")

    def test_6_sigterm_ends_the_tray(self):
        self.assertTrue(name_has_owner(self.sender))
        self.tray.send_signal(signal.SIGTERM)
        self.assertEqual(self.tray.wait(30), 0)
        self.assertTrue(wait_for(lambda: not name_has_owner(self.sender)))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--watcher":
        run_watcher(sys.argv[2])
        sys.exit(0)
    BUILD = sys.argv.pop(1)
    if len(sys.argv) >= 2 and os.path.isdir(sys.argv[1]):
        SHOTS = sys.argv.pop(1)
    unittest.main()
