/*
 * Produces the HTML page that a platform page embeds as an iframe to talk to the daemon. The C++
 * side only fills two marks in a constant text; the work happens in the script. That script first
 * checks the embedding origin, then settles on a UUID from the query, the cookie or a new one, and
 * asks the daemon for its version. After that it turns each accepted window message into a POST to
 * the daemon and posts the parsed answer back to the embedder.
 */
#include "launcher/web/served_page.h"

#include <algorithm>
#include <cctype>

namespace ServedPage {

namespace {

constexpr const char* kCertifiedDomainMark = "@CERTIFIED_DOMAIN@";
constexpr const char* kHttpsHostMark = "@DAEMON_HTTPS_HOST@";

// The page with its two marks. The script keeps to what every current
// browser offers (no modules, no build step) and traces its steps to the
// console under the "[iframe…]" prefixes.
constexpr const char* kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Communication iFrame</title>
</head>
<body>Communication iFrame
<script>
"use strict";
(function () {
  var COOKIE_NAME = "OrvalonBrowserID";
  var CERTIFIED_DOMAIN = "@CERTIFIED_DOMAIN@";
  var DEFAULT_HTTPS_HOST = "@DAEMON_HTTPS_HOST@";
  var UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  function trace(prefix, text) {
    console.log(prefix + " " + text);
  }

  function escapeForPattern(text) {
    return text.replace(/[.*+?^${}()|[\]\\\/]/g, "\\$&");
  }

  function decode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text;
    }
  }

  // A version-4 UUID: random hexadecimal digits mixed with the time.
  function makeUuid() {
    var time = Date.now();
    var random = new Uint8Array(32);
    if (window.crypto && window.crypto.getRandomValues) {
      window.crypto.getRandomValues(random);
    }
    var index = 0;
    return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, function (c) {
      var digit = (random[index++] + Math.floor(Math.random() * 16) + time) % 16;
      time = Math.floor(time / 16);
      return (c === "x" ? digit : (digit & 0x3) | 0x8).toString(16);
    });
  }

  // The embedding page may use this frame only from an HTTPS origin inside
  // the platform's certified domain, as the daemon's server rule says.
  function isPlatformOrigin(origin) {
    if (!CERTIFIED_DOMAIN) {
      return false;
    }
    var pattern = new RegExp("^https:\\/\\/[a-z0-9.-]+\\." + escapeForPattern(CERTIFIED_DOMAIN) +
                             "(:[0-9]{1,5})?$", "i");
    return pattern.test(origin);
  }

  // iframeOrigin: the fragment, decoded, after its first ":".
  var fragment = decode(window.location.hash);
  var colon = fragment.indexOf(":");
  var iframeOrigin = colon >= 0 ? fragment.substring(colon + 1) : fragment;
  if (!isPlatformOrigin(iframeOrigin)) {
    trace("[iframe]", "The embedding origin is not allowed: [" + iframeOrigin + "]. Nothing is done.");
    return;
  }
  // The fragment is whatever the embedding page writes; the browser's own
  // list of ancestor origins says who the embedder is. The page acts only
  // for an embedder of the origin it names, and does nothing in a browser
  // that does not say.
  var ancestors = window.location.ancestorOrigins;
  var embedder = window.parent !== window && ancestors && ancestors.length > 0 ? String(ancestors[0]) : "";
  if (embedder !== iframeOrigin) {
    trace("[iframe]", "The embedding page is of the origin [" + embedder + "], not [" + iframeOrigin +
                      "]. Nothing is done.");
    return;
  }

  // Identity: the cookie's UUID, else a new one kept in the cookie.
  var _uuid = "";
  var cookies = document.cookie ? document.cookie.split(";") : [];
  for (var i = 0; i < cookies.length; i++) {
    var cookie = cookies[i].replace(/^\s+/, "");
    if (cookie.indexOf(COOKIE_NAME + "=") === 0) {
      _uuid = cookie.substring(COOKIE_NAME.length + 1);
    }
  }
  if (!UUID_PATTERN.test(_uuid)) {
    _uuid = makeUuid();
    document.cookie = COOKIE_NAME + "=" + _uuid +
                      "; expires=Fri, 31 Dec 9999 23:59:59 GMT; SameSite=None; Secure; Partitioned";
    trace("[iframe/uuid]", "New identity made.");
  } else {
    trace("[iframe/uuid]", "Identity read from the cookie.");
  }

