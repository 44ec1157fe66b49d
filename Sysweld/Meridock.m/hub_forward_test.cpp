// The forwarding's rules one by one, then the real Meridock forwarding curl's
// requests to a Python stand-in of the platform over HTTPS (test CA).
#include "Sysweld/Meridock.m/hub_forward.h"

#include <gtest/gtest.h>

#include <string>

#include "Sysweld/Meridock.m/hub_program_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

TEST(HubHeaderMap, JoinsRepeatedNamesAndKeepsTheBlank) {
  HubHeaderMap map;
  HubForEachLine("Accept: a\r\n\r\nAccept: b\nX:1\r\nno colon\r\n", [&](std::string_view line) { map.AddLine(line); });
  EXPECT_EQ(map.Text(), "Accept:  a,  b\r\nX: 1\r\n");
  EXPECT_EQ(map.Find("accept"), nullptr);
  ASSERT_NE(map.FindNoCase("accept"), nullptr);
  EXPECT_EQ(map.RemoveNoCase("ACCEPT"), 1);
  EXPECT_EQ(map.Text(), "X: 1\r\n");
  EXPECT_TRUE(map.Remove("X"));
  EXPECT_TRUE(map.Empty());
}

// Set-Cookie lines cannot be joined (a cookie's Expires holds a comma): each
// stays a line of its own, in its place among the others.
TEST(HubHeaderMap, KeepsEachSetCookieLine) {
  HubHeaderMap map;
  HubForEachLine("Set-Cookie: a=1; Path=/\r\nX: 1\r\nSet-Cookie: b=2; Expires=Wed, 09 Jun 2027 10:18:14 GMT\r\n"
                 "X: 2\r\nset-cookie: c=3\r\n",
                 [&](std::string_view line) { map.AddLine(line); });
  EXPECT_EQ(map.Text(),
            "Set-Cookie:  a=1; Path=/\r\nX:  1,  2\r\nSet-Cookie:  b=2; Expires=Wed, 09 Jun 2027 10:18:14 GMT\r\n"
            "set-cookie:  c=3\r\n");
  ASSERT_NE(map.Find("Set-Cookie"), nullptr);
  EXPECT_EQ(*map.Find("Set-Cookie"), " a=1; Path=/");
  EXPECT_EQ(map.RemoveNoCase("Set-Cookie"), 3);
  EXPECT_EQ(map.Text(), "X:  1,  2\r\n");
}

