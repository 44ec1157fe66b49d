"""A platform page in the session user's own browser: headless Chromium, run
as that user by a wrapper, opens a page of the platform (served here as in
served_page_scenario.py) that embeds the daemon's page and calls the daemon's
functions through it, one after the other. When the page makes its binding
link, the bind wrapper opens it as the desktop would. What each call got is
written as one JSON object; the test that runs this judges it.

Usage: session_page_scenario.py CONFIG.json REPORT.json
  CONFIG: {"folder", "daemonPort", "chromium", "bind", "cryptws", "prompt",
           "bindFirst", "calls": [{"id", "functionName", "params",
           "castgc", "cryptws", "prompt": [KEYS, SHOT]}, ...]}
  "chromium" is the program run in Chromium's place (it runs Chromium as the
  user with the arguments it is given); "bind" is run with the link. With
  "bindFirst", the page's own "vqlaunch://UUID" is opened with "bind" before
  the calls, and they start once the daemon reports the identity bound.
  A call with "castgc" carries a ticket and its argument in Base64, which the
  security service of "cryptws" (the call's own, else the config's) turns
  back; a call with "prompt" runs the "prompt" program with KEYS and SHOT
  while it waits for its answer (it answers the trust question).
"""
import base64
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
    if config.get("bindFirst"):
        report["bindingLink"] = ["vqlaunch://" + uuid]
        subprocess.run([config["bind"], report["bindingLink"][0]], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report["bound"] = wait_until_bound(chromium, page, daemon)
    report["answers"] = {}
    report["prompts"] = {}
    for call in config["calls"]:
        argument = json.dumps({"functionName": call["functionName"], "params": call["params"]})
        query = "version=3.1&cryptws=" + urllib.parse.quote(call.get("cryptws", config["cryptws"]), safe="")
        if call.get("castgc"):
            query += "&castgc=TGT-1-session-test"
            argument = base64.b64encode(argument.encode()).decode()
        url = daemon + "/function?" + query + "&arg=" + urllib.parse.quote(argument, safe="")
        prompter = None
        if call.get("prompt"):
            prompter = subprocess.Popen([config["prompt"]] + call["prompt"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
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
        if prompter is not None:
            try:
                output, _ = prompter.communicate(timeout=15 if answer is not None else 1)
            except subprocess.TimeoutExpired:
                prompter.kill()
                output, _ = prompter.communicate()
            report["prompts"][call["id"]] = {"rc": prompter.returncode, "output": output}
        if answer is None:
            raise RuntimeError("no answer to " + call["id"])
        report["answers"][call["id"]] = answer["data"]


def wait_until_bound(chromium, page, daemon):
    """Whether the daemon reports the page's identity bound within two
    minutes (the helper the link started announces itself)."""
    deadline = time.monotonic() + 120
    count = 0
    while time.monotonic() < deadline:
        count += 1
        answer = chromium.evaluate(page, "call(%s, %s)" % (json.dumps("bound%d" % count),
                                                          json.dumps(daemon + "/getIdStat")))
        if isinstance(answer, dict) and answer.get("content") is True:
            return True
        time.sleep(0.2)
    return False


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