  var params = {};
  var query = window.location.search.substring(1);
  if (query) {
    var pairs = query.split("&");
    for (var j = 0; j < pairs.length; j++) {
      var equal = pairs[j].indexOf("=");
      var name = decode(equal >= 0 ? pairs[j].substring(0, equal) : pairs[j]);
      params[name] = equal >= 0 ? decode(pairs[j].substring(equal + 1)) : "";
    }
  }
  var currentID = params.id;
  if (Object.prototype.hasOwnProperty.call(params, "rosetteId")) {
    if (UUID_PATTERN.test(params.rosetteId)) {
      _uuid = params.rosetteId;
    } else {
      trace("[iframe/uuid]", "The rosetteId of the query is not a UUID: ignored.");
    }
  }

  var here = window.location;
  var daemonUrl = here.protocol + "//" + here.hostname + (here.port ? ":" + here.port : "");
  var httpsHost = here.protocol === "https:" ? here.hostname : DEFAULT_HTTPS_HOST;
  var targetPattern = new RegExp("^(http:\\/\\/127\\.0\\.0\\.1" +
                                 (httpsHost ? "|https:\\/\\/" + escapeForPattern(httpsHost) : "") +
                                 "):[0-9]{5,}\\/(iframe|isDaemonBusy|getVersion|getVersionEx|getIdStat|function)$");
  var linkObj = null;
  var dynamicBindDone = false;

  function reply(id, data) {
    window.parent.postMessage({"id": id, "data": data}, iframeOrigin);
  }

  function errorObject(code, commentary) {
    return {"returnCode": code, "commentary": commentary, "content": null};
  }

  // Opens the binding link: the helper's scheme handler tells the daemon
  // which session this identity belongs to. Nothing waits for it here.
  function bind() {
    var link = "vqlaunch://" + _uuid;
    if (!linkObj) {
      linkObj = document.createElement("a");
      linkObj.style.display = "none";
      linkObj.id = "customUrlLink_" + _uuid;
      linkObj.textContent = "Link[" + _uuid + "]";
      document.body.appendChild(linkObj);
    }
    linkObj.href = link;
    trace("[iframe/registerSession]", "Opening the binding link.");
    if (linkObj.dispatchEvent) {
      linkObj.dispatchEvent(new MouseEvent("click", {"bubbles": true, "cancelable": true}));
    } else {
      linkObj.click();
    }
  }

  // POSTs the form body to the URL; `onAnswer` gets the parsed answer of a
  // complete exchange with status 200 (or 0). Nothing else is relayed.
  function post(prefix, url, body, onAnswer) {
    var xhr = new XMLHttpRequest();
    xhr.open("POST", url, true);
    xhr.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) {
        return;
      }
      if (xhr.status !== 200 && xhr.status !== 0) {
        trace(prefix, "No answer relayed: HTTP status " + xhr.status + ".");
        return;
      }
      var answer;
      try {
        answer = JSON.parse(xhr.responseText);
      } catch (e) {
        trace(prefix, "No answer relayed: not JSON.");
        return;
      }
      onAnswer(answer);
    };
    xhr.send(body);
  }

  window.addEventListener("message", function (event) {
    var fromEmbedder = event.source === window.parent && event.origin === iframeOrigin;
    var fromItself = event.source === window && event.origin === here.origin;
    if (!fromEmbedder && !fromItself) {
      trace("[iframe/addEventListener]", "Refused a message from [" + event.origin + "].");
      return;
    }
    var message = event.data;
    if (message === null || typeof message !== "object" || message.id == null || message.data == null ||
        message.id == "" || message.data == "") {
      trace("[iframe/addEventListener]", "A message without id or data.");
      reply("error", errorObject(-1, "iframe Communication Error"));
      return;
    }
    if (message.data === "BIND") {
      bind();
      return;
    }
    var url = String(message.data);
    var question = url.indexOf("?");
    var target = question >= 0 ? url.substring(0, question) : url;
    var body = "rosette=" + iframeOrigin + (question >= 0 ? "&" + url.substring(question + 1) : "");
    if (!/[?&]rosetteId=/.test(url)) {
      body = "rosetteId=" + _uuid + "&" + body;
    }
    if (!targetPattern.test(target)) {
      trace("[iframe/addEventListener]", "Refused target [" + target + "].");
      reply(message.id, errorObject(-2, "{INTERNAL}the targeted URL is not supported!"));
      return;
    }
    post("[iframe/addEventListener/xhr]", target, body, function (answer) {
      if (answer && answer.returnCode === 18 && !dynamicBindDone) {
        dynamicBindDone = true;
        bind();
        trace("[iframe/callback]", "Binding needed: the call is repeated once with awaitBinding.");
        window.postMessage({"id": message.id, "data": message.data + "&awaitBinding=1"}, here.origin);
        return;
      }
      dynamicBindDone = false;
      reply(message.id, answer);
    });
  });

  post("[iframe/xhr/getVersionEx]", daemonUrl + "/getVersionEx", "rosetteId=" + _uuid + "&rosette=" + iframeOrigin,
       function (answer) {
         var content = answer ? answer.content : null;
         if (content === null || typeof content !== "object" || Array.isArray(content)) {
           trace("[iframe/xhr/getVersionEx]", "No version object in the answer.");
           return;
         }
         content.uuid = _uuid;
         if (Object.prototype.hasOwnProperty.call(content, "needBind")) {
           if (content.needBind === true) {
             bind();
           }
           delete content.needBind;
         }
         reply(currentID, content);
       });
  trace("[iframe]", "Ready.");
})();
</script>
</body>
</html>
)PAGE";

