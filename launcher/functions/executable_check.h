// Whether an executable named by a web page may be started, and where it lies.
//
// A page names only a file name; the daemon looks for it in the installation's
// own code folders under the osds root (target path + "/" + osds), so that a
// page can never start a program elsewhere. An installation that is not
// trusted may start any program of its code folders except the tools of a
// fixed deny list; a trusted one only the names it lists itself, as entries of
// its "_trusted" folders.
#pragma once

#include <string>
#include <vector>

namespace FunctionalCore {

// Result codes of IsValidExe.
inline constexpr int kExeNameInvalid = 15;
inline constexpr int kExeDenied = 134;
inline constexpr int kExeNotInAllowlist = 142;

// The code folders, relative to the osds root, in search order:
// "code/bin", "code/command", "code/clr".
const std::vector<std::string>& CodeFolders();
// The allowlist folders of a trusted installation, relative to the osds root:
// "code/bin_trusted", "code/command_trusted", "code/clr_trusted".
const std::vector<std::string>& AllowlistFolders();
// The lower-case names of the programs an untrusted installation may not
// start (each with the program suffix): the platform's tools qalstart,
// chqalenv, setqalenv, plmkordcomhttppinger, qmbexecute and zsq; the
// interpreters and shells python, perl, ruby, node, nodejs, php, lua, tclsh,
// wish, sh, bash, dash, zsh, ksh, mksh, csh, tcsh, fish, env and busybox; the
// tools that run code or a command given on their command line: awk, gawk,
// mawk, nawk, sed, expect, gdb, find, xargs, timeout, nice, nohup, setsid,
// stdbuf, flock, pwsh, guile, rscript, taskset, ionice, chrt, prlimit,
// script, strace, ltrace, dbus-run-session, unshare, nsenter, setpriv,
// runuser, watch, xterm, uxterm and x-terminal-emulator; and the tools with
// an option that runs a command: make, gmake, tar, git, vim, vi, ex, view,
// rvim, rview, vimdiff, vim.basic, vim.tiny, nvim, ssh, rsync, zip, man,
// less, choom, setarch (and its names linux32, linux64, x86_64, i386 and
// uname26, compared whole), uclampset, split, cmake, sqlite, ssh-agent, scp,
// sftp, sg, newgrp, logsave, start-stop-daemon and dbus-launch. A best-effort
// rule for installations that are not trusted; a trusted installation's
// allowlist is the strict one.
const std::vector<std::string>& DenyList();
// Whether `name` is a name of the dynamic loader, which runs the program its
// command line names: "ld" then nothing, "-..." or "64...", then ".so" at the
// end or before a ".": ld.so, ld-linux-x86-64.so.2, ld64.so.1,
// ld-musl-x86_64.so.1, ld-2.31.so. Case-insensitive.
bool IsDynamicLoaderName(const std::string& name);
// A program's name as the deny list names it: lower-cased, without a
// version at its end (digits, ".", "-", "_"): "Python3.11" is "python",
// "perl5.36" is "perl".
std::string ProgramBaseName(const std::string& name);
// Whether a program of that name is denied (its base name or its whole
// lower-cased name is on the list, or it is a name of the dynamic loader).
bool IsDeniedProgram(const std::string& name);

// Decides whether `exeName` may be started for the installation whose osds
// root is `osdsRoot` and finds it there.
//   0   allowed; `executablePath` holds osdsRoot/<code folder>/<trimmed name>
//       of the first code folder where that is a regular file with an
//       execute bit, and is left untouched when no code folder has one (the
//       caller answers "not found");
//   15  the trimmed name is not a valid file name (no separators, no device
//       names, 1 to 259 bytes);
//   134 untrusted installation, the name's base name is on the deny list,
//       or the program found would run one that is: a link to it, or a
//       script whose first line ("#!") names it, directly, through a link or
//       through another script (as with "#!/usr/bin/env python3"); or the
//       program, or an interpreter it leads to, is one of the listed programs
//       of /usr/bin, /bin, /usr/local/bin, /usr/sbin, /sbin (and the
//       loader's /lib64, /usr/lib64, /lib, /usr/lib) by identity: the same
//       device and inode (a hard link), or the same code (the content of its
//       executable loadable segments, or its build-id when the file holds
//       all its segments), whatever its headers, section tables or trailing
//       bytes (platform/program_code.h); or the program found is neither an
//       ELF program nor a "#!" script (which a desktop's launcher would run
//       with the shell), or cannot be read;
//   142 trusted installation, the lower-cased name is no entry of its
//       allowlist folders.
// The name is trimmed; policies compare it lower-cased, the search uses it as
// trimmed. Reads the first bytes of the program found and of the scripts it
// leads to, lists the system's program folders and reads the headers of the
// listed programs there, and compares a program's code byte by byte only
// with the listed programs whose executable segments have the sizes of its
// own (every file opened without following a link, judged by fstat);
// changes no file, takes no lock; any thread may call it.
//
// A product's own build of an interpreter (a static busybox installed as
// "ash") has no twin among the system's programs and is beyond what a deny
// list can know: only a trusted installation's allowlist holds it back.
int IsValidExe(const std::string& exeName, const std::string& osdsRoot, std::string& executablePath, bool trusted);

}  // namespace FunctionalCore
