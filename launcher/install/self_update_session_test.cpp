// The self-update's download half on the real road: curl sends "selfUpdate"
// to the real root daemon serving a user session, whose real Tessmire of the
// session's user downloads the package and its signature from the
// platform's HTTPS stand-in into the user's own folder "u<uid>" of the
// daemon's "Msi" folder (the daemon makes the folders of its data folder as
// root, so the user could not write in "Msi" itself). The daemon checks its
// copy and starts the update program, which runs dpkg into a throwaway root
// (ZYLLD_DPKG_ROOT, inherited from the daemon): the package is a signed
// minimal Debian archive (its version passes, that root holding nothing) for
// another architecture, so dpkg refuses it and nothing is installed anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#if defined(ORVALON_BINARY) && defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

#include "launcher/install/install_daemon_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;

class SelfUpdateSession : public install_test::InstallSessionFixture {
 protected:
  void SetUp() override {
    // The daemon, and the update program it starts, inherit the seam.
    unsetenv("ZYLLD_DPKG_ROOT");
    if (WithDpkgRoot()) {
      std::string pattern = (fs::temp_directory_path() / "dpkgrootXXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      dpkgRoot_ = pattern;
      setenv("ZYLLD_DPKG_ROOT", dpkgRoot_.c_str(), 1);
      // The test-mode daemon's update program runs the installer stand-in
      // in front of dpkg: here it runs dpkg (into the throwaway root). Root
      // runs it, so it lies in a folder of root's that only root may change.
      std::string tools = "/run/setuptvxXXXXXX";
      ASSERT_NE(::mkdtemp(tools.data()), nullptr);
      tools_ = tools;
      function_test::WriteMode(tools_ + "/setupTVX", "#!/bin/sh\nshift\nexec /usr/bin/dpkg \"$@\"\n",
                               fs::perms(0755));
      if (const char* path = std::getenv("PATH")) savedPath_ = path;
      setenv("PATH", (tools_ + ":" + savedPath_).c_str(), 1);
    }
    install_test::InstallSessionFixture::SetUp();
  }
  void TearDown() override {
    install_test::InstallSessionFixture::TearDown();
    unsetenv("ZYLLD_DPKG_ROOT");
    std::error_code ignored;
    if (!dpkgRoot_.empty()) fs::remove_all(dpkgRoot_, ignored);
    if (!tools_.empty()) {
      setenv("PATH", savedPath_.c_str(), 1);
      fs::remove_all(tools_, ignored);
    }
  }

  // Every log line under the daemon's data folder (the update program's too).
  std::string AllLogs() const {
    return http_test::Output("find " + http_test::Quote(root_ + "/data") + " -name '*.txt' -exec cat {} + 2>&1");
  }

  // A signer certified by the stand-in's authority, which is the launcher's
  // trust store here, and the package it signs among the stand-in's files:
  // a minimal Debian archive for an architecture dpkg refuses here.
  void MakePackage() {
    const std::string svc = root_ + "/svc";
    ASSERT_EQ(http_test::Output(
                  "cd " + http_test::Quote(svc) +
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key "
                  "-out signer.csr -subj '/CN=Launcher package signer' 2>/dev/null"
                  " && printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=codeSigning\\n' > signer.ext"
                  " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile signer.ext -out signer.pem 2>/dev/null"
                  " && mkdir -p files package/DEBIAN && printf 'Package: orvalon\\nVersion: 9.9.9\\nArchitecture: s390x\\n"
                  "Maintainer: test\\nDescription: stand-in\\n' > package/DEBIAN/control"
                  " && dpkg-deb --root-owner-group -b package files/orvalon_9.9.9_amd64.deb >/dev/null"
                  " && sh " + std::string(TEST_SOURCE_DIR) + "/packaging/sign-package.sh files/orvalon_9.9.9_amd64.deb "
                  "signer.pem signer.key >/dev/null && echo made"),
              "made\n");
  }

  // The MD5 of a file among the stand-in's.
  std::string Md5(const std::string& name) const {
    return http_test::Output("md5sum " + http_test::Quote(root_ + "/svc/files/" + name) +
                             " | cut -c1-32 | tr -d '\\n'");
  }

  // The package `name` of `bytes` random bytes among the stand-in's files, a
  // signature beside it, and the strongbox on a 64 MiB tmpfs in the daemon's
  // mount namespace; then the package's user acts on the download folder
  // while the daemon works (act_at_download.py MODE TARGET ACT_BYTES, run as
  // the session's user once the download of `trigger` begins). The answer to
  // "selfUpdate" of that package, announced at its size. The strongbox's file
  // system never filled, and nothing is left there.
  function_test::Answer ActedOnWhileTheDaemonWorks(const std::string& name, std::uint64_t bytes,
                                                   const std::string& trigger, const std::string& mode,
                                                   const std::string& target, std::uint64_t actBytes) {
    const std::string files = root_ + "/svc/files";
    EXPECT_EQ(http_test::Output("mkdir -p " + http_test::Quote(files) + " && head -c " + std::to_string(bytes) +
                                " /dev/urandom > " + http_test::Quote(files + "/" + name) + " && head -c 3000 "
                                "/dev/urandom > " + http_test::Quote(files + "/" + name + ".p7s") + " && echo made"),
              "made\n");
    const std::string strongbox = bin_ + "/DataSafe";
    EXPECT_EQ(InSession("mkdir -p " + http_test::Quote(strongbox) + " && mount -t tmpfs -o size=64m,mode=0755 tmpfs " +
                        http_test::Quote(strongbox) + " && echo mounted"),
              "mounted\n");
    // A size of 0 stands for the strongbox's whole free space.
    if (actBytes == 0) {
      actBytes = std::stoull("0" + InSession("df -B1 --output=avail " + http_test::Quote(strongbox) + " | tail -n 1"));
    }
    const auto account = platform::FindUserByName(UserName());
    if (!account) return {};
    std::string actor;
    std::thread act([&] {
      actor = http_test::Output("python3 " + std::string(TEST_SOURCE_DIR) + "/launcher/install/act_at_download.py " +
                                http_test::Quote(root_ + "/data") + " " + trigger + " " + std::to_string(account->uid) +
                                " " + std::to_string(account->gid) + " " + mode + " " + target + " " +
                                std::to_string(actBytes) + " 120 2>&1");
    });
    const function_test::Answer answer =
        Call("selfUpdate", "{\"url\": \"https://" + std::string(service_test::kMediaHost) + "/files/" + name +
                               "\", \"hash\": \"" + Md5(name) + "\", \"size\": " + std::to_string(bytes) + "}");
    act.join();
    EXPECT_EQ(actor.rfind("done ", 0), 0u) << actor << LogText() << HelperLog();
    EXPECT_FALSE(Logged("No space left on device")) << LogText();
    EXPECT_EQ(AllLogs().find("[Backbone::Update]"), std::string::npos);
    EXPECT_EQ(InSession("find " + http_test::Quote(strongbox) + " -mindepth 1"), "");
    return answer;
  }

  // Whether the daemon and the update program get a throwaway dpkg root.
  virtual bool WithDpkgRoot() const { return true; }

  std::string dpkgRoot_;
  std::string tools_;
  std::string savedPath_;
};

TEST_F(SelfUpdateSession, TheUsersHelperDownloadsIntoItsOwnFolderAndTheUpdateProgramRuns) {
  SKIP_WITHOUT_TEST_SEAMS();
  MakePackage();
  const std::string svc = root_ + "/svc";
  // One byte of a copy changed after it was signed: its signature is the
  // original's. Refused with 212, and no update program runs.
  ASSERT_EQ(http_test::Output("cd " + http_test::Quote(svc + "/files") +
                              " && cp orvalon_9.9.9_amd64.deb changed.deb && cp orvalon_9.9.9_amd64.deb.p7s changed.deb.p7s"
                              " && printf 'X' | dd of=changed.deb bs=1 seek=100 conv=notrunc 2>/dev/null && echo made"),
            "made\n");
  const function_test::Answer changed =
      Call("selfUpdate", "{\"url\": \"https://" + std::string(service_test::kMediaHost) +
                             "/files/changed.deb\", \"hash\": \"" + Md5("changed.deb") + "\", \"size\": 5000}");
  EXPECT_EQ(changed.code, 212) << changed.raw << LogText();
  EXPECT_EQ(AllLogs().find("[Backbone::Update]"), std::string::npos);
  const std::string hash = Md5("orvalon_9.9.9_amd64.deb");
  const function_test::Answer answer =
      Call("selfUpdate", "{\"url\": \"https://" + std::string(service_test::kMediaHost) +
                             "/files/orvalon_9.9.9_amd64.deb\", \"hash\": \"" + hash + "\", \"size\": 5000}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText() << HelperLog();

  // The package and its signature came down into the user's own folder.
  const std::string uid = std::to_string(UidOf(UserName()));
  std::string folder;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.path().filename() == "u" + uid && entry.path().parent_path().filename() == "Msi") {
      folder = entry.path().string();
    }
  }
  ASSERT_FALSE(folder.empty()) << LogText();
  EXPECT_EQ(Owner(folder), uid);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
  for (const char* name : {"orvalon_9.9.9_amd64.deb", "orvalon_9.9.9_amd64.deb.p7s"}) {
    EXPECT_EQ(Owner(folder + "/" + name), uid) << name;
  }

