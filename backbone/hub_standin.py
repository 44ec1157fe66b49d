#!/usr/bin/python3
"""A stand-in of the communication hub as a watched child, for the tests of
the helper's parent side.

It listens on 127.0.0.1:<--pport> with the framing of the watched-process
protocol (a 4-byte little-endian length L, then the id and the text length n
with its NUL as 4-byte little-endian integers and the n text bytes; L = n + 8),
answers every request with id 0 and "{}", and ends after answering the exit
request (id 0, "{}"). It ends too once the process <--ppid> is gone.

Each start appends one JSON line to the file named by HUB_STANDIN_RECORD:
{"start": pid, "argv": [...], "env": {...}}, written once it listens; each
request appends {"pid": pid, "received": "<hex of the whole frame>"}.
HUB_STANDIN_MODE=exit makes it end right after its start line.
"""
import json
import os
import select
import socket
import struct
import sys

from tessmire_standins import receive_exactly

WATCHED_ENV = ("QALHTTP_TYPE_PROXY", "QALHttpProxy", "QALHttpProxyPort", "http_proxy",
               "DisableQalHttpClientFirstRequest", "ZYLCommunicationHub")


def record(entry):
    path = os.environ.get("HUB_STANDIN_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def option(name):
    args = sys.argv[1:]
    for i, arg in enumerate(args[:-1]):
        if arg.lower() == name:
            return int(args[i + 1])
    return 0


def frame(message_id, text):
    body = struct.pack("<iI", message_id, len(text) + 1) + text + b"\0"
    return struct.pack("<I", len(body)) + body


def serve(listener):
    """Answers one connection; True when it asked the stand-in to end."""
    connection, _ = listener.accept()
    with connection:
        connection.settimeout(2)
        try:
            head = receive_exactly(connection, 4)
            if head is None:
                return False
            (size,) = struct.unpack("<I", head)
            if size < 8 or size > 65536:
                return False
            body = receive_exactly(connection, size)
        except OSError:
            return False
        if body is None:
            return False
        record({"pid": os.getpid(), "received": (head + body).hex()})
        message_id, length = struct.unpack("<iI", body[:8])
        text = body[8:8 + length].rstrip(b"\0")
        connection.sendall(frame(0, b"{}"))
        return message_id == 0 and text == b"{}"


def main():
    port = option("--pport")
    parent = option("--ppid")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    env = {name: os.environ[name] for name in WATCHED_ENV if name in os.environ}
    record({"start": os.getpid(), "argv": sys.argv[1:], "env": env})
    if os.environ.get("HUB_STANDIN_MODE") == "exit":
        return 3
    watched = [listener]
    if parent > 0:
        try:
            watched.append(os.pidfd_open(parent))
        except OSError:
            return 0  # the parent is gone already
    while True:
        ready, _, _ = select.select(watched, [], [])
        if any(entry is not listener for entry in ready):
            return 0  # the parent ended
        if serve(listener):
            return 0


if __name__ == "__main__":
    sys.exit(main())
