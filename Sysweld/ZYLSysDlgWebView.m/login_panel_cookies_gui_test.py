#!/usr/bin/env python3
"""The login panel's cookie exchange with WebKitGTK, on a private X server.

A Python HTTPS stand-in (certificate of a CA made here with openssl, trusted
by the web context through ZYLLD_HTTP_CA_FILE) serves /set (a server cookie
"srv" with HttpOnly, and a script that writes the persistent cookie "jsp",
the session cookie "jss" and the persistent cookie "jsz") and /echo (records
the request's Cookie header, sets "echoed"). login_panel_cookies drives the
exchange and prints what the recording cookie sink received; the stand-in
checks that the cookie written into the browser came back.
Usage: login_panel_cookies_gui_test.py <login_panel_cookies>
"""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test_pki  # noqa: E402

PROGRAM = sys.argv[1]
WAIT = 300  # seconds for the whole run: a loaded CI machine with the sanitizers is slow
SET_PAGE = b"""<!DOCTYPE html><html><body><script>
document.cookie = "jsp=2; expires=" + new Date(Date.now() + 30 * 86400000).toUTCString() + "; path=/";
document.cookie = "jss=1; path=/";
document.cookie = "jsz=3; max-age=86400; path=/";
</script>cookies set</body></html>"""
ECHO_PAGE = b"<!DOCTYPE html><html><body>echo</body></html>"
SEEN = {}


def make_certificates(folder):
    return gui_test_pki.make_certificates(folder, "Login panel cookie test CA")


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        SEEN.setdefault(path, []).append(self.headers.get("Cookie", ""))
        self.send_response(200 if path in ("/set", "/echo") else 404)
        body = b""
        if path == "/set":
            self.send_header("Set-Cookie", "srv=abc; Path=/; HttpOnly")
            body = SET_PAGE
        elif path == "/echo":
            self.send_header("Set-Cookie", "echoed=1; Path=/; HttpOnly")
            body = ECHO_PAGE
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def exchange(base, env):
    """One run of the program: its lines, its exit code and its stderr's tail."""
    process = subprocess.run([PROGRAM, base], capture_output=True, text=True, env=env, timeout=WAIT)
    return process.stdout.splitlines(), process.returncode, process.stderr[-4000:]


def value(lines, prefix):
    for line in lines:
        if line.startswith(prefix + " "):
            return line[len(prefix) + 1:]
    return None


def main():
    work = tempfile.mkdtemp(prefix="login-panel-cookies-")
    lines, code, errors = [], None, ""
    try:
        ca, cert, key = make_certificates(work)
        server = serve(cert, key)
        base = "https://127.0.0.1:%d" % server.server_address[1]
        env = dict(os.environ)
        env.update({
            "ZYLLD_HTTP_CA_FILE": ca,
            "QMB_TVX_TMP": os.path.join(work, "data"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "ZYLSysTrace": "-f panel.txt ZYLSysDlgWebView",
            "QALTraceDir": work,
            "LSAN_OPTIONS": "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "lsan_gui.supp"),
        })
        started = time.time()
        lines, code, errors = exchange(base, env)
        if value(lines, "INSTALLED") == "false":
            # A container that cannot give the web processes their sandbox:
            # switched off for this test only.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
            print("the web process sandbox cannot start here: switched off for this test")
            shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)
            lines, code, errors = exchange(base, env)
        assert code == 0, "exit code %r" % code
        filed = [line for line in lines if line.startswith("FILED ")]
        assert all(line.split(" ")[1] == "6" for line in filed), "a filing without flags 6: %r" % filed
        assert value(lines, "SEEN") == "jsp,jsz,srv", "the jar's changes never reached the store"
        assert value(lines, "SESSION_SKIPPED") == "yes", "the script's session cookie reached the store"
        srv = [line for line in filed if " Set-Cookie: srv=abc;" in line]
        assert srv and "; HttpOnly" in srv[0], "the server's HttpOnly cookie: %r" % srv
        read = value(lines, "READ").split(" ")
        assert read[0] == "0" and "srv" in read[1].split(","), "the read of the URL's cookies: %r" % read
        assert value(lines, "WRITE") == "0", "the write into the browser failed"
        assert value(lines, "ECHOED") == "yes", "the echo page never loaded"
        echo = SEEN.get("/echo", [""])[-1]
        assert "fromstore=s1" in echo, "the browser did not send the written cookie back: Cookie: %r" % echo
        assert value(lines, "FOREIGN") == str(-2147467259), "a foreign domain's cookie was not refused"
        assert value(lines, "DELETE") == "0", "delete-all failed"
        assert value(lines, "AFTER_DELETE") == "0 0", "cookies left after delete-all"
        traces = [os.path.join(d, "panel.txt") for d, _, files in os.walk(os.path.join(work, "ZYLSysTrace"))
                  if "panel.txt" in files]
        trace = "".join(open(t).read() for t in traces)
        for line in ("\tSimpleDlg::GetCookiesForQALHttpClient (HWND=<", "\tSimpleDlg::SetCookiesForQALHttpClient (",
                     "\tHandleSimpleDlgMessage WM_CUSTOM_DELETE_ALL_COOKIE", "QALSysSetCookie (Url=<",
                     "srv=<3 bytes>"):
            assert line in trace, "trace line %r missing" % line
        for secret in ("=abc", "=s1;", "fromstore=s1"):
            assert secret not in trace, "a cookie value %r in the trace" % secret
        print("program output:\n  " + "\n  ".join(lines))
        print("login panel cookie checks passed in %.1f s" % (time.time() - started))
        server.shutdown()
    except BaseException:
        print("program output:\n  " + "\n  ".join(lines))
        print("program exit code: %r, stderr tail:\n%s" % (code, errors))
        print("stand-in saw: %r" % SEEN)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