TEST(HubStripLocalDomain, RemovesTheSuffixAndUpgrades) {
  struct Case {
    const char* in;
    bool upgrade;
    const char* out;
    bool result;
  } cases[] = {
      {"http://h.localhost/p", true, "https://h/p", false},
      {"http://h.localhost:8/a.localhost/b", false, "http://h:8/a/b", false},
      {"http://h/p?service=http%3A%2F%2Fx", true, "https://h/p?service=https%3A%2F%2Fx", true},
      {"http://h/p?service=http%3A%2F%2Fx", false, "http://h/p?service=http%3A%2F%2Fx", true},
      {"https://h/p", true, "https://h/p", true},
      {"x.localhost.localhost", false, "x", false},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(HubStripLocalDomain(kHubLocalDomainSuffix, c.upgrade, text), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(HubAddQueryParam, AddsTheLoopbackMarkerOnce) {
  struct Case {
    const char* in;
    const char* out;
    bool result;
  } cases[] = {
      {"https://h/Panorel/", "https://h/Panorel/?page=index-loopback", false},
      {"https://h/Panorel", "https://h/Panorel/?page=index-loopback", false},
      {"https://h/Panorel?a=1", "https://h/Panorel?page=index-loopback&a=1", false},
      {"https://h/Panorel?page=index-loopback", "https://h/Panorel?page=index-loopback", true},
      {"https://h/Panorel?a=1&page=index-loopback", "https://h/Panorel?a=1&page=index-loopback", true},
  };
  for (const Case& c : cases) {
    std::string url = c.in;
    EXPECT_EQ(HubAddQueryParam(kHubLoopbackParameter, url), c.result) << c.in;
    EXPECT_EQ(url, c.out) << c.in;
  }
}

TEST(HubIsDashboardPath, PathWithoutQueryAndOneSlash) {
  EXPECT_TRUE(HubIsDashboardPath("https://h/Panorel"));
  EXPECT_TRUE(HubIsDashboardPath("https://h:9/panorel/?x=1"));
  EXPECT_FALSE(HubIsDashboardPath("https://h/Panorel//"));
  EXPECT_FALSE(HubIsDashboardPath("https://h/Panorel/x"));
  EXPECT_FALSE(HubIsDashboardPath("not a url"));
}

TEST(HubDashboardBypassMode, EveryValue) {
  int mode = -1;
  std::optional<std::string> url;
  EXPECT_EQ(HubDashboardBypassModeOf(nullptr, &mode, &url), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(HubDashboardBypassModeOf("NO", &mode, &url), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(HubDashboardBypassModeOf("https://d/x", &mode, &url), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(url, "https://d/x");
  EXPECT_EQ(HubDashboardBypassModeOf("no", &mode, &url), static_cast<int>(0x80004005u));
  EXPECT_EQ(mode, 1);
  EXPECT_FALSE(url);
}

TEST(IsDashboardUrlInTransientService, ReadsTheEncodedService) {
  int result = 1;
  const std::optional<std::string> none;
  const std::optional<std::string> bypass = std::string("https://d:1/dash");
  EXPECT_TRUE(IsDashboardUrlInTransientService("https://i/api/transient?tgt=1&service=https%3A%2F%2Fd%2FPanorel%2F",
                                               1, none, &result));
  EXPECT_EQ(result, 0);
  // "?service=" does not count.
  EXPECT_FALSE(IsDashboardUrlInTransientService("https://i/api/transient?service=https%3A%2F%2Fd%2FPanorel", 1, none,
                                                &result));
  EXPECT_FALSE(IsDashboardUrlInTransientService("https://i/x?tgt=1&service=%zz", 1, none, &result));
  EXPECT_EQ(result, static_cast<int>(0x80004005u));
  EXPECT_TRUE(IsDashboardUrlInTransientService("https://i/x?tgt=1&service=https%3A%2F%2Fd%3A1%2Fdash%2F%3Fq&b=2", 3,
                                               bypass, &result));
  EXPECT_FALSE(IsDashboardUrlInTransientService("https://i/x?tgt=1&service=https%3A%2F%2Fd%3A2%2Fdash", 3, bypass,
                                                &result));
  EXPECT_FALSE(IsDashboardUrlInTransientService("https://i/x?tgt=1&service=https%3A%2F%2Fd", 2, none, &result));
  EXPECT_EQ(result, static_cast<int>(0x8000FFFFu));
}

TEST(HubRewriteAllowOrigin, BackToTheLocalForm) {
  struct Case {
    const char* in;
    bool flag;
    const char* out;
    int result;
    bool changed;
  } cases[] = {
      {"https://h", true, "http://h.localhost", 0, true},
      {"https://h:8/x", true, "http://h.localhost:8/x", 0, true},
      {"http://h.localhost", true, "http://h.localhost", 0, false},
      {"https://h", false, "http://h", 0, true},
      {"*", true, "*", 0, false},
      {"null", true, "null", static_cast<int>(0x80004005u), false},
  };
  for (const Case& c : cases) {
    std::string value = c.in;
    bool changed = !c.changed;
    EXPECT_EQ(HubRewriteAllowOrigin(kHubLocalDomainSuffix, c.flag, value, &changed), c.result) << c.in;
    EXPECT_EQ(value, c.out) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

TEST(HubIsLoopbackUrl, NamesAndAddresses) {
  for (const char* url : {"http://127.0.0.1:8/x", "http://localhost/", "http://LOCALHOST:1", "http://127.9.8.7",
                          "http://[::1]:80/", "http://u@127.0.0.1/"}) {
    EXPECT_TRUE(HubIsLoopbackUrl(url)) << url;
  }
  for (const char* url : {"http://127.0.0.1.example/", "http://h/127.0.0.1", "http://localhost.example/",
                          "http://127.0.0.256/", "http://127.1/", "http://[::2]/", "/x", "http://127.0.0.1@h/"}) {
    EXPECT_FALSE(HubIsLoopbackUrl(url)) << url;
  }
}

TEST(HubTunnelUrl, JoinsOriginFormTargets) {
  EXPECT_EQ(HubTunnelUrl("h:8443", "/a?b"), "https://h:8443/a?b");
  EXPECT_EQ(HubTunnelUrl("h:8443", "https://o/a"), "https://o/a");
  EXPECT_EQ(HubTunnelUrl("", "/a"), "/a");
}

TEST(HubTransientDecision, TheTable) {
  using A = HubTransientAction;
  struct Case {
    bool service;
    int status;
    bool iam;
    A action;
  } cases[] = {
      {false, 200, true, A::kCheckSession}, {false, 200, false, A::kLogin}, {false, 401, false, A::kLogin},
      {false, 302, true, A::kLogin},        {true, 200, false, A::kRelay},  {true, 200, true, A::kLogin},
      {true, 500, false, A::kLogin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HubTransientDecision(c.service, c.status, c.iam), c.action) << c.service << c.status << c.iam;
  }
}

TEST(HubIdentityBaseAllowed, OnlyThePublishedBase) {
  EXPECT_TRUE(HubIdentityBaseAllowed("https://i", ""));
  EXPECT_TRUE(HubIdentityBaseAllowed("https://i", "https://i/"));
  EXPECT_FALSE(HubIdentityBaseAllowed("https://evil", "https://i"));
}

// ---- The real program ----------------------------------------------------------------

using HubForwardTest = hub_testing::HubProgramTest;

// curl uses the hub as its proxy: the platform sees the request the hub
// makes of it (host from the URL, the client's agent, the stack's request
// id and no-cache, repeated headers joined; no client Host, no hop-by-hop
// header, no credentials; the stack's own Proxy-Connection aside); HEAD, a
// POST body, a chunked answer chunked again as the stack hands it out, no
// STS, and "Connection: close" closing.
TEST_F(HubForwardTest, ForwardsAndRelays) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
url = "http://localhost:%d" % U
via(port, url + "/echo", "-A", "agent/1", "-H", "Accept: a", "-H", "Accept: b", "-H", "Connection: x-mine",
    "-H", "x-mine: 1", "-H", "Keep-Alive: 5", "-H", "TE: trailers", "-H", "Trailer: x", "-H", "Upgrade: h2c",
    "-H", "Upgrade-Insecure-Requests: 1", "-H", "X-Other: kept")
h = headers_of(SEEN[-1])
print("scheme", SEEN[-1]["path"], h["host"] == "localhost:%d" % U)
for name in ["user-agent", "accept", "cache-control", "x-other"]:
    print(name, repr(h.get(name)))
print("rid", h.get("x-zyl-http-rid", "").isdigit())
print("dropped", sorted(n for n in ["x-mine", "keep-alive", "te", "trailer", "upgrade", "proxy-authorization",
                                    "upgrade-insecure-requests", "connection"] if n in h))
print("head", via(port, url + "/echo", "-I").split(b"\r\n")[0], SEEN[-1]["method"])
r = json.loads(via(port, url + "/echo", "-d", "x=1&y=2"))
print("post", r["method"], r["length"], SEEN[-1]["sha256"] == hashlib.sha256(b"x=1&y=2").hexdigest())
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(("GET %s/chunked HTTP/1.1\r\nHost: x\r\n" % url + auth(port) + "\r\n").encode())
head, data, closed = read_chunked(s)
print("chunked", (data, closed), b"strict-transport-security" in head.lower())
s.sendall(("GET %s/close HTTP/1.1\r\nHost: x\r\n" % url + auth(port) + "\r\n").encode())
print("close", read_all(s).split(b"\r\n\r\n")[1])
print("refused", via(port, "http://127.0.0.1:%d/x" % free_port(), "-i").split(b"\r\n")[0],
      via(port, "http://127.0.0.1:%d/x" % free_port()))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "scheme /echo True\nuser-agent 'agent/1'\naccept 'a,  b'\ncache-control 'no-cache'\nx-other 'kept'\n"
            "rid True\ndropped []\nhead b'HTTP/1.1 200 OK' HEAD\npost POST 7 True\n"
            "chunked (b'0123456789abc', True) False\nclose b'ok'\n"
            "refused b'HTTP/1.1 502 Bad Gateway' b'Error in EndRequest'\nexit 0\n");
}

// The head of an answer whose body is still arriving goes out at once: the
// client has it while the upstream still holds the body's end. A chunked
// answer the upstream sends whole (small, and larger than what the hub
// gathers before its first write) arrives exact, with its closing chunk.
TEST_F(HubForwardTest, HeadsOfStreamedAnswersGoOutAtOnceAndWholeAnswersExact) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
url = "http://localhost:%d" % U
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(("GET %s/hold HTTP/1.1\r\nHost: x\r\n" % url + auth(port) + "\r\n").encode())
answer = read_head(s)
print("before the end", answer.split(b"\r\n")[0])
RELEASE.set()
print("after", read_chunked(s, answer)[1:])
for size in [13, 3 << 20]:
    s.sendall(("GET %s/whole=%d HTTP/1.1\r\nHost: x\r\n" % (url, size) + auth(port) + "\r\n").encode())
    head, data, closed = read_chunked(s)
    print("whole", size, data == (b"0123456789abcdef" * (size // 16 + 1))[:size], closed)
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "before the end b'HTTP/1.1 200 OK'\nafter (b'0123456789', True)\nwhole 13 True True\n"
            "whole 3145728 True True\nexit 0\n");
}

// The plain-http marker: with "ZYL_ALLOW_HTTP_IN_HUB" a loopback upstream
// stays http, a named one is upgraded (and reached through the test's
// connect-to mapping); Origin goes to https whatever; without the switch
// everything is upgraded.
TEST_F(HubForwardTest, PlainHttpOnlyForLoopback) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
T = start_upstream()
H = start_upstream(tls=False)
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(ZYL_ALLOW_HTTP_IN_HUB="1",
                                             ZYLLD_HTTP_CONNECT_TO="upstream.test:%d:127.0.0.1:%d" % (T, T)))
mark = ["-H", "X-ZYL-HTTP: true", "-H", "Origin: http://o.example"]
r = json.loads(via(port, "http://127.0.0.1:%d/plain" % H, *mark))
print("loopback", r["path"], headers_of(r).get("origin"), "x-zyl-http" in headers_of(r))
r = json.loads(via(port, "http://upstream.test:%d/named" % T, *mark))
print("named", r["path"], headers_of(r).get("host") == "upstream.test:%d" % T)
exit_hub(port)
p.wait(timeout=60)
print("warned", b"ZYL_ALLOW_HTTP_IN_HUB" in p.stderr.read())
port, p = start_forwarding_hub()
print("default", via(port, "http://127.0.0.1:%d/plain" % H, *mark))
r = json.loads(via(port, "http://localhost:%d/tls" % T, *mark))
print("default tls", r["path"])
exit_hub(port)
p.wait(timeout=60)
)PY");
  EXPECT_EQ(out,
            "loopback /plain https://o.example False\nnamed /named True\nwarned True\n"
            "default b'Error in EndRequest'\ndefault tls /tls\n");
}

// The rewriting table: the service in a query upgraded, the suffix removed
// and the allowed origin rewritten back, Origin and Referer, and the
// dashboard marker under each bypass setting.
TEST_F(HubForwardTest, RewritesAndBypassModes) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
base = "http://localhost:%d" % U
port, p = start_forwarding_hub()
r = json.loads(via(port, base + "/s?service=http%3A%2F%2Fx"))
print("service", r["path"])
raw = via(port, "http://localhost.localhost:%d/acao" % U, "-i", "-H", "Origin: http://app.localhost",
          "-H", "Referer:   http://app.localhost/page")
h = headers_of(SEEN[-1])
print("suffix", SEEN[-1]["path"], h["origin"], h["referer"])
lines = [l for l in raw.split(b"\r\n") if l.lower().startswith((b"access-control-allow-origin", b"strict"))]
print("answer", [l.replace(str(U).encode(), b"U") for l in lines])
exit_hub(port)
p.wait(timeout=60)
targets = ["/Panorel/", "/Panorel?a=1", "/Panorel/?page=index-loopback", "/dash", "/dash/api/widget/frame", "/other"]
for setting in [None, "NO", "STRICT", base.replace("http:", "https:") + "/dash", "bogus"]:
    env = hub_env() if setting is None else hub_env(ZYLHUB_DASHBOARD_BYPASS_OVERRIDE=setting)
    port = free_port()
    p = start(["-Port=%d" % port, "-PanorelUrl=https://localhost:%d/dash//" % U], port, env)
    paths = [json.loads(via(port, base + t))["path"] for t in targets]
    exit_hub(port)
    p.wait(timeout=60)
    print(setting and setting.replace(str(U), "U"), paths)
)PY");
  EXPECT_EQ(out,
            "service /s?service=https%3A%2F%2Fx\n"
            "suffix /acao https://app https://app/page\n"
            "answer [b'access-control-allow-origin: http://localhost.localhost:U']\n"
            "None ['/Panorel/?page=index-loopback', '/Panorel?page=index-loopback&a=1', "
            "'/Panorel/?page=index-loopback', '/dash', '/dash/api/widget/frame', '/other']\n"
            "NO ['/Panorel/', '/Panorel?a=1', '/Panorel/?page=index-loopback', '/dash', '/dash/api/widget/frame', "
            "'/other']\n"
            "STRICT ['/Panorel/', '/Panorel?a=1', '/Panorel/?page=index-loopback', '/dash/?page=index-loopback', "
            "'/dash/api/widget/frame/?page=index-loopback', '/other']\n"
            "https://localhost:U/dash ['/Panorel/', '/Panorel?a=1', '/Panorel/?page=index-loopback', "
            "'/dash/?page=index-loopback', '/dash/api/widget/frame/?page=index-loopback', '/other']\n"
            "bogus ['/Panorel/?page=index-loopback', '/Panorel?page=index-loopback&a=1', "
            "'/Panorel/?page=index-loopback', '/dash', '/dash/api/widget/frame', '/other']\n");
}

// A transient URL with the scripted login: 401 runs the login on the
// identity base, checks the session and sends the request again; a platform
// that keeps refusing gets three passes; a "&service=" answered 200 is
// relayed at once; an identity answer without service checks the session
// first; the session check's failures and a URL without "/api/" give their
// 502 texts.
TEST_F(HubForwardTest, TransientUrlsLogIn) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
base = "http://localhost:%d" % U
# Long enough never to occur by chance (a trace line's time reads "T10:" to "T19:" from ten to seven).
TICKET = "TGT-7q3ZxK"
record = os.path.abspath("record.txt")
cas = os.path.abspath("cas.txt")
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(MERIDOCK_TEST_LOGIN_RECORD=record, MERIDOCK_TEST_CAS_FILE=cas,
                                             MERIDOCK_TEST_LOGIN_STATUS="0"), os.environ["SCRIPTED"])
def run(path, statuses, check=0):
    TRANSIENT[:] = statuses
    open(cas, "w").write(str(check))
    if os.path.exists(record):
        os.remove(record)
    del SEEN[:]
    body = via(port, base + path)
    calls = open(record).read().split("\n")[:-1] if os.path.exists(record) else []
    calls = [c.split(" a=")[0].replace(str(U), "U") for c in calls]
    print(body, len(SEEN), calls)
run("/api/v1/transient?tgt=" + TICKET + "&service=https%3A%2F%2Fs", [401])
run("/api/v1/transient?tgt=" + TICKET + "&service=https%3A%2F%2Fs", [401, 401, 401, 401])
run("/api/v1/transient?tgt=" + TICKET + "&service=https%3A%2F%2Fs", [])
run("/api/v1/transient?tgt=" + TICKET + "&iam=1", [])
run("/api/v1/transient?tgt=" + TICKET + "&iam=1", [], 0x803D0022 - (1 << 32))
run("/api/v1/transient?tgt=" + TICKET, [401], 5)
run("/transient?tgt=" + TICKET, [401])
exit_hub(port)
p.wait(timeout=60)
print("trace shows no ticket", not any(TICKET in open(f).read() for f in __import__("glob").glob("ZYLSysTrace/*/hub.txt")))
)PY");
  EXPECT_EQ(out,
            "b'transient 200' 2 ['LoginCas https://localhost:U - -', 'CASUrlCheck']\n"
            "b'transient 401' 3 ['LoginCas https://localhost:U - -', 'CASUrlCheck', 'LoginCas https://localhost:U - -', "
            "'CASUrlCheck']\n"
            "b'transient 200' 1 []\n"
            "b'transient 200' 1 ['CASUrlCheck']\n"
            "b'SECURITY_TOKEN_EXPIRED' 1 ['CASUrlCheck', 'LoginCas https://localhost:U - -', 'CASUrlCheck']\n"
            "b'Error in idrenna user validation' 1 ['LoginCas https://localhost:U - -', 'CASUrlCheck']\n"
            "b'Wrong idrenna URL' 1 []\n"
            "trace shows no ticket True\n");
}

