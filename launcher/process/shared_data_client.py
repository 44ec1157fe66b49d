#!/usr/bin/env python3
"""A client of the daemon's global pipe and a reader of its tray block, as
the helpers and trays of other programs would be; used by the tests.

  send PIPE TEXT          one message (4-byte little-endian length, UTF-8)
  empty PIPE              connect and close without writing
  length PIPE N           announce N bytes, send none, close
  big PIPE N              a JSON ping padded to N bytes
  many PIPE N             N connections at once, each a ping
  hold PIPE N             N connections that write nothing, open until
                          standard input ends
  read-block PATH         print the block's text; try to write it
"""
import json
import mmap
import socket
import struct
import sys
import threading


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def send(path, data):
    with connect(path) as sock:
        sock.sendall(struct.pack("<I", len(data)) + data)
        # The daemon writes nothing back; wait until it has closed its end.
        try:
            sock.recv(1)
        except OSError:
            pass


def main(argv):
    mode, target = argv[1], argv[2]
    if mode == "send":
        send(target, argv[3].encode("utf-8"))
    elif mode == "empty":
        connect(target).close()
    elif mode == "length":
        with connect(target) as sock:
            sock.sendall(struct.pack("<I", int(argv[3])))
    elif mode == "big":
        text = json.dumps({"msgType": 6, "payload": {}, "pad": ""})
        pad = int(argv[3]) - len(text)
        send(target, json.dumps({"msgType": 6, "payload": {}, "pad": "x" * max(pad, 0)}).encode())
    elif mode == "many":
        errors = []

        def one():
            try:
                send(target, b'{"msgType": 6, "payload": {}}')
            except OSError as error:
                errors.append(error)

        threads = [threading.Thread(target=one) for _ in range(int(argv[3]))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("refused", len(errors))
    elif mode == "hold":
        held = [connect(target) for _ in range(int(argv[3]))]
        sys.stdin.read()
        for sock in held:
            sock.close()
    elif mode == "read-block":
        with open(target, "rb") as block:
            view = mmap.mmap(block.fileno(), 0, access=mmap.ACCESS_READ)
            data = bytes(view)
            print("size", len(data))
            print("text", data.split(b"\0", 1)[0].decode("utf-8"))
            print("ends-with-zero", data[-1] == 0)
        try:
            open(target, "r+b").close()
            print("writable yes")
        except PermissionError:
            print("writable no")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