// A plain host name or domain in lower case, else nothing: the value goes
// into the page's script and patterns.
std::string PlainHost(const std::string& value) {
  // The value lands inside a double-quoted script string, so quotes, backslashes, "<" and line
  // breaks must not get through: they could end the string or the script element. "@" is refused
  // as well, which keeps one inserted value from containing the other mark. A colon is not
  // accepted either, so "h.example:8443" counts as no host at all.
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    // Capital letters fail this test, so callers have to lower the text first. Plain range
    // comparisons do not depend on the locale, and bytes outside ASCII are refused whatever the
    // sign of char.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  // One wrong character drops the whole value instead of being cut out: "a.example/x" gives an
  // empty text, not "a.example". A shortened value could name a different host from the one
  // configured.
  return plain ? value : std::string();
}

// Works in place on every occurrence. The mark must not be empty: find would match it at each
// position and the loop would never end.
void ReplaceAll(std::string& text, const std::string& mark, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the mark is not
  // replaced again. With mark "@M@" and value "x", "a@M@b@M@" becomes "axb@M@" after the hit at 1;
  // the search resumes at 2, finds the next mark at 3 and ends with "axbx". With an empty value it
  // resumes at the same index, where the following text has moved up.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The two values fail differently. An empty or refused domain still gives a complete page, but its
// script turns every origin down and stops before it touches the cookie or the daemon. An empty or
// refused host only removes the https target for a page loaded over http; the loopback address
// remains usable.
std::string Text(const std::string& certifiedDomain, const std::string& httpsHost) {
  // Each call fills its own copy, so the constant keeps its marks and later calls may pass other
  // values. When editing the constant, note that it is a raw string: backslashes reach the browser
  // as written, and the text ends at the first )PAGE" sequence.
  std::string page = kPage;
  // Lowering has to come before the check: "P.Example" becomes "p.example" and passes, while the
  // reverse order would give an empty text and a page that serves nobody.
  ReplaceAll(page, kCertifiedDomainMark, PlainHost(Lower(certifiedDomain)));
  // Lower case matters for matching too. The script's target pattern is case-sensitive, unlike its
  // origin pattern, so a host inserted as "H.example" would refuse a target written with
  // "h.example".
  ReplaceAll(page, kHttpsHostMark, PlainHost(Lower(httpsHost)));
  // Both marks are gone at this point, so the text can be served as it stands. Callers that change
  // how the daemon answers should know that the script acts on two signs: a needBind of true in
  // the version answer opens the binding link, and a returnCode of 18 opens it and repeats the
  // call with awaitBinding. A flag stops a second repeat, so another 18 is passed on to the
  // embedder.
  return page;
}

}  // namespace ServedPage