// Inside a CONNECT tunnel (the hub has a certificate) curl's origin-form
// requests reach https://host:port of the CONNECT.
TEST_F(HubForwardTest, TunnelledRequestsReachTheirHost) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port = free_port()
p = start(["-Port=%d" % port, "-CertPath=" + certs(), "-KeyPath=k.pem"], port, hub_env())
r = json.loads(via(port, "https://localhost:%d/echo?q=1" % U, "-p", "--cacert", certs()))
print(r["path"], headers_of(r)["host"] == "localhost:%d" % U)
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out, "/echo?q=1 True\nexit 0\n");
}

// Under concurrency every request is counted: 8 clients of 12 requests each,
// each on one kept-alive connection to the hub, get their own answers, and
// the platform sees each request once.
TEST_F(HubForwardTest, ConcurrentClientsGetTheirOwnAnswers) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
import http.client
U = start_upstream()
port, p = start_forwarding_hub()
header = {"Proxy-Authorization": auth(port).split(": ", 1)[1].strip()}
good = []
def client(n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for i in range(12):
        c.request("GET", "http://localhost:%d/echo?c=%d&i=%d" % (U, n, i), headers=header)
        r = c.getresponse()
        body = json.loads(r.read())
        good.append(r.status == 200 and body["path"] == "/echo?c=%d&i=%d" % (n, i))
threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(good), all(good), len(SEEN), len(set(s["path"] for s in SEEN)))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out, "96 True 96 96\nexit 0\n");
}

