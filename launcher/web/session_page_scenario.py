"""A platform page in the session user's own browser: headless Chromium, run
as that user by a wrapper, opens a page of the platform (served here as in
served_page_scenario.py) that embeds the daemon's page and calls the daemon's
functions through it, one after the other. When the page makes its binding
link, the bind wrapper opens it as the desktop would. What each call got is
written as one JSON object; the test that runs this judges it.

Usage: session_page_scenario.py CONFIG.json REPORT.json
  CONFIG: {"folder", "daemonPort", "chromium", "bind", "cryptws",
           "calls": [{"id", "functionName", "params"}, ...]}
  "chromium" is the program run in Chromium's place (it runs Chromium as the
  user with the arguments it is given); "bind" is run with the link.
"""
import json
import os
import subprocess
import sys
import time
import urllib.parse

from chromium_devtools import Chromium
from served_page_scenario import PLATFORM_HOST, make_certificate, serve_pages

# The answer of the call `id` once the page has it, wrapped so that a null
# answer is told apart from none yet.
ANSWER = ("(function (id) { for (var i = 0; i < received.length; i++) {"
          " if (received[i].id === id) { return {'data': received[i].data}; } } return null; })(%s)")
LINK = ("(function () { var a = document.getElementById('customUrlLink_%s');"
        " return a ? [a.href, a.textContent, a.style.display] : null; })()")


def scenario(config, chromium, page_port, report):
    daemon = "http://127.0.0.1:%d" % config["daemonPort"]
    platform = "https://%s:%d" % (PLATFORM_HOST, page_port)
    page = chromium.open_page()
    chromium.navigate(page, platform + "/platform.html")
    chromium.evaluate(page, "embed(%s, %s)" % (json.dumps(daemon),
                                              json.dumps(daemon + "/iframe?id=v1#x:" + platform)))
    frame = chromium.next_frame()
    report["version"] = chromium.evaluate(page, "reply('v1')")
    uuid = report["version"]["uuid"]
    report["answers"] = {}
    for call in config["calls"]:
        argument = json.dumps({"functionName": call["functionName"], "params": call["params"]})
        url = daemon + "/function?version=3.1&cryptws=%s&arg=%s" % (urllib.parse.quote(config["cryptws"], safe=""),
                                                                    urllib.parse.quote(argument, safe=""))
        chromium.evaluate(page, "send({'id': %s, 'data': %s}); true" % (json.dumps(call["id"]), json.dumps(url)))
        deadline = time.monotonic() + 180
        answer = None
        while answer is None and time.monotonic() < deadline:
            answer = chromium.evaluate(page, ANSWER % json.dumps(call["id"]))
            if answer is None and "bindingLink" not in report:
                link = chromium.evaluate(frame, LINK % uuid)
                if link:
                    report["bindingLink"] = link
                    subprocess.run([config["bind"], link[0]], check=True, timeout=60,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.1)
        if answer is None:
            raise RuntimeError("no answer to " + call["id"])
        report["answers"][call["id"]] = answer["data"]


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        config = json.load(source)
    folder = config["folder"]
    started = time.monotonic()
    key, cert, spki = make_certificate(folder)
    server = serve_pages(key, cert)
    profile = os.path.join(folder, "profile")
    os.makedirs(profile, exist_ok=True)
    chromium = Chromium(config["chromium"], profile, [
        "--host-resolver-rules=MAP %s 127.0.0.1" % PLATFORM_HOST,
        "--ignore-certificate-errors-spki-list=" + spki,
    ])
    report = {"seconds": {"browserStarted": round(time.monotonic() - started, 1)}}
    try:
        scenario(config, chromium, server.server_address[1], report)
        report["seconds"]["callsAnswered"] = round(time.monotonic() - started, 1)
    except Exception as error:  # the report says where it stopped
        report["error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        report["console"] = [text for _, text in chromium.console]
        chromium.close()
        server.shutdown()
        report["seconds"]["browserClosed"] = round(time.monotonic() - started, 1)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
