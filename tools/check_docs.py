#!/usr/bin/env python3
"""Checks that README.md and the manual in docs/ name only what exists.

    python3 tools/check_docs.py SOURCE_DIR [BUILD_DIR]
    python3 tools/check_docs.py --self-test

Looked at, in every page:
- each code span outside a fenced block: a program, option, path or variable
  it names must occur in the source tree (README.md and docs/ left out), a
  path of the checkout must exist, and a command line's program must be a
  script of the checkout, a program of the build or a command of the system;
- each fenced shell block ("sh"): bash parses it, and every command it calls
  exists (as above); the options it gives a script of the checkout occur in
  that script, and those it gives one of the project's programs in the
  sources; a program of "build/" must be one that the README's set-up
  (tools/run.sh) builds there, for a reader has no other;
- a shell block preceded by the line "<!-- check: run -->" runs, with
  "build/" standing for BUILD_DIR, and must end with status 0 within 60 s
  ("exit=N": with N; "output=TEXT" or "output='SOME TEXT'": its output holds
  that text; "daemon": against Orvalon of the build, started in its console
  test mode as tools/run.sh starts it, on a free port that stands for 48460,
  with "set -e"; at the end SIGTERM must stop it with 0);
- each Mermaid block: the names in its labels (files, pipes, sockets,
  options) occur in the sources, and README.md holds the same diagram as
  docs/architecture.md;
- each link to a file of the checkout: the file, and the heading an anchor
  names, exist;
- each table with a "Read in" column: every name of its first column occurs
  in one of the files that column names.

Nothing is fetched and nothing outside the "run" blocks is run: the check
takes a few seconds. Prints one line per problem and ends with 1 when there
is any.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ports import free_port  # noqa: E402

# Words the pages use for a value the reader fills in.
PLACEHOLDERS = {
    "PORT", "P", "C", "K", "S", "U", "N", "R", "ID", "UUID", "ORIGIN", "HOST", "HTTPSPORT", "FILE", "DIR", "PATH",
    "TOKEN", "OTHER", "COMMAND", "NAME", "AUTH", "X", "D",
}

# Example values the pages make up (hosts, keys, folders of an example run).
EXAMPLES = {
    "dist", "build-release", "orvalon_2.1.0_amd64.deb", "orvalon_2.1.0_amd64.debug", "2.1.0", "signer.pem",
    "signer.key", "chain.pem", "tls", "server-chain.pem", "server-key.pem", "opt", "prod", "host", "path", "h",
    "idp.example", "evil.example", "example.com", "hub.txt", "Downloads", "Desktop", "a:b@host", "0f8fad5b-d9cb-469f-a165-70867728950e",
}

# Names from outside the project: Debian's packages.
EXAMPLES |= {"libwebkit2gtk-4.1"}

# Commands of the system the pages call. They come with Debian 12 or with the
# packages tools/install-deps.sh installs; a machine without a desktop or
# systemd lacks some, so they are known by name here.
SYSTEM_COMMANDS = {
    "apt", "apt-get", "sudo", "systemctl", "journalctl", "dpkg", "dpkg-deb", "lintian", "gio", "xdg-mime",
    "xdg-open", "pkexec", "chromium", "xvfb-run", "dbus-run-session", "ss", "stat", "df", "curl", "cmake", "ctest",
    "ninja", "python3", "bash", "sh", "tee", "ls", "cat", "tail", "grep", "sed", "base64", "printf", "echo", "mv",
    "install", "head", "dirname", "openssl", "id", "useradd",
}
SHELL_WORDS = {
    "cd", "export", "while", "do", "done", "for", "in", "if", "then", "else", "fi", "test", "[", "read", "set", "exit",
    "true", "false", "kill", "wait", "unset", "local",
}

# Folders of the checkout where paths name files that must exist.
CHECKOUT_TOPS = {
    "tools", "packaging", "Sysweld", "systray", "launcher", "backbone", "platform", "bench", "fuzz", "docs",
    "CMakeLists.txt", "programs.cmake", "README.md",
}
BUILD_FOLDERS = {"build", "build-test", "build-release", "build-tsan"}
SKIPPED_DIRS = {".git", "docs", "run-data", "dist", "node_modules", "__pycache__"}

WORD = re.compile(r"[A-Za-z0-9_.\-]+")


class Corpus:
    """The text of the source tree, without the pages that are checked."""

    def __init__(self, root):
        self.root = root
        parts = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(("build", "."))
                       and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
            for name in files:
                # The pages, and this check with the faults of its self-test.
                if folder == root and name == "README.md" or name == os.path.basename(__file__):
                    continue
                path = os.path.join(folder, name)
                try:
                    if os.path.getsize(path) > 4 * 1024 * 1024:
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if b"\0" in data:
                    continue
                parts.append(data.decode("utf-8", "replace"))
        self.text = "\n".join(parts)
        self.words = set()
        for word in WORD.findall(self.text):
            # "${BUILD_DIR:-build-test}" names build-test, "qal_http_sock.cpp"
            # the module qal_http_sock.
            self.words.add(word)
            self.words.add(word.strip("-."))
            self.words.update(word.split("."))
        self.programs = set(re.findall(r"add_executable\((\w+)", self.text))
        self.programs |= set(re.findall(r"OUTPUT_NAME (\w+)", self.text))

    def has(self, name):
        # A single word must occur as a whole word ("zyl_launcher_pip" is no
        # name even though "zyl_launcher_pipe" holds it); other texts anywhere.
        if WORD.fullmatch(name):
            return name in self.words
        return name in self.text


def setup_programs(script, programs):
    """The programs the set-up script builds: the targets its "cmake --build" names, or every program."""
    try:
        with open(script, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return set()
    built = set()
    for line in text.split("\n"):
        words = line.split("#", 1)[0].split()
        if "cmake" not in words or "--build" not in words:
            continue
        targets = [words[i + 1] for i, word in enumerate(words[:-1]) if word in ("--target", "-t")]
        if not targets:
            return set(programs)
        built.update(targets)
    return built


def slug(heading):
    text = heading.strip().lower()
    text = re.sub(r"[`*_]", "", text) if "`" in text else text.replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Page:
    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.lines = text.split("\n")

    def blocks(self):
        """(info string, marker line before it, first line number, body) of each fenced block."""
        result = []
        i = 0
        while i < len(self.lines):
            m = re.match(r"^\s*```(\S*)", self.lines[i])
            if m:
                start = i
                body = []
                i += 1
                while i < len(self.lines) and not re.match(r"^\s*```\s*$", self.lines[i]):
                    body.append(self.lines[i])
                    i += 1
                marker = self.lines[start - 1].strip() if start > 0 else ""
                result.append((m.group(1), marker, start + 1, "\n".join(body)))
            i += 1
        return result

    def prose(self):
        """(line number, text) of each line outside fenced blocks."""
        inside = False
        for number, line in enumerate(self.lines, 1):
            if re.match(r"^\s*```", line):
                inside = not inside
                continue
            if not inside:
                yield number, line

    def headings(self):
        return {slug(line.lstrip("#")) for _, line in self.prose() if re.match(r"^#{1,6} ", line)}


class Checker:
    def __init__(self, source, build=None, corpus=None, setup=None):
        self.source = source
        self.build = build
        self.corpus = corpus or Corpus(source)
        self.problems = []
        self.daemon = None
        self.setup = setup or os.path.join(source, "tools", "run.sh")
        self.setup_programs = setup_programs(self.setup, self.corpus.programs)

    def problem(self, page, line, text):
        self.problems.append("%s:%d: %s" % (os.path.relpath(page.path, self.source), line, text))

    # --- names -------------------------------------------------------------

    def known_piece(self, piece):
        piece = piece.strip(".,;:'\"()[]{}")
        if not piece or piece in ("~", "…", "...") or "*" in piece or "?" in piece:
            return True
        if piece in PLACEHOLDERS or piece in EXAMPLES:
            return True
        if re.fullmatch(r"<[^>]*>", piece) or re.fullmatch(r"\d+", piece):
            return True
        if self.corpus.has(piece):
            return True
        # A name made of known parts around a placeholder ("meridock-PORT.cred").
        parts = [p for p in re.split(r"<[^>]*>|(?<![A-Za-z])(?:%s)(?![A-Za-z])" % "|".join(PLACEHOLDERS), piece) if p]
        if len(parts) > 1 or parts and parts[0] != piece:
            return all(self.corpus.has(p) for p in parts)
        # A value file and the like: a known name with a known suffix ("brand.regval").
        stem, dot, suffix = piece.rpartition(".")
        return bool(stem) and self.corpus.has(stem) and self.corpus.has(dot + suffix)

    def check_path(self, page, line, path):
        """A path: of the checkout (must exist), of a build folder, a URL, or of the system."""
        path = path.strip(".,;:'\"()")
        if re.match(r"^[a-z]+://", path):
            scheme, rest = path.split("://", 1)
            if scheme not in ("http", "https") and not self.corpus.has(scheme + "://"):
                self.problem(page, line, "unknown link scheme %s://" % scheme)
            rest = rest.split("#", 1)[0].split("?", 1)[0]
            pieces = rest.split("/")[1:]
            host = rest.split("/")[0].rsplit("@", 1)[-1]
            port = host.rsplit(":", 1)[1] if ":" in host else ""
            if port and port not in PLACEHOLDERS and not self.corpus.has(port):
                self.problem(page, line, "port %s occurs nowhere in the sources" % port)
            for piece in pieces:
                if not self.known_piece(piece):
                    self.problem(page, line, "%r of %s occurs nowhere in the sources" % (piece, path))
            return
        pieces = [p for p in path.split("/") if p]
        if not pieces:
            return
        if not path.startswith("/") and pieces[0] in CHECKOUT_TOPS:
            pattern = re.sub(r"<[^>]*>|…", "*", path)
            if not any(True for _ in __import__("glob").iglob(os.path.join(self.source, pattern))):
                self.problem(page, line, "%s does not exist in the checkout" % path)
            return
        for piece in pieces:
            piece = re.sub(r"^\$\{?(\w+)\}?", r"\1", piece)
            for part in re.split(r"<[^>]*>|…|\*", piece):
                if part and not self.known_piece(part):
                    self.problem(page, line, "%r of %s occurs nowhere in the sources" % (part, path))

    def check_token(self, page, line, token):
        token = token.strip(".,;:'\"()[]")
        if not token or token in ("…", "..."):
            return
        if "/" in token and not token.startswith("-"):
            self.check_path(page, line, token)
            return
        if re.match(r"^--?[A-Za-z]", token):
            name = token.split("=", 1)[0]
            if not self.corpus.has(name):
                self.problem(page, line, "option %s occurs nowhere in the sources" % name)
            return
        m = re.fullmatch(r"\$?\{?([A-Za-z_][A-Za-z0-9_]*)\}?(=.*)?", token)
        if m:
            name = m.group(1)
            if name in PLACEHOLDERS:
                return
            # Names: anything with a capital, an underscore or a digit (a
            # variable, a class, a program); plain lower-case words are prose.
            if re.search(r"[A-Z_0-9]", name) and not self.corpus.has(name):
                self.problem(page, line, "%s occurs nowhere in the sources" % name)
            return
        if re.fullmatch(r"[A-Za-z0-9_\-]+\.[A-Za-z0-9_.\-]+", token) and not self.known_piece(token):
            self.problem(page, line, "%s occurs nowhere in the sources" % token)

    def check_span(self, page, line, span):
        span = span.strip()
        if not span:
            return
        # A path of the checkout must exist, however often the sources name it.
        if self.corpus.has(span) and span.split("/")[0] not in CHECKOUT_TOPS:
            return
        # A placeholder may hold spaces ("<UTC time>"): it is one word.
        span = re.sub(r"<[^>]*>", lambda m: m.group(0).replace(" ", "_"), span)
        words = span.split()
        if len(words) > 1 and self.is_command(words):
            self.check_command_line(page, line, span)
            return
        for token in re.split(r"[\s,]+", span):
            self.check_token(page, line, token)

    # --- commands ----------------------------------------------------------

    def is_command(self, words):
        first = words[0]
        while re.match(r"^[A-Za-z_]\w*=", first) and len(words) > 1:
            words = words[1:]
            first = words[0]
        return (first in SYSTEM_COMMANDS or first in SHELL_WORDS or shutil.which(first) is not None
                or "/" in first and (first.split("/")[0] in BUILD_FOLDERS | CHECKOUT_TOPS or first.startswith("/usr/lib/orvalon/"))
                or first in self.corpus.programs or first in ("Meridock", "Tessmire", "Lumivane", "Orvalon"))

    def program_of(self, word):
        """The project's program a path names (build/X, /usr/lib/orvalon/X), or None."""
        parts = word.split("/")
        if len(parts) == 2 and parts[0] in BUILD_FOLDERS:
            return parts[1]
        if word.startswith("/usr/lib/orvalon/") and len(parts) == 5:
            return parts[4]
        if "/" not in word and (word in self.corpus.programs or word in ("Meridock",)):
            return word
        return None

    def check_simple_command(self, page, line, words):
        while words and re.match(r"^[A-Za-z_]\w*=", words[0]):
            self.check_token(page, line, words[0].split("=", 1)[0])
            words = words[1:]
        if words and words[0] == "sudo":
            words = words[1:]
            while words and words[0].startswith("-"):
                words = words[2:] if words[0] in ("-u", "-g") else words[1:]
        if not words:
            return
        command, arguments = words[0], words[1:]
        if command in ("bash", "sh") and arguments and not arguments[0].startswith("-"):
            command, arguments = arguments[0], arguments[1:]
        if command in SHELL_WORDS:
            return
        program = self.program_of(command)
        if program is not None:
            if program not in self.corpus.programs and not self.corpus.has('"%s"' % program):
                self.problem(page, line, "%s is no program of the build" % command)
            elif command.split("/")[0] == "build" and program not in self.setup_programs:
                name = os.path.relpath(self.setup, self.source)
                self.problem(page, line, "%s is not made by %s, which builds only %s in build/" % (
                    command, os.path.basename(name) if name.startswith("..") else name,
                    ", ".join(sorted(self.setup_programs))))
            for argument in arguments:
                if re.match(r"^--?[A-Za-z]", argument):
                    self.check_token(page, line, argument)
            return
        if "/" in command and not command.startswith("/"):
            script = os.path.join(self.source, command)
            if not os.path.isfile(script):
                self.problem(page, line, "%s does not exist in the checkout" % command)
                return
            with open(script, encoding="utf-8", errors="replace") as f:
                text = f.read()
            # Its options come first; a wrapper's command follows them
            # (after "--", or from the first word that is no option).
            for at, argument in enumerate(arguments):
                if argument == "--" or not argument.startswith("-"):
                    rest = arguments[at + 1:] if argument == "--" else arguments[at:]
                    if "\"$@\"" in text and rest and self.is_command(rest):
                        self.check_simple_command(page, line, rest)
                    break
                if re.match(r"^--[A-Za-z]", argument) and argument.split("=", 1)[0] not in text:
                    self.problem(page, line, "%s takes no option %s" % (command, argument))
            return
        if command not in SYSTEM_COMMANDS and shutil.which(command) is None and not os.path.exists(command):
            self.problem(page, line, "command %s is neither a system command nor one of the checkout" % command)

    def check_command_line(self, page, line, text):
        # Command substitutions are commands of their own.
        inner = re.findall(r"\$\(([^()]*)\)", text)
        text = re.sub(r"\$\([^()]*\)", "SUBST", text)
        for part in inner:
            self.check_command_line(page, line, part)
        for simple in re.split(r"&&|\|\||;|\||&", text):
            try:
                words = shlex.split(simple, comments=True)
            except ValueError:
                words = simple.split()
            self.check_simple_command(page, line, words)

    def check_shell_block(self, page, first_line, marker, body):
        check = subprocess.run(["bash", "-n"], input=body, text=True, capture_output=True)
        if check.returncode != 0:
            self.problem(page, first_line, "bash cannot parse the block: " + check.stderr.strip())
        logical = body.replace("\\\n", " ")
        for offset, text in enumerate(logical.split("\n"), 1):
            if text.strip() and not text.strip().startswith("#"):
                self.check_command_line(page, first_line + offset, text)
        m = re.match(r"<!--\s*check:\s*run(\s+daemon)?(?:\s+exit=(\d+))?((?:\s+output=(?:'[^']*'|\S+))*)\s*-->",
                     marker)
        if m:
            outputs = [a or b for a, b in re.findall(r"output=(?:'([^']*)'|(\S+))", m.group(3))]
            self.run_block(page, first_line, body, int(m.group(2) or 0), bool(m.group(1)), outputs)

    def start_daemon(self, page, line):
        """Orvalon of the build in its console test mode, as tools/run.sh starts it, on a free port."""
        if self.daemon is not None:
            return self.daemon[1]
        folder = tempfile.mkdtemp(prefix="check_docs.")
        program = os.path.join(folder, "bin", "Orvalon")
        data = os.path.join(folder, "run-data")
        runtime = os.path.join(data, "runtime")
        os.makedirs(os.path.dirname(program))
        for sub in ("Quorvane/Orvalon", "registry"):
            os.makedirs(os.path.join(data, sub))
        os.makedirs(runtime, mode=0o700)
        # The daemon reads its files beside the program: a link of the
        # build's program in a folder of its own leaves the build untouched.
        try:
            os.link(os.path.join(self.build, "Orvalon"), program)
        except OSError:
            shutil.copy2(os.path.join(self.build, "Orvalon"), program)
        for name, text in (("data.dir", data + "\n"), ("launcher.conf", "TEST_MODE=raw\n")):
            with open(os.path.join(folder, "bin", name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(folder, "bin", name), 0o644)
        port = free_port()
        env = dict(os.environ, ZYLLD_RUNTIME_DIR=runtime, ZYLLD_REGISTRY_ROOT=os.path.join(data, "registry"),
                   ZYLLD_BasePortHttp=str(port), ASAN_OPTIONS="detect_leaks=0")
        log = open(os.path.join(folder, "console.txt"), "w")
        process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.daemon = (process, port, folder, log)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                time.sleep(0.1)
        self.problem(page, line, "the daemon did not serve port %d within 60 s (exit %s)" % (port, process.poll()))
        return None

    def stop_daemon(self):
        """Stops it as Ctrl-C would: SIGTERM, which ends it with 0."""
        if self.daemon is None:
            return
        process, port, folder, log = self.daemon
        self.daemon = None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()
        if process.returncode != 0:
            with open(os.path.join(folder, "console.txt"), errors="replace") as f:
                tail = f.read()[-300:]
            self.problems.append("the daemon ended with %s on SIGTERM, not 0: %s" % (process.returncode, tail))
        shutil.rmtree(folder, ignore_errors=True)

    def run_block(self, page, line, body, expected, daemon=False, outputs=()):
        if not self.build:
            print("%s:%d: not run: no build folder given" % (os.path.relpath(page.path, self.source), line))
            return
        script = re.sub(r"(^|[\s;&|(])build/", lambda m: m.group(1) + self.build.rstrip("/") + "/", body)
        if daemon:
            port = self.start_daemon(page, line)
            if port is None:
                return
            script = "set -e\n" + script.replace("48460", str(port))
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, ASAN_OPTIONS="detect_leaks=0")
            try:
                done = subprocess.run(["bash", "-c", script], cwd=self.source, env=env, text=True,
                                      capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                self.problem(page, line, "the block did not end within 60 s")
                return
        if done.returncode != expected:
            self.problem(page, line, "the block ended with %d, not %d: %s" %
                         (done.returncode, expected, (done.stderr or done.stdout).strip()[-300:]))
        for text in outputs:
            if text not in done.stdout:
                self.problem(page, line, "the block's output lacks %s: %s" % (text, done.stdout.strip()[-300:]))

    # --- diagrams, links, tables --------------------------------------------

    def check_mermaid(self, page, first_line, body):
        for offset, text in enumerate(body.split("\n"), 1):
            for label in re.findall(r'"([^"]*)"', text):
                for token in re.split(r"<br/>|[\s,()]+", label):
                    token = token.strip(".:")
                    named = ("_" in token or "://" in token or token.startswith("-")
                             or re.fullmatch(r"[\w\-]+\.[a-z]+", token or "-")
                             or re.search(r"[a-z][A-Z]", token) or "/" in token)
                    if token and named:
                        self.check_token(page, first_line + offset, token)

    def check_links(self, page, pages):
        for line, text in page.prose():
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(page.path), file_part)) if file_part else page.path
                if not os.path.exists(path):
                    self.problem(page, line, "link to a missing file: %s" % target)
                    continue
                if anchor:
                    other = pages.get(path)
                    if other is not None and anchor not in other.headings():
                        self.problem(page, line, "link to a missing heading: %s" % target)

    def check_tables(self, page):
        header = None
        for line, text in page.prose():
            if not text.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in text.strip().strip("|").split("|")]
            if header is None:
                header = cells
                continue
            if set(text) <= set("|-: ") or "Read in" not in header:
                continue
            column = header.index("Read in")
            if column >= len(cells):
                continue
            files = re.findall(r"`([^`]+)`", cells[column])
            names = re.findall(r"`([^`]+)`", cells[0])
            texts = []
            for f in files:
                try:
                    with open(os.path.join(self.source, f), encoding="utf-8", errors="replace") as handle:
                        texts.append(handle.read())
                except OSError:
                    self.problem(page, line, "%s does not exist in the checkout" % f)
            for name in names:
                if texts and not any(name in t for t in texts):
                    self.problem(page, line, "%s is not read in %s" % (name, ", ".join(files)))

    # --- the whole --------------------------------------------------------

    def check(self, paths):
        pages = {}
        for path in paths:
            with open(path, encoding="utf-8") as f:
                pages[os.path.normpath(path)] = Page(path, f.read())
        diagrams = {}
        try:
            self.check_pages(pages, diagrams)
        finally:
            self.stop_daemon()
        if "architecture.md" in diagrams and "README.md" in diagrams:
            if diagrams["architecture.md"] != diagrams["README.md"]:
                self.problems.append("README.md: its diagram differs from the one of docs/architecture.md")
        return self.problems

    def check_pages(self, pages, diagrams):
        for page in pages.values():
            for line, text in page.prose():
                for span in re.findall(r"`([^`]+)`", re.sub(r"``+", "", text) if "``" in text else text):
                    self.check_span(page, line, span)
            for info, marker, first_line, body in page.blocks():
                if info in ("sh", "bash", "shell"):
                    self.check_shell_block(page, first_line, marker, body)
                elif info == "mermaid":
                    self.check_mermaid(page, first_line, body)
                    diagrams[os.path.basename(page.path)] = body
            self.check_links(page, pages)
            self.check_tables(page)


