#!/usr/bin/env python3
"""Sends the requests of a file (one JSON text per line) to the helper's pipe,
one connection each, and prints each reply as compact JSON on a line of its
own, parsed and written again by Python's json module. A request whose action
asks for the report of its program's end ("report": true) also gets the
next message of its connection printed, after "report ".

    run_actions_client.py SOCKET REQUESTS
    run_actions_client.py SOCKET flood N FOLDER
        N clients at once, each asking "mkdir" of FOLDER/<i> and then
        "checkFile" of it; prints the number of true answers of each kind.
"""
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backbone_client  # noqa: E402


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def ask(path, request):
    with backbone_client.connect(path) as s:
        backbone_client.send_message(s, json.dumps(request).encode("utf-8"))
        return backbone_client.stand_in_reply(backbone_client.receive_message(s))


def flood(path, count, folder):
    made = []
    checked = []
    lock = threading.Lock()

    def client(i):
        target = "%s/%d" % (folder, i)
        mkdir = ask(path, {"op": "run", "args": [{"action": "mkdir", "path": target}]})
        check = ask(path, {"op": "run", "args": [{"action": "checkFile", "path": target, "kind": 2, "access": 6}]})
        with lock:
            if mkdir == {"rc": 0, "content": True}:
                made.append(i)
            if check == {"rc": 0, "content": True}:
                checked.append(i)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d %d" % (len(made), len(checked)))
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "flood":
        return flood(sys.argv[1], int(sys.argv[3]), sys.argv[4])
    path, requests = sys.argv[1], sys.argv[2]
    with open(requests, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            request = json.loads(line)
            args = request.get("args")
            action = args[0] if isinstance(args, list) and args and isinstance(args[0], dict) else {}
            with backbone_client.connect(path) as s:
                backbone_client.send_message(s, line.encode("utf-8"))
                reply = backbone_client.stand_in_reply(backbone_client.receive_message(s))
                print(compact(reply), flush=True)
                if action.get("report") is True:
                    report = backbone_client.receive_message(s)
                    print("report " + (compact(json.loads(report)) if report is not None else "none"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
