"""Ports for the tests' servers, by the rule of the C++ tests'
FreeLoopbackPort (platform/free_port_test_support.h): not of the kernel's
range for outgoing connections, since any test running beside this one may
take such a port as a client's source port before the server binds it, and
reserved by a file for a few minutes, so tests running at once never get the
same one."""

import os
import random
import socket
import time

PORTS = "/tmp/orvalon-test-ports"


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return s.getsockname()[1]
        except OSError:
            return None


def free_port():
    """A port of 127.0.0.1 no other test uses or is given for a while."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    if low - 1024 >= 2000:
        os.makedirs(PORTS, mode=0o1777, exist_ok=True)
        for _ in range(10000):
            port = random.randrange(max(1024, low - 10000), low)
            mark = os.path.join(PORTS, str(port))
            try:
                os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW, 0o666))
            except FileExistsError:
                try:
                    if time.time() - os.lstat(mark).st_mtime < 300:
                        continue
                    os.utime(mark, follow_symlinks=False)
                except OSError:
                    continue
            except OSError:
                continue
            if _bindable(port) == port:
                return port
    return _bindable(0)