// Framing: a request with both Content-Length and Transfer-Encoding, or two
// lengths, is refused and the platform sees only the requests meant.
TEST_F(HubForwardTest, AmbiguousFramingIsRefused) {
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
url = "http://localhost:%d/echo" % U
for extra in ["Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n"]:
    text = "POST %s HTTP/1.1\r\nHost: x\r\n%s%s\r\n0\r\n\r\nGET %s/smuggled HTTP/1.1\r\nHost: x\r\n%s\r\n" % (
        url, extra, auth(port), url, auth(port))
    print(ask(port, text).split(b"\r\n")[0])
print(len(SEEN))
exit_hub(port)
p.wait(timeout=60)
)PY");
  EXPECT_EQ(out, "b'HTTP/1.1 400 Bad Request'\nb'HTTP/1.1 400 Bad Request'\n0\n");
}

// Two Set-Cookie lines of the platform reach the client as two lines: curl's
// cookie jar holds both cookies. Other repeated names are still joined.
TEST_F(HubForwardTest, SetCookieLinesAreRelayedOneByOne) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
head = via(port, "http://localhost:%d/twocookies" % U, "-c", "jar.txt", "-D", "-", "-o", "/dev/null")
lines = head.decode().split("\r\n")
print([l for l in lines if l.lower().startswith("set-cookie")])
print([l for l in lines if l.lower().startswith("x-twice")])
jar = [l.split("\t") for l in open("jar.txt").read().splitlines() if "\t" in l]
print(sorted((f[5], f[6]) for f in jar))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "['set-cookie:  a=1; Path=/', 'set-cookie:  b=2; Path=/; HttpOnly']\n['x-twice:  1,  2']\n"
            "[('a', '1'), ('b', '2')]\nexit 0\n");
}

