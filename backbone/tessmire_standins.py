#!/usr/bin/env python3
"""Stand-ins of the helper's peers, with their own framing code (a 4-byte
little-endian length, then the bytes; window messages as one 20-byte record),
for the tests that run the helper program.

    tessmire_standins.py daemon SOCKET FILE   serves SOCKET as the daemon's
                                              global pipe: each message is
                                              appended to FILE as one line;
                                              runs until killed
    tessmire_standins.py send SOCKET TEXT     writes TEXT as one message
    tessmire_standins.py post SOCKET MESSAGE [WPARAM [LPARAM]]
                                              posts one window message
    tessmire_standins.py check FILE LINE UUID PID
                                              checks line LINE (from 0) of
                                              FILE: a BindSession with, when
                                              UUID is not "-", that uuid, the
                                              pid PID and a "userExt_" pipe;
                                              prints the pipe name
"""
import json
import os
import socket
import struct
import sys


def receive_exactly(s, count):
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def daemon(path, out):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    while True:
        connection, _ = server.accept()
        with connection:
            connection.settimeout(10.0)
            try:
                header = receive_exactly(connection, 4)
                if header is None:
                    continue
                (length,) = struct.unpack("<I", header)
                if length > 65536:
                    continue
                data = receive_exactly(connection, length)
            except OSError:
                continue
            if data is None:
                continue
            with open(out, "ab") as f:
                f.write(data.replace(b"\n", b" ") + b"\n")


def send(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10.0)
    s.connect(path)
    data = text.encode()
    s.sendall(struct.pack("<I", len(data)) + data)
    s.close()


def post(path, message, wparam, lparam):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(struct.pack("<IQq", message, wparam, lparam), path)
    s.close()


def check(path, index, uuid, pid):
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    message = json.loads(lines[index], object_pairs_hook=lambda pairs: pairs)
    keys = [k for k, _ in message]
    assert keys == ["msgType", "payload"], keys
    assert dict(message)["msgType"] == 1 and type(dict(message)["msgType"]) is int, message
    payload = dict(message)["payload"]
    names = [k for k, _ in payload]
    session = dict(dict(payload)["session"])
    assert set(session) == {"user_name", "session_id"}, session
    if uuid == "-":
        assert names == ["session"], names
        print("session-only")
        return
    assert names == ["session", "uuid", "pid", "pipename"], names
    values = dict(payload)
    assert values["uuid"] == uuid, values
    assert values["pid"] == pid, values
    assert values["pipename"].startswith("userExt_"), values
    print(values["pipename"])


def main():
    command = sys.argv[1]
    if command == "daemon":
        daemon(sys.argv[2], sys.argv[3])
    elif command == "send":
        send(sys.argv[2], sys.argv[3])
    elif command == "post":
        wparam = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        lparam = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        post(sys.argv[2], int(sys.argv[3]), wparam, lparam)
    elif command == "check":
        check(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
