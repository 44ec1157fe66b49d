#!/usr/bin/env python3
"""Peers of the helper's daemon-facing operations, with their own framing
code (a 4-byte little-endian length, then the bytes; window messages as one
20-byte little-endian record: message u32, wParam u64, lParam i64).

    daemon_operations_peers.py request SOCKET JSON
        sends one request on the helper's pipe and prints the reply
    daemon_operations_peers.py requests SOCKET JSON N
        sends N copies of the request at once; prints each reply on its line
    daemon_operations_peers.py window SOCKET FILE
        receives window messages on SOCKET (a window class's socket) and
        appends "message wParam lParam" per record to FILE; a record whose
        sender (SCM_CREDENTIALS) is neither root nor this account is
        written as "refused UID"; runs until killed
"""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessmire_standins import receive_exactly  # noqa: E402

TIMEOUT = 300.0


def request(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect(path)
    data = text.encode()
    s.sendall(struct.pack("<I", len(data)) + data)
    header = receive_exactly(s, 4)
    if header is None:
        return "NO-REPLY"
    (length,) = struct.unpack("<I", header)
    body = receive_exactly(s, length)
    s.close()
    return body.decode() if body is not None else "NO-REPLY"


def requests(path, text, count):
    replies = [None] * count
    def one(i):
        replies[i] = request(path, text)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for reply in replies:
        print(reply)


def window(path, out):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # Credentials on before the socket has a name: a record that arrives
    # between bind and this option would carry none (read as uid 65534).
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    s.bind(path)
    own = os.getuid()
    creds_size = struct.calcsize("3i")
    while True:
        data, ancillary, _, _ = s.recvmsg(64, socket.CMSG_SPACE(creds_size))
        uid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                _, uid, _ = struct.unpack("3i", value[:creds_size])
        with open(out, "a") as f:
            if uid is None or uid not in (0, own):
                f.write("refused %s\n" % uid)
            elif len(data) != 20:
                f.write("malformed %d\n" % len(data))
            else:
                message, wparam, lparam = struct.unpack("<IQq", data)
                f.write("%d %d %d\n" % (message, wparam, lparam))


def main():
    command = sys.argv[1]
    if command == "request":
        print(request(sys.argv[2], sys.argv[3]))
    elif command == "requests":
        requests(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "window":
        window(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