// A request body the hub cannot read whole (the client breaks off within a
// length, a chunked body without its last chunk, a malformed chunk line)
// never reaches the platform as a whole request: the platform, which records
// every byte, sees none complete, and the client gets a 400 or a close. A
// whole chunked body after them goes through complete.
TEST_F(HubForwardTest, ACutBodyNeverReachesThePlatformWhole) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
R = start_recorder()
port, p = start_forwarding_hub()
url = "http://localhost:%d/upload" % R
def post(framing, body, n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\n%s" % (url, framing) + auth(port) + "\r\n").encode())
    s.sendall(body[:n])
    s.shutdown(socket.SHUT_WR)
    answer = read_all(s)
    return answer.split(b"\r\n")[0] if answer else b"closed"
for name, framing, body, n in [
        ("cut length", "Content-Length: 1000000\r\n", b"x" * 1000000, 300000),
        ("no last chunk", "Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n", 10),
        ("bad chunk line", "Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n", 40)]:
    answer = post(framing, body, n)
    wait_until(lambda: all(e["ended"] for e in RECORDED))
    print(name, answer in (b"closed", b"HTTP/1.1 400 Bad Request"), sum(e["whole"] for e in RECORDED),
          all(e["ended"] for e in RECORDED))
whole = b"%x\r\n" % 70000 + b"y" * 70000 + b"\r\n5\r\nhello\r\n0\r\n\r\n"
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" % url + auth(port) + "\r\n").encode()
          + whole)
