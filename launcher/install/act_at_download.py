#!/usr/bin/env python3
"""The owner of a download folder acts on its files while the daemon works.

    act_at_download.py ROOT TRIGGER UID GID MODE TARGET BYTES SECONDS

Waits (up to SECONDS) for the download of TRIGGER to begin somewhere under
ROOT (its ".lock" or ".tmp" file appears), then, as the account UID:GID:

  grow    grows TARGET (in the same folder) to BYTES at once with a sparse
          truncate: it costs its owner nothing.
  folder  watches the folder and, at the first open of TARGET (after
          TRIGGER's download began: the daemon's copy of TARGET), puts in
          TRIGGER's place a folder of four sparse files of BYTES each before
          that open goes on.

Prints "done PATH", or why not, and exits 0 only when it acted.
"""
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grow_at_open  # noqa: E402


def folder_of_sparse_files(path, size):
    def action():
        os.unlink(path)
        os.mkdir(path, 0o755)
        for n in range(4):
            with open(os.path.join(path, "part%d" % n), "wb") as part:
                part.truncate(size)
    return action


def main():
    root, trigger = sys.argv[1], sys.argv[2]
    uid, gid = int(sys.argv[3]), int(sys.argv[4])
    mode, target_name = sys.argv[5], sys.argv[6]
    size, seconds = int(sys.argv[7]), int(sys.argv[8])
    deadline = time.monotonic() + seconds
    folder = grow_at_open.find_folder(root, trigger, deadline)
    if folder is None:
        print("no download of " + trigger + " began")
        return 1
    target = os.path.join(folder, target_name)
    if mode == "grow":
        if not grow_at_open.grow_as_owner(target, uid, gid, size):
            print("could not grow " + target)
            return 1
        print("done " + target)
        return 0
    fan = grow_at_open.fanotify_watch(ctypes.CDLL(None, use_errno=True), folder)
    if fan is None:
        print("no fanotify permission events")
        return 2
    replace = folder_of_sparse_files(os.path.join(folder, trigger), size)
    return grow_at_open.act_at_permission_event(
        fan, target, lambda: grow_at_open.as_owner(uid, gid, replace), "done", deadline)


if __name__ == "__main__":
    sys.exit(main())