  // The update program ran dpkg into the throwaway root, which refused the
  // archive; its marker is gone.
  ASSERT_TRUE(http_test::WaitUntil([&] {
    return AllLogs().find("[Backbone::Update] The MSI installation has failed with return code [") != std::string::npos;
  })) << AllLogs();
  EXPECT_NE(AllLogs().find("--root=" + dpkgRoot_), std::string::npos);
  EXPECT_TRUE(http_test::WaitUntil([&] { return InSession("ls /run/Quorvane").find("Orvalon_UPDATE_MUTEX") == std::string::npos; }));
}

// The package's owner grows it to 8 GiB with a sparse truncate the moment
// root opens it for its copy into the strongbox, a 64 MiB tmpfs: the update
// is refused before anything checks or runs the package, the copy never
// fills the strongbox's file system, and nothing is left there.
TEST_F(SelfUpdateSession, APackageGrownWhenRootOpensItIsRefusedAndNeverFillsTheStrongbox) {
  SKIP_WITHOUT_TEST_SEAMS();
  ASSERT_EQ(http_test::Output("mkdir -p " + http_test::Quote(root_ + "/svc/files") + " && head -c 25165824 /dev/urandom > " +
                              http_test::Quote(root_ + "/svc/files/grown.deb") + " && echo made"),
            "made\n");
  const std::string params = "{\"url\": \"https://" + std::string(service_test::kMediaHost) +
                             "/files/grown.deb\", \"hash\": \"" + Md5("grown.deb") + "\", \"size\": 25165824}";
  const function_test::Answer answer =
      GrownWhenTheDaemonOpensIt("grown.deb", [&] { return Call("selfUpdate", params); });
  EXPECT_EQ(answer.code, 200) << answer.raw << LogText();
  EXPECT_EQ(AllLogs().find("[Backbone::Update]"), std::string::npos);
}

