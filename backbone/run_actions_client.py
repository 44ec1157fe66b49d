#!/usr/bin/env python3
"""Sends the requests of a file (one JSON text per line) to the helper's pipe,
one connection each, and prints each reply as compact JSON on a line of its
own, parsed and written again by Python's json module. A request whose action
asks for the report of its program's end ("report": true) also gets the
next message of its connection printed, after "report ".

    run_actions_client.py SOCKET REQUESTS
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backbone_client  # noqa: E402


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def main():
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
