// Test support: two installed products in a registry store, each with an
// installation folder whose "code/bin" holds fake tools.
//
//   "Inst A" (a blank in its folder's name): level R1, type Full, untrusted;
//   "instB": level R2, type Lite, trusted, allowing only "app".
//
// The fake tools record how they were started in the record folder:
//   QALSTART, app   their argument list, NUL-separated, the program first,
//                   in "<name>.args" (QALSTART its user id in "QALSTART.uid"
//                   and its DISPLAY in "QALSTART.display"); app is a script
//                   of the tests' own program (launch_test_product_main.cpp);
//   setqalenv       its argument list in "setqalenv.args", and the copy it
//                   was asked for: the reference file's lines, or "A=0" and
//                   "PATHX=/x" without one;
//   chqalenv        one line per call in "chqalenv.calls", the arguments each
//                   followed by "|"; it fails (exit code 3) for a variable
//                   named FAIL, and for a variable named WAIT it creates
//                   "waiting" and waits (at most a minute) until "go" exists.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/install/registry.h"
#include "platform/registry_test_support.h"

namespace launch_test {

struct Installation {
  std::string target;
  std::string osds;
  std::string level;
  std::string type;
  std::string id;  // as the registry search computes it
  std::string OsdsRoot() const { return target + "/" + osds; }
};

class InstalledProducts {
 public:
  // Installation folders and records go to `folder` (made readable by every
  // account, so that helpers run as test users can start the tools).
  InstalledProducts(const std::string& folder, const platform::testing::RegistryFixtureWriter& store)
      : folder_(folder), records_(folder + "/records") {
    std::filesystem::create_directories(records_);
    std::filesystem::permissions(records_, std::filesystem::perms::all);
    a_ = Add(store, "Inst A", "R1", "Full", "RegA", false);
    b_ = Add(store, "instB", "R2", "Lite", "RegB", true);
    std::filesystem::create_directories(b_.OsdsRoot() + "/code/bin_trusted");
    core_testing::WriteFile(b_.OsdsRoot() + "/code/bin_trusted/app", "");
  }

  const Installation& A() const { return a_; }
  const Installation& B() const { return b_; }
  const std::string& Records() const { return records_; }

  // The argument list a tool recorded; empty when it did not run.
  std::vector<std::string> Recorded(const std::string& tool) const {
    const std::string text = core_testing::ReadFile(records_ + "/" + tool + ".args");
    std::vector<std::string> args;
    for (std::size_t from = 0, at; (at = text.find('\0', from)) != std::string::npos; from = at + 1) {
      args.push_back(text.substr(from, at - from));
    }
    return args;
  }
  std::vector<std::string> ChangerCalls() const { return core_testing::ReadLines(records_ + "/chqalenv.calls"); }

  // The ids the registry search gives the two installations.
  static std::string IdOf(const std::string& target) {
    std::vector<CygnetInstall> found;
    Registry::FindInstall(found, "", "", target, "");
    return found.size() == 1 ? found[0].GetId() : std::string();
  }

 private:
  Installation Add(const platform::testing::RegistryFixtureWriter& store, const std::string& name,
                   const std::string& level, const std::string& type, const std::string& regIdent, bool trusted) {
    Installation installation{folder_ + "/" + name, "linux_x64", level, type, ""};
    const std::string bin = installation.OsdsRoot() + "/code/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(installation.target + "/QALEnv");
    core_testing::WriteFile(installation.target + "/QALEnv/Env.txt", "A=1\nB=2\n");
    const std::string recordArgs = "printf '%s\\0' \"$0\" \"$@\" > '" + records_ + "/";
    Tool(bin + "/QALSTART", recordArgs + "QALSTART.args'\nprintf '%s\\n' \"$DISPLAY\" > '" + records_ +
                                "/QALSTART.display'\nid -u > '" + records_ + "/QALSTART.uid'\n");
    // The application is a script of the installation's own interpreter (a
    // script of a shell is refused to an untrusted installation), which
    // records into the file its second line names.
    Tool(bin + "/app", records_ + "/app.args\n", Runner());
    Tool(bin + "/setqalenv", recordArgs +
                                 "setqalenv.args'\n"
                                 "while [ $# -gt 0 ]; do case \"$1\" in -e) e=\"$2\"; shift;; -d) d=\"$2\"; shift;; "
                                 "-cf) cf=\"$2\"; shift;; esac; shift; done\n"
                                 "if [ -n \"$cf\" ]; then cat \"$cf\" > \"$d/$e\"; else printf 'A=0\\nPATHX=/x\\n' > "
                                 "\"$d/$e\"; fi\n");
    Tool(bin + "/chqalenv", "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + records_ +
                                "/chqalenv.calls'\necho >> '" + records_ +
                                "/chqalenv.calls'\ncase \"$*\" in *' FAIL='*) exit 3;; esac\n"
                                "case \"$*\" in *' WAIT='*) : > '" + records_ + "/waiting'; i=0; while [ ! -e '" +
                                records_ + "/go' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;; esac\n");
    const std::string key = "SOFTWARE\\Quorvane\\Cygnet\\GA1\\" + type + "\\" + regIdent;
    store.Hklm(key, "Level", level);
    store.Hklm(key, "Path", installation.target);
    store.Hklm(key, "Osds", installation.osds);
    store.Hklm(key, "ShortName", name);
    if (trusted) store.Hklm(key, "Trusted", "1");
    installation.id = IdOf(installation.target);
    return installation;
  }

  static void Tool(const std::string& path, const std::string& body, const std::string& interpreter = "/bin/sh") {
    core_testing::WriteFile(path, "#!" + interpreter + "\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // An interpreter of the installations' own, beside them (a path without
  // blanks, as an interpreter line needs, that every account can reach): the
  // tests' own program, which records the script's path and arguments.
  std::string Runner() {
    const std::string runner = folder_ + "/runner";
    if (!std::filesystem::exists(runner)) {
      std::filesystem::copy_file(LAUNCH_TEST_PRODUCT, runner);
      std::filesystem::permissions(runner, std::filesystem::perms(0755));
    }
    return runner;
  }

  std::string folder_;
  std::string records_;
  Installation a_;
  Installation b_;
};

}  // namespace launch_test