print("whole", s.recv(100).split(b"\r\n")[0], sum(e["whole"] for e in RECORDED))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "cut length True 0 True\nno last chunk True 0 True\nbad chunk line True 0 True\n"
            "whole b'HTTP/1.1 200 OK' 1\nexit 0\n");
}

// The proxy settings a hub finds in its own environment (the hub variable
// of client programs, the stack's proxy list and proxy host, http_proxy) are
// not used by its own requests: the platform is reached straight, and a
// listener standing in for those proxies sees nothing.
TEST_F(HubForwardTest, ProxySettingsOfItsOwnEnvironmentAreIgnored) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
trap = socket.socket()
trap.bind(("127.0.0.1", 0))
trap.listen(16)
T = trap.getsockname()[1]
caught = []
def catch():
    while True:
        c, _ = trap.accept()
        caught.append(c)
threading.Thread(target=catch, daemon=True).start()
proxy = "127.0.0.1:%d" % T
env = hub_env(ZYLCommunicationHub=str(T), QALHTTP_TYPE_PROXY="http=%s;https=%s" % (proxy, proxy),
              QALHttpProxy="127.0.0.1", QALHttpProxyPort=str(T), http_proxy="http://" + proxy,
              https_proxy="http://" + proxy)
port = free_port()
p = start(["-Port=%d" % port], port, env)
r = json.loads(via(port, "http://localhost:%d/echo" % U))
print(r["path"], len(caught))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out, "/echo 0\nexit 0\n");
}