// Once the package is down and its signature too, the user puts in the
// signature's place a folder of four sparse 1 GiB files (8 KiB of the user's
// disk) the moment the daemon opens the package for its strongbox copy: the
// signature, copied next, is refused before a byte of it is written (the
// strongbox takes one regular file), and the update with it.
TEST_F(SelfUpdateSession, AFolderOfSparseFilesInPlaceOfTheSignatureIsNeverCopied) {
  SKIP_WITHOUT_TEST_SEAMS();
  const function_test::Answer answer = ActedOnWhileTheDaemonWorks(
      "folder.deb", 100000, "folder.deb.p7s", "folder", "folder.deb", 1ull << 30);
  EXPECT_EQ(answer.code, 212) << answer.raw << LogText();
  EXPECT_TRUE(Logged("[ToolBox::Security::PutInStrongBox] Refused the source ")) << LogText();
  EXPECT_TRUE(Logged("folder.deb.p7s\": it is not a regular file.")) << LogText();
}

// While the signature downloads, the user makes the downloaded package a
// sparse file as large as the strongbox's whole free space (0 KiB of the
// user's disk): root copies no more than the size the page announced, so
// the package is refused before its copy and the file system never fills.
// On a busy machine the growth can land after root measured the file (its
// open walks O_PATH descriptors, which no watch of the user's can hold);
// then the copy's own bound refuses it at the announced size.
TEST_F(SelfUpdateSession, APackageAsLargeAsTheFreeSpaceIsRefusedBeforeItsCopy) {
  SKIP_WITHOUT_TEST_SEAMS();
  const function_test::Answer answer =
      ActedOnWhileTheDaemonWorks("sparse.deb", 100000, "sparse.deb.p7s", "grow", "sparse.deb", 0);
  EXPECT_EQ(answer.code, 200) << answer.raw << LogText();
  EXPECT_TRUE(Logged("bytes exceed the 100000 bytes expected.") ||
              Logged("it grew beyond the 100000 bytes measured when its copy began."))
      << LogText();
}

// The daemon runs in its console test mode and no dpkg root is given: the
// update program learns the daemon's mode from the configuration the daemon
// writes beside its copy, and runs the test's installer stand-in (setupTVX,
// which PATH does not hold here), never the machine's dpkg.
class SelfUpdateSessionOfATestModeDaemon : public SelfUpdateSession {
 protected:
  bool WithDpkgRoot() const override { return false; }
};

TEST_F(SelfUpdateSessionOfATestModeDaemon, TheUpdateProgramNeverRunsTheMachinesDpkg) {
  SKIP_WITHOUT_TEST_SEAMS();
  MakePackage();
  const std::string hash = Md5("orvalon_9.9.9_amd64.deb");
  const function_test::Answer answer =
      Call("selfUpdate", "{\"url\": \"https://" + std::string(service_test::kMediaHost) +
                             "/files/orvalon_9.9.9_amd64.deb\", \"hash\": \"" + hash + "\", \"size\": 5000}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText() << HelperLog();
  ASSERT_TRUE(http_test::WaitUntil([&] {
    const std::string logs = AllLogs();
    return logs.find("[Backbone::Update] Failed to run command: ") != std::string::npos ||
           logs.find("[Backbone::Update] The MSI installation has") != std::string::npos;
  })) << AllLogs();
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("[Backbone::Update] Failed to run command: setupTVX dpkg -i "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("[Backbone::Update] The MSI installation has"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("/usr/bin/dpkg"), std::string::npos) << logs;
  EXPECT_TRUE(http_test::WaitUntil([&] { return InSession("ls /run/Quorvane").find("Orvalon_UPDATE_MUTEX") == std::string::npos; }));
}

}  // namespace

#endif
