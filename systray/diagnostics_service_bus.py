#!/usr/bin/python3
"""A private system bus with python3-dbusmock's stand-in of the service
manager, for the diagnostics' service check.

Usage: diagnostics_service_bus.py <folder> <state>
  state: running (active/running), inactive (loaded, inactive/dead),
         notfound (LoadState "not-found"), nosuchunit (the NoSuchUnit error)

Writes the bus address to <folder>/address once the stand-in answers, then
stays until <folder>/stop exists or its parent ends; it ends the bus and the
stand-in on its way out.
"""
import os
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_waits import wait_for  # noqa: E402

MANAGER = "org.freedesktop.systemd1"
MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER_IFACE = "org.freedesktop.systemd1.Manager"
UNIT_IFACE = "org.freedesktop.systemd1.Unit"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
UNIT = "orvalon.service"

# LoadUnit as systemd answers it: the unit's object; a unit it does not know
# is either an error or an object whose LoadState is "not-found".
LOAD_UNIT = """
if args[0] not in self.units:
    raise dbus.exceptions.DBusException('Unit %s not found.' % args[0],
                                        name='org.freedesktop.systemd1.NoSuchUnit')
ret = self.units[args[0]]
"""


def main():
    folder, state = sys.argv[1], sys.argv[2]
    parent = os.getppid()
    bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
    address = bus_daemon.stdout.readline().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "systemd"], env=env,
                            stdout=subprocess.DEVNULL)
    try:
        bus = dbus.bus.BusConnection(address)
        assert wait_for(lambda: bus.name_has_owner(MANAGER), 30), "no stand-in on the bus"
        manager = bus.get_object(MANAGER, MANAGER_PATH)
        manager.AddMethod(MANAGER_IFACE, "LoadUnit", "s", "o", LOAD_UNIT, dbus_interface=MOCK_IFACE)
        if state != "nosuchunit":
            manager.AddMockUnit(UNIT, dbus_interface=MOCK_IFACE)
            path = manager.GetUnit(UNIT, dbus_interface=MANAGER_IFACE)
            load, active, sub = {
                "running": ("loaded", "active", "running"),
                "inactive": ("loaded", "inactive", "dead"),
                "notfound": ("not-found", "inactive", "dead"),
            }[state]
            unit = bus.get_object(MANAGER, path)
            # The template's units have no SubState.
            unit.AddProperty(UNIT_IFACE, "SubState", sub, dbus_interface=MOCK_IFACE)
            unit.UpdateProperties(UNIT_IFACE, {"LoadState": load, "ActiveState": active}, dbus_interface=MOCK_IFACE)
        with open(os.path.join(folder, "address.new"), "w") as f:
            f.write(address)
        os.rename(os.path.join(folder, "address.new"), os.path.join(folder, "address"))
        while not os.path.exists(os.path.join(folder, "stop")) and os.getppid() == parent:
            time.sleep(0.05)
    finally:
        mock.terminate()
        bus_daemon.terminate()
        mock.wait()
        bus_daemon.wait()


if __name__ == "__main__":
    main()
