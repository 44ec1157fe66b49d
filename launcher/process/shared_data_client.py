#!/usr/bin/env python3
"""A client of the daemon's global pipe and a reader of its tray block, as
the helpers and trays of other programs would be; used by the tests.

  send PIPE TEXT          one message (4-byte little-endian length, UTF-8)
  ask PIPE TEXT           one message; print the daemon's answer, or
                          "no answer" when it closes without one
  empty PIPE              connect and close without writing
  length PIPE N           announce N bytes, send none, close
  big PIPE N              a JSON ping padded to N bytes
  many PIPE N             N connections at once, each a ping
  hold PIPE N             N connections that write nothing, open until
                          standard input ends
  count PIPE N            N clients at once, each one ping; print the
                          number of clients that failed
  idle PIPE N [READY]     N connections that write nothing; print how many
                          the daemon closed, once it closed them all; makes
                          the file READY once all N are connected
  announce PIPE N SIZE    N connections that announce SIZE bytes and send
                          none; print how many the daemon closed
  flood PIPE SECONDS SIZE pings padded to SIZE bytes, one after the other,
                          for SECONDS; print how many were sent
  churn PIPE N            N connections opened and left to the daemon,
                          as fast as possible; print how many were made
  read-block PATH         print the block's text; try to write it
"""
import json
import mmap
import resource
import socket
import struct
import sys
import threading
import time


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def send(path, data):
    with connect(path) as sock:
        sock.sendall(struct.pack("<I", len(data)) + data)
        # Wait until the daemon has answered (SetPath) or closed its end.
        try:
            sock.recv(1)
        except OSError:
            pass


def ask(path, data):
    with connect(path) as sock:
        sock.sendall(struct.pack("<I", len(data)) + data)
        received = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
        if len(received) < 4:
            return "no answer"
        length = struct.unpack("<I", received[:4])[0]
        return received[4:4 + length].decode("utf-8")


def concurrent_pings(target, count):
    """`count` clients that each send one ping, all at the same moment;
    gives the number that failed."""
    failed = []
    start = threading.Barrier(count)

    def one():
        try:
            start.wait()
            send(target, b'{"msgType": 6, "payload": {}}')
        except (OSError, threading.BrokenBarrierError) as error:
            failed.append(error)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return len(failed)


def padded_ping(size):
    text = json.dumps({"msgType": 6, "payload": {}, "pad": ""})
    return json.dumps({"msgType": 6, "payload": {}, "pad": "x" * max(size - len(text), 0)}).encode()


def wait_closed(sock):
    """True once the daemon has closed its end (no byte ever comes)."""
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


def hold_connections(target, count, first, ready=None):
    """Opens `count` connections, sends `first` on each, makes the file
    `ready` (when given), waits for the daemon to close them all; prints how
    many it closed."""
    socks = [connect(target) for _ in range(count)]
    for sock in socks:
        if first:
            sock.sendall(first)
    if ready:
        open(ready, "w").close()
    print("closed", sum(1 for sock in socks if wait_closed(sock)))
    for sock in socks:
        sock.close()


def main(argv):
    # Many clients at once need more descriptors than the usual soft limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, target = argv[1], argv[2]
    if mode == "send":
        send(target, argv[3].encode("utf-8"))
    elif mode == "ask":
        print(ask(target, argv[3].encode("utf-8")))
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
        print("refused", concurrent_pings(target, int(argv[3])))
    elif mode == "hold":
        held = [connect(target) for _ in range(int(argv[3]))]
        sys.stdin.read()
        for sock in held:
            sock.close()
    elif mode == "count":
        print("failed", concurrent_pings(target, int(argv[3])))
    elif mode == "idle":
        hold_connections(target, int(argv[3]), b"", argv[4] if len(argv) > 4 else None)
    elif mode == "announce":
        hold_connections(target, int(argv[3]), struct.pack("<I", int(argv[4])))
    elif mode == "flood":
        end = time.monotonic() + float(argv[3])
        message = padded_ping(int(argv[4]))
        sent = 0
        while time.monotonic() < end:
            send(target, message)
            sent += 1
        print("sent", sent)
    elif mode == "churn":
        made = 0
        for _ in range(int(argv[3])):
            try:
                connect(target).close()
                made += 1
            except OSError:
                pass
        print("made", made)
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
