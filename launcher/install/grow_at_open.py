#!/usr/bin/env python3
"""The owner of a downloaded file grows it the moment another process opens it.

    grow_at_open.py ROOT NAME UID GID BYTES SECONDS

Waits (up to SECONDS) for the download of NAME to begin somewhere under ROOT
(its ".lock" or ".tmp" file appears), watches that folder with inotify, and
at the first IN_OPEN of NAME itself (the download's own opens are of its
temporary file) grows NAME to BYTES with a sparse truncate, as the account
UID:GID: it costs its owner nothing. Prints "grown PATH", or why not, and
exits 0 only when it grew the file.
"""
import ctypes
import os
import select
import struct
import sys
import time

IN_OPEN = 0x20
EVENT = struct.Struct("iIII")


def find_folder(root, name, deadline):
    wanted = {name + ".lock", name + ".tmp"}
    while time.monotonic() < deadline:
        for top, _dirs, files in os.walk(root):
            if wanted.intersection(files):
                return top
        time.sleep(0.005)
    return None


def main():
    root, name = sys.argv[1], sys.argv[2]
    uid, gid, size, seconds = (int(value) for value in sys.argv[3:7])
    deadline = time.monotonic() + seconds
    folder = find_folder(root, name, deadline)
    if folder is None:
        print("no download of " + name + " began")
        return 1
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_OPEN) < 0:
        print("inotify failed: " + os.strerror(ctypes.get_errno()))
        return 1
    # The owner acts: the watch stays.
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)
    target = os.path.join(folder, name)
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data = os.read(fd, 65536)
        offset = 0
        while offset + EVENT.size <= len(data):
            _wd, mask, _cookie, length = EVENT.unpack_from(data, offset)
            event_name = data[offset + EVENT.size:offset + EVENT.size + length].rstrip(b"\0").decode()
            offset += EVENT.size + length
            if mask & IN_OPEN and event_name == name:
                os.truncate(target, size)
                print("grown " + target)
                return 0
    print("nobody opened " + target)
    return 1


if __name__ == "__main__":
    sys.exit(main())