// Clients that break off while the platform keeps them waiting (before the
// head of its answer, or in the middle of its body) give their places back:
// more of them than the platform's share of the pool, gone, leave room for
// the next request to the same platform, which gets its answer. A client
// that only shuts its sending side is taken for gone too: it reads that
// its request failed (502), and the connection's end.
TEST_F(HubForwardTest, ClientsThatBreakOffGiveTheirPlacesBack) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
url = "http://localhost:%d" % U
for path, how in [("/silent", "close"), ("/hold", "close"), ("/silent", "shutdown")]:
    clients = []
    seen = sum(e["path"] == path for e in SEEN)
    for i in range(14):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(("GET %s%s HTTP/1.1\r\nHost: x\r\n" % (url, path) + auth(port) + "\r\n").encode())
        clients.append(s)
    label = path if how == "close" else path + " " + how
    # The platform's share of the default pool (16) is 12: two clients wait for a place.
    print(label, "waiting", wait_until(lambda: sum(e["path"] == path for e in SEEN) >= seen + 12))
    for s in clients:
        s.close() if how == "close" else s.shutdown(socket.SHUT_WR)
    print(label, "next", via(port, url + "/echo", "-o", "/dev/null", "-w", "%{http_code}"))
    if how == "shutdown":
        print(label, "received", sorted(set(read_all(s)[:12] for s in clients)))
RELEASE.set()
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "/silent waiting True\n/silent next b'200'\n/hold waiting True\n/hold next b'200'\n"
            "/silent shutdown waiting True\n/silent shutdown next b'200'\n/silent shutdown received [b'HTTP/1.1 502']\nexit 0\n");
}

// Two servers that keep eight answers each waiting hold the sixteen workers
// of the hub's pool between them: four requests at once to the platform all
// get their answer within a second (workers are made for them, since none
// comes home), not one answer and three 502 after the connect time-out.
TEST_F(HubForwardTest, FourRequestsAtOnceToThePlatformWhileTwoServersHoldThePool) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
holders = [start_upstream(), start_upstream()]
port, p = start_forwarding_hub()
clients = []
for h in holders:
    for i in range(8):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(("GET http://localhost:%d/hold HTTP/1.1\r\nHost: x\r\n" % h + auth(port) + "\r\n").encode())
        clients.append(s)
print("holding", wait_until(lambda: sum(e["path"] == "/hold" for e in SEEN) == 16))
results = []
def fetch(i):
    r = via_run(port, "http://localhost:%d/echo?i=%d" % (U, i), "-o", "/dev/null", "-w", "%{http_code} %{time_total}")
    code, took = r.stdout.decode().split()
    results.append((code, float(took)))
threads = [threading.Thread(target=fetch, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("answered", sorted(code for code, took in results), "within 1 s", sum(took < 1 for code, took in results),
      max(took for code, took in results) < 1 or results)
RELEASE.set()
for s in clients:
    s.close()
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out, "holding True\nanswered ['200', '200', '200', '200'] within 1 s 4 True\nexit 0\n");
}

// Clients that fetch a large answer slowly and hang up in the middle leave
// nothing behind: the hub ends each transfer (paused, its buffers full, or
// not), its connection to the platform closes, and the next request is
// answered at once, one client after another or twelve at a time.
TEST_F(HubForwardTest, SlowClientsThatHangUpMidAnswerLeaveNoPlatformConnection) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
url = "http://localhost:%d" % U
for count in (1, 12):
    clients = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET %s/paced=100 HTTP/1.1\r\nHost: x\r\n" % url + auth(port) + "\r\n").encode())
        clients.append(s)
    print(count, "fetching", wait_until(lambda: PACED[0] == count) and
          all(s.recv(4096).startswith(b"HTTP/1.1 200") for s in clients))
    time.sleep(2)
    for s in clients:
        s.close()
    print(count, "answers left", wait_until(lambda: PACED[0] == 0, 5), PACED[0])
    # The hub's connections to the platform, as ss sees them: at most the
    # idle one an earlier request left for the next.
    out = subprocess.run(["ss", "-Htnp", "state", "established", "dst", "127.0.0.1:%d" % U], capture_output=True,
                         text=True).stdout
    print(count, "hub connections", sum("pid=%d," % p.pid in line for line in out.splitlines()) <= 1)
    r = via_run(port, url + "/echo", "-o", "/dev/null", "-w", "%{http_code}", "-m", "2")
    print(count, "next", r.stdout)
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "1 fetching True\n1 answers left True 0\n1 hub connections True\n1 next b'200'\n"
            "12 fetching True\n12 answers left True 0\n12 hub connections True\n12 next b'200'\nexit 0\n");
}

