#!/usr/bin/env python3
"""A client of the helper's pipe with its own framing (a 4-byte little-endian
length, then the bytes), for the tests that drive the helper's test server.

    backbone_client.py SOCKET table         the request/reply table
    backbone_client.py SOCKET flood N M     N clients x M requests at once
    backbone_client.py SOCKET huge          a length header of 2 GiB
    backbone_client.py SOCKET silent S      a client that never writes, while
                                            others are served; S: the deadline
    backbone_client.py SOCKET gone N        N requests whose client leaves at once
    backbone_client.py SOCKET refused       a client the server must refuse
    backbone_client.py SOCKET stop          "STOP"

Each prints what it saw and exits 0 when everything was as expected.
"""
import json
import socket
import struct
import sys
import threading
import time

TIMEOUT = 60.0


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect(path)
    return s


def send_message(s, data):
    s.sendall(struct.pack("<I", len(data)) + data)


def receive_exactly(s, count):
    data = b""
    while len(data) < count:
        try:
            chunk = s.recv(count - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def receive_message(s):
    """The next whole message, or None when the server closed first."""
    header = receive_exactly(s, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    return receive_exactly(s, length)


def ask(path, data):
    with connect(path) as s:
        send_message(s, data)
        return receive_message(s)


def stand_in_reply(reply):
    """The reply parsed, with "rc" checked to be a JSON Number."""
    if reply is None:
        return None
    parsed = json.loads(reply.decode("utf-8"))
    if not isinstance(parsed, dict) or list(parsed.keys()) != ["rc", "content"]:
        raise ValueError("not {rc, content}: %r" % reply)
    if not isinstance(parsed["rc"], int) or isinstance(parsed["rc"], bool):
        raise ValueError("rc is no Number: %r" % reply)
    return parsed


TABLE = [
    (b"", {"rc": 18, "content": "NO_DATA_READ"}),
    (b"{}", {"rc": 16, "content": None}),
    (b'{"op":"nothing","args":[]}', {"rc": 17, "content": None}),
    (b'{"op":5,"args":[]}', {"rc": 17, "content": None}),
    (b'{"op":"run"}', {"rc": 16, "content": None}),
    (b"[1]", {"rc": 16, "content": None}),
    (b'{"op":"throw","args":[]}', {"rc": 21, "content": None}),
    (b"stop", {"rc": 18, "content": None}),
    (b"STOP ", {"rc": 18, "content": None}),
    (b"STOP\n", {"rc": 18, "content": None}),
    (b'"x"', {"rc": 18, "content": None}),
    (b"5", {"rc": 18, "content": None}),
    (b'{"op":"rec","args":[1,"two",null,{"k":[true]}]}', {"rc": 0, "content": [1, "two", None, {"k": [True]}]}),
    (b'{"op":"rec","cinfo":{"cId":"r1","pVersion":"3.1"},"args":"\\u00e9\xc3\xa9"}', {"rc": 0, "content": "\u00e9\u00e9"}),
]


def table(path):
    failed = 0
    for request, expected in TABLE:
        try:
            got = stand_in_reply(ask(path, request))
        except Exception as error:  # noqa: BLE001 - reported as a failure
            got = "error: %s" % error
        if got == expected:
            print("ok %r" % request)
        else:
            failed += 1
            print("FAIL %r: got %r, expected %r" % (request, got, expected))
    return failed == 0


def flood(path, clients, requests):
    sent = [0]
    answered = [0]
    matched = [0]
    lock = threading.Lock()

    def client(number):
        for i in range(requests):
            payload = [number, i, "n%d-%d" % (number, i)]
            data = json.dumps({"op": "rec", "args": payload}).encode()
            with lock:
                sent[0] += 1
            try:
                reply = stand_in_reply(ask(path, data))
            except Exception:  # noqa: BLE001 - counted as unanswered
                reply = None
            with lock:
                if reply is not None:
                    answered[0] += 1
                    if reply == {"rc": 0, "content": payload}:
                        matched[0] += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("sent %d answered %d matched %d" % (sent[0], answered[0], matched[0]))
    total = clients * requests
    return sent[0] == total and answered[0] == total and matched[0] == total


def huge(path):
    with connect(path) as s:
        s.sendall(struct.pack("<I", 0x80000000) + b"{" * 4096)
        reply = receive_message(s)
    print("reply %r" % (reply,))
    # Refused before anything is read: no reply, the connection ended.
    return reply is None


def silent(path, deadline):
    quiet = connect(path)
    started = time.monotonic()
    served = 0
    # Others are served while the silent client holds its connection.
    for i in range(5):
        if stand_in_reply(ask(path, b'{"op":"rec","args":[%d]}' % i)) == {"rc": 0, "content": [i]}:
            served += 1
    served_after = time.monotonic() - started
    reply = receive_message(quiet)
    dropped_after = time.monotonic() - started
    quiet.close()
    print("served %d in %.2f s; silent client dropped after %.2f s with reply %r"
          % (served, served_after, dropped_after, reply))
    return served == 5 and served_after < deadline and reply is None and dropped_after >= deadline * 0.9


def gone(path, count):
    for i in range(count):
        s = connect(path)
        send_message(s, b'{"op":"rec","args":["gone"]}')
        s.close()
    reply = stand_in_reply(ask(path, b'{"op":"rec","args":["still here"]}'))
    print("after %d clients that left: %r" % (count, reply))
    return reply == {"rc": 0, "content": ["still here"]}


def refused(path):
    try:
        s = connect(path)
    except PermissionError:
        print("refused at connect")
        return True
    with s:
        try:
            send_message(s, b'{"op":"rec","args":["intruder"]}')
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = receive_message(s)
    print("reply %r" % (reply,))
    return reply is None


def stop(path):
    reply = ask(path, b"STOP")
    print("reply %r" % (reply,))
    return reply is None


def main():
    path, command = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    if command == "table":
        ok = table(path)
    elif command == "flood":
        ok = flood(path, int(rest[0]), int(rest[1]))
    elif command == "huge":
        ok = huge(path)
    elif command == "silent":
        ok = silent(path, float(rest[0]))
    elif command == "gone":
        ok = gone(path, int(rest[0]))
    elif command == "refused":
        ok = refused(path)
    elif command == "stop":
        ok = stop(path)
    else:
        print("unknown command %s" % command)
        ok = False
    print("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
