#!/usr/bin/env python3
"""The owner of a downloaded file grows it the moment another process opens it.

    grow_at_open.py ROOT NAME UID GID BYTES SECONDS

Waits (up to SECONDS) for the download of NAME to begin somewhere under ROOT
(its ".lock" or ".tmp" file appears), watches that folder, and at the first
open of NAME itself (the download's own opens are of its temporary file)
grows NAME to BYTES with a sparse truncate, as the account UID:GID: it costs
its owner nothing. Prints "grown PATH", or why not, and exits 0 only when it
grew the file.

The watch is a fanotify permission mark: the opener's open() waits until the
file has grown, so the growth always comes before the opener's first read
however busy the machine is. Where fanotify's permission events are not
available, an inotify watch grows the file just after the open instead,
which a fast copy of a small file can outrun.
"""
import ctypes
import os
import select
import struct
import sys
import time

IN_OPEN = 0x20
EVENT = struct.Struct("iIII")


FAN_CLOEXEC = 0x01
FAN_CLASS_CONTENT = 0x04
FAN_MARK_ADD = 0x01
FAN_OPEN_PERM = 0x00010000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x01
AT_FDCWD = -100
FAN_EVENT = struct.Struct("IBBHQii")
FAN_RESPONSE = struct.Struct("iI")


def fanotify_watch(libc, folder):
    """A fanotify descriptor that holds every open in `folder` until answered,
    or None where the kernel offers no permission events."""
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    fd = libc.fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, os.O_RDONLY | os.O_LARGEFILE)
    if fd < 0:
        return None
    if libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.encode()) < 0:
        os.close(fd)
        return None
    return fd


def become(uid, gid):
    """This process runs as the account UID:GID from here on."""
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)


def reads(fd, deadline):
    """What the watch descriptor `fd` gives, one read at a time, until the deadline."""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return
        yield os.read(fd, 65536)


def as_owner(uid, gid, action):
    """Runs `action` in a child process that runs as the account UID:GID;
    whether it ran without an OSError."""
    pid = os.fork()
    if pid == 0:
        try:
            become(uid, gid)
            action()
            os._exit(0)
        except OSError:
            os._exit(1)
    _pid, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def grow_as_owner(target, uid, gid, size):
    """Grows `target` in a child process that runs as its owner; whether it did."""
    return as_owner(uid, gid, lambda: os.truncate(target, size))


def act_at_permission_event(fd, target, act, done_word, deadline):
    """Answers every open in the watched folder; the first one of `target`
    only once `act` (a function that tells whether it could act) has run.
    Prints `done_word` and the target when it did."""
    wanted = os.path.realpath(target)
    try:
        for data in reads(fd, deadline):
            offset = 0
            done = False
            while offset + FAN_EVENT.size <= len(data):
                length, _vers, _reserved, _meta, mask, event_fd, _pid = FAN_EVENT.unpack_from(data, offset)
                offset += max(length, FAN_EVENT.size)
                if event_fd < 0:
                    continue
                try:
                    opened = os.readlink("/proc/self/fd/%d" % event_fd)
                    if mask & FAN_OPEN_PERM and opened == wanted and not done:
                        if not act():
                            print("could not act on " + target)
                            return 1
                        done = True
                finally:
                    os.write(fd, FAN_RESPONSE.pack(event_fd, FAN_ALLOW))
                    os.close(event_fd)
            if done:
                print(done_word + " " + target)
                return 0
    finally:
        # Closing the group lets any open it still holds go on.
        os.close(fd)
    print("nobody opened " + target)
    return 1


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
    target = os.path.join(folder, name)
    fan = fanotify_watch(libc, folder)
    if fan is not None:
        return act_at_permission_event(fan, target, lambda: grow_as_owner(target, uid, gid, size), "grown", deadline)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_OPEN) < 0:
        print("inotify failed: " + os.strerror(ctypes.get_errno()))
        return 1
    # The owner acts: the watch stays.
    become(uid, gid)
    for data in reads(fd, deadline):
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