// An answer the stack takes but the relay cannot pass on: a status line with
// no header line at all gets the 502 "No Header from server"; the same answer
// with its length is relayed.
TEST_F(HubForwardTest, AnswersWithoutHeaders) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
R = start_raw_upstream()
port, p = start_forwarding_hub()
ANSWERS["/bare"] = b"HTTP/1.1 200 OK\r\n\r\nhello"
ANSWERS["/framed"] = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
for path in ["/bare", "/framed"]:
    answer = via(port, "http://localhost:%d%s" % (R, path), "-i").split(b"\r\n")
    print(path, answer[0], answer[-1])
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "/bare b'HTTP/1.1 502 Bad Gateway' b'No Header from server'\n"
            "/framed b'HTTP/1.1 200 OK' b'hello'\nexit 0\n");
}

// A platform whose answer lies about its body never has it reach the client
// as a whole answer: shorter than its length, chunked without its last chunk
// or with a bad chunk line, the client sees it cut (curl: 18, partial file);
// longer than its length, the client gets the length; two lengths are a 502.
TEST_F(HubForwardTest, AnswersThatLieAboutTheirBodyNeverArriveWhole) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
R = start_raw_upstream()
port, p = start_forwarding_hub()
head = b"HTTP/1.1 200 OK\r\n"
ANSWERS["/short"] = head + b"Content-Length: 1000\r\n\r\n" + b"x" * 10
ANSWERS["/no-last-chunk"] = head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
ANSWERS["/bad-chunk-line"] = head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n"
ANSWERS["/long"] = head + b"Content-Length: 5\r\n\r\n" + b"z" * 50
ANSWERS["/two-lengths"] = head + b"Content-Length: 5\r\nContent-Length: 7\r\n\r\n1234567"
for path in ["/short", "/no-last-chunk", "/bad-chunk-line", "/long", "/two-lengths"]:
    r = via_run(port, "http://localhost:%d%s" % (R, path), "-w", " %{http_code}")
    print(path, r.returncode, r.stdout)
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "/short 18 b'xxxxxxxxxx 200'\n/no-last-chunk 18 b'hello 200'\n/bad-chunk-line 18 b'hello 200'\n"
            "/long 0 b'zzzzz 200'\n/two-lengths 0 b'Error in EndRequest 502'\nexit 0\n");
}

// 200 MiB up (with a length) and down (chunked) through the hub arrive
// whole (sha256) while the hub grows by less than 64 MiB.
class LongHubForwardTest : public hub_testing::HubProgramTest {};
TEST_F(LongHubForwardTest, TwoHundredMebibytesEachWay) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
port = free_port()
# The sanitizer's quarantine of freed blocks would count as growth.
asan = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1").lstrip(":")
p = start(["-Port=%d" % port], port, hub_env(ASAN_OPTIONS=asan))
def rss():
    return int([l for l in open("/proc/%d/status" % p.pid) if l.startswith("VmRSS:")][0].split()[1]) // 1024
via(port, "http://localhost:%d/echo" % U)
before = rss()
block, expected = pattern(200)
peak = [0]
def watch():
    while p.poll() is None:
        try:
            peak[0] = max(peak[0], rss())
        except (IndexError, OSError):
            return
        time.sleep(0.05)
threading.Thread(target=watch, daemon=True).start()
with open("up.bin", "wb") as f:
    for i in range(200):
        f.write(block)
# As long as the download may take: a loaded machine under the sanitizer
# needs more than the minute the other requests get.
u = subprocess.run(["curl", "-s", "-S", "-m", "300", "-w", "\n%{http_code}", "-x", "http://127.0.0.1:%d" % port,
                    "--proxy-user", "hub:" + token(port), "--data-binary", "@up.bin",
                    "-H", "Content-Type: application/octet-stream", "http://localhost:%d/upload" % U],
                   capture_output=True)
body, _, status = u.stdout.rpartition(b"\n")
try:
    r = json.loads(body)
    print("upload", r["length"] == 200 << 20, r["sha256"] == expected)
except ValueError:
    print("upload failed: curl exit", u.returncode, "status", status, "body", body[:300], "error", u.stderr[:300])
os.remove("up.bin")
c = subprocess.run(["curl", "-s", "-m", "300", "-x", "http://127.0.0.1:%d" % port, "--proxy-user", "hub:" + token(port),
                    "http://localhost:%d/big?n=200" % U], capture_output=True)
print("download", hashlib.sha256(c.stdout).hexdigest() == expected)
print("growth under 64 MiB", peak[0] - before < 64, "(%d MiB before, peak %d MiB)" % (before, peak[0]))
exit_hub(port)
p.wait(timeout=60)
)PY");
  EXPECT_NE(out.find("upload True True\ndownload True\ngrowth under 64 MiB True ("), std::string::npos) << out;
}

}  // namespace
