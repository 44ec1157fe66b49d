"""Loads the legacy panel's built-in login page in headless Chromium, once per
query, all in one browser run (frames of one page of a local HTTP server), and
prints what each shows: the title, the form, the inputs and the realm line.
Further arguments are script files: their values as JSON text (as the
browser host gives them) in the first frame, and in a page with "link" and
"base" elements, follow as the last lines
"scripts <JSON array of the values>" and "links-page scripts <...>".
Usage: login_page_check.py <page.html> <work folder> [script.js ...]."""
import html
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading

page, work = sys.argv[1], sys.argv[2]
site = os.path.join(work, "site")
os.makedirs(site, exist_ok=True)
shutil.copy(page, os.path.join(site, "page.html"))
queries = ["", "?Realm=R", "?Realm=", "?a=1&Realm=Caf%C3%A9+Nord&b", "?Realm=%3Cb%3Ex%3C%2Fb%3E", "?Realm=%E0%A4"]
scripts = [open(name).read() for name in sys.argv[3:]]
with open(os.path.join(site, "links.html"), "w") as f:
    f.write('<!DOCTYPE html><html><head><base><base href="https://b.example/x/">'
            '<link rel="icon" href="/a.ico"><link rel="Shortcut Icon" href="/b.ico">'
            '<link rel="shortcut icon" href="./f.ico"><link rel="shortcut icon" href="/second.ico">'
            '<title>links</title></head><body><div id="divLogin" style="width: 150px; height: 120px"></div></body></html>')
frames = '<iframe src="links.html"></iframe>' + "".join('<iframe src="page.html%s"></iframe>' % html.escape(q) for q in queries)
index = """<!DOCTYPE html><html><body>%s<script>
window.addEventListener("load", () => {
  const out = [];
  const frames = [...document.querySelectorAll("iframe")];
  const links = frames.shift();
  const linksScripts = %s.map(s => JSON.stringify(links.contentWindow.eval(s)));
  frames.forEach((f, i) => {
    const d = f.contentDocument;
    const realm = d.getElementById("realm");
    const one = {title: d.title, realm: realm.style.display === "none" ? null : realm.textContent,
                 realmChildren: realm.children.length};
    if (i === 0) {
      one.forms = [...d.forms].map(x => [x.getAttribute("name"), x.getAttribute("method"), x.id].join(" "));
      one.inputs = [...d.querySelectorAll("input")].map(x => ["type", "name", "id", "size", "autocomplete", "value"]
          .filter(k => x.hasAttribute(k)).map(k => k + "=" + x.getAttribute(k)).join(" "));
      const style = d.defaultView.getComputedStyle(d.body);
      one.background = style.backgroundImage;
      one.color = style.color;
      one.scripts = %s.map(s => JSON.stringify(f.contentWindow.eval(s)));
    }
    out.push(one);
  });
  out.push(linksScripts);
  document.body.textContent = "RESULT" + JSON.stringify(out) + "END";
});
</script></body></html>""" % (frames, json.dumps(scripts), json.dumps(scripts))
with open(os.path.join(site, "index.html"), "w") as f:
    f.write(index)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def __init__(self, *a, **k):
        super().__init__(*a, directory=site, **k)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + os.path.join(work, "profile"), "--virtual-time-budget=10000",
                    "--dump-dom", "http://127.0.0.1:%d/index.html" % server.server_address[1]],
                   capture_output=True, text=True, timeout=240)
dom = html.unescape(r.stdout)
if "RESULT" not in dom or "END" not in dom:
    print("no result; chromium exit %d, its output: %s %s" % (r.returncode, r.stdout[-1000:], r.stderr[-2000:]))
    sys.exit(0)
results = json.loads(dom[dom.find("RESULT") + 6:dom.find("END")])
first = results[0]
print("title", first["title"])
print("forms", first["forms"])
for i in first["inputs"]:
    print("input", i)
print("background", first["background"])
print("color", first["color"])
for query, one in zip(queries, results):
    print("query %s title %s realm %s children %d" % (query, one["title"], ascii(one["realm"]), one["realmChildren"]))
if scripts:
    print("scripts", json.dumps(first["scripts"]))
    print("links-page scripts", json.dumps(results[-1]))