def pages_of(source):
    paths = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    if os.path.isdir(docs):
        paths += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in paths if os.path.isfile(p)]


SELF_TEST_PAGE = """# A page with faults

Set `ZYLLD_NoSuchVariable` and run `build/NoSuchProgram --no-such-flag-anywhere`, then `build/Meridock -h`.
The script `tools/no-such-script.sh` and [a link](missing.md) and [another](#no-heading).

```sh
bash tools/run.sh --no-such-option
no-such-command-anywhere --help
echo "unclosed
```

<!-- check: run -->
```sh
exit 3
```

<!-- check: run output='never printed' -->
```sh
echo printed
```

| Name | Read in |
|---|---|
| `ZYLLD_TRUST_STORE` | `platform/runtime_dir.cpp` |
"""

SELF_TEST_EXPECTED = [
    "ZYLLD_NoSuchVariable occurs nowhere",
    "build/NoSuchProgram is no program of the build",
    "build/Meridock is not made by setup.sh, which builds only Orvalon in build/",
    "option --no-such-flag-anywhere occurs nowhere",
    "tools/no-such-script.sh does not exist",
    "link to a missing file: missing.md",
    "link to a missing heading: #no-heading",
    "tools/run.sh takes no option --no-such-option",
    "command no-such-command-anywhere is neither",
    "bash cannot parse the block",
    "the block ended with 3, not 0",
    "the block's output lacks never printed",
    "ZYLLD_TRUST_STORE is not read in platform/runtime_dir.cpp",
]


