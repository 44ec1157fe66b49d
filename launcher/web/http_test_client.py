#!/usr/bin/env python3
"""Raw-socket client of the daemon's loopback server, for the tests.

  raw PORT FILE            send the file's bytes, print the status line of every
                           answer until the server closes (or 10 s pass)
  pipeline PORT HOST       send two requests in one write on one connection,
                           print each answer's status code in the order read
  stall PORT HOST          send half a request, then wait; print "closed" when
                           the server closes the connection, "open" after 30 s
  hold PORT HOST COUNT READY
                           open COUNT connections (every second one with half a
                           request), create the file READY, then keep them open
                           until killed
  load PORT HOST CONNECTIONS SECONDS PATH
                           on CONNECTIONS keep-alive connections at once, POST
                           to PATH one request after the other for SECONDS;
                           print "STATUS COUNT" for every status seen, and
                           "lost COUNT" for requests that got no answer
  waits PORT HOST COUNT READY
                           on COUNT connections at once, ask getIdStat to wait
                           for a helper nobody binds, again and again (a
                           refused one after 50 ms); create the file READY
                           once every connection sent its first request, then
                           go on until killed
  bodies PORT HOST COUNT HELD READY
                           on COUNT connections, one after the other, send a
                           request with a 1 MiB body but its last byte; wait
                           (up to 30 s) until all but HELD have an answer;
                           print "held N", "refused N" (a 503 came) and
                           "closed N" (the server closed without one),
                           create the file READY, then keep them open until
                           killed
"""
import collections
import threading
import os
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    return s


def read_all(s, limit_seconds):
    data = b""
    end = time.time() + limit_seconds
    while time.time() < end:
        try:
            s.settimeout(max(0.1, end - time.time()))
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def raw(port, path):
    with open(path, "rb") as f:
        payload = f.read()
    s = connect(port)
    try:
        s.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass
    data = read_all(s, 10)
    for line in data.split(b"\r\n"):
        if line.startswith(b"HTTP/"):
            print(line.decode("latin-1"))


def pipeline(port, host):
    s = connect(port)
    first = ("POST /first HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n\r\n" % host).encode()
    second = ("POST /second HTTP/1.1\r\nHost: %s\r\nOrigin: http://evil.example\r\n"
              "Content-Length: 0\r\n\r\n" % host).encode()
    s.sendall(first + second)
    data = b""
    for _ in range(2):
        status, data = read_answer(s, data)
        if status is None:
            return
        print(status)


def stall(port, host):
    s = connect(port)
    s.sendall(("POST /stalled HTTP/1.1\r\nHost: %s\r\nContent-Le" % host).encode())
    s.settimeout(30)
    try:
        data = s.recv(65536)
        while data:
            data = s.recv(65536)
        print("closed")
    except socket.timeout:
        print("open")
    except ConnectionResetError:
        print("closed")


def hold(port, host, count, ready):
    sockets = []
    for i in range(int(count)):
        s = connect(port)
        if i % 2:
            try:
                s.sendall(("GET /held HTTP/1.1\r\nHost: %s\r\n" % host).encode())
            except OSError:
                pass  # a connection beyond the server's cap is closed at once
        sockets.append(s)
    open(ready, "w").close()
    while True:
        time.sleep(1)


def read_answer(s, data):
    """One answer's status from the connection; (status or None, rest)."""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(data) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    return lines[0].split(" ")[1], data[length:]


def keep_asking(port, request, going, sent=lambda: None, pause=0.0):
    """Sends `request` on a keep-alive connection again and again while
    going(), calling sent() after each send; after an answer other than 200
    (or none) a new connection, `pause` seconds later. The count of every
    status seen ("lost" for none)."""
    seen = collections.Counter()
    s = None
    data = b""
    while going():
        try:
            if s is None:
                s = connect(port)
                s.settimeout(60)
                data = b""
            s.sendall(request)
            sent()
            status, data = read_answer(s, data)
        except OSError:
            status = None
        seen["lost" if status is None else status] += 1
        if status != "200":
            if s is not None:
                s.close()
            s = None
            time.sleep(pause)
    return seen


def load(port, host, connections, seconds, path):
    counts = collections.Counter()
    lock = threading.Lock()
    end = time.time() + float(seconds)
    request = ("POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n\r\n" % (path, host)).encode()

    def client():
        seen = keep_asking(port, request, lambda: time.time() < end)
        with lock:
            counts.update(seen)

    threads = [threading.Thread(target=client) for _ in range(int(connections))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status in sorted(counts):
        print(status, counts[status])


def waits(port, host, count, ready):
    body = b"rosetteId=nobody-binds-this&wait=1"
    request = ("POST /getIdStat HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
               % (host, len(body))).encode() + body
    started = threading.Semaphore(0)

    def client():
        first = threading.Event()

        def sent():
            if not first.is_set():
                first.set()
                started.release()

        keep_asking(port, request, lambda: True, sent, 0.05)

    for _ in range(int(count)):
        threading.Thread(target=client, daemon=True).start()
    for _ in range(int(count)):
        started.acquire()
    open(ready, "w").close()
    while True:
        time.sleep(1)


def bodies(port, host, count, held, ready):
    import select
    size = 1024 * 1024
    head = ("POST /stalled HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (host, size)).encode()
    body = b"b" * (size - 1)
    sockets = []
    for _ in range(int(count)):
        s = connect(port)
        try:
            s.sendall(head + body)
        except OSError:
            pass  # closed at once, beyond a cap of connections
        sockets.append(s)
    seen = collections.Counter()
    answered = {}
    end = time.time() + 30
    while time.time() < end and len(answered) < len(sockets) - int(held):
        waiting = [s for s in sockets if s not in answered]
        readable, _, _ = select.select(waiting, [], [], 0.2)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            answered[s] = "refused" if data.startswith(b"HTTP/1.1 503 ") else "closed"
    for s in sockets:
        seen[answered.get(s, "held")] += 1
    for what in ("held", "refused", "closed"):
        print(what, seen[what])
    sys.stdout.flush()
    open(ready, "w").close()
    while True:
        time.sleep(1)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"raw": raw, "pipeline": pipeline, "stall": stall, "hold": hold, "load": load,
     "waits": waits, "bodies": bodies}[command](*args)


if __name__ == "__main__":
    main()