def self_test(source):
    """The checker finds each fault of a page made with faults, and none in a sound one."""
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "faults.md")
        with open(page, "w", encoding="utf-8") as f:
            f.write(SELF_TEST_PAGE)
        # A set-up that builds the daemon alone, as tools/run.sh once did.
        setup = os.path.join(folder, "setup.sh")
        with open(setup, "w", encoding="utf-8") as f:
            f.write('cmake --build "$build" -j "$(nproc)" --target Orvalon\n')
        checker = Checker(source, build=folder, setup=setup)
        problems = checker.check([page])
        for expected in SELF_TEST_EXPECTED:
            if not any(expected in p for p in problems):
                print("self-test: not found: " + expected)
                failures += 1
        sound = os.path.join(folder, "sound.md")
        with open(sound, "w", encoding="utf-8") as f:
            f.write("# Sound\n\nRun `bash tools/run.sh`; set `ZYLLD_RUNTIME_DIR` (see [above](#sound)).\n\n"
                    "```sh\ncurl -s -X POST -d '' http://127.0.0.1:48460/getVersion\n```\n\n"
                    "| Name | Read in |\n|---|---|\n| `ZYLLD_RUNTIME_DIR` | `platform/runtime_dir.cpp` |\n")
        clean = Checker(source, corpus=checker.corpus).check([sound])
        for p in clean:
            print("self-test: a sound page was faulted: " + p)
            failures += 1
    print("self-test: %s" % ("failed" if failures else "every fault found"))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "--self-test":
        return self_test(argv[2] if len(argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if len(argv) not in (2, 3):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    source = os.path.abspath(argv[1])
    build = os.path.abspath(argv[2]) if len(argv) == 3 else None
    problems = Checker(source, build).check(pages_of(source))
    for p in problems:
        print(p)
    print("check_docs: %d page(s), %d problem(s)" % (len(pages_of(source)), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
