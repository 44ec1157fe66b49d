// The media download against a Python web server (its request log counts
// what reached it), with md5sum as the independent judge of the file.
#include "backbone/download_media.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backbone/backbone_test_support.h"
#include "backbone/web_standins_test_support.h"
#include "launcher/core/config.h"
#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/process/systray_coms.h"
#include "platform/file_lock.h"
#include "platform/process_test_support.h"
#include "platform/service_test_support.h"
#include "platform/window_message.h"
#include "platform/test_seams_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Md5Sum(const std::string& path) {
  std::string out;
  if (std::FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r")) {
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof(buffer), p) != nullptr) out = std::string(buffer).substr(0, 32);
    ::pclose(p);
  }
  return out;
}

class DownloadMediaTest : public backbone_test::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // Plain http through the socket driver.
    setenv("HTTPDriver", "1", 0);
    serverFolder_ = root_ + "/srv";
    fs::create_directories(serverFolder_);
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    core_testing::WriteFile(serverFolder_ + "/media", data);
    hash_ = Md5Sum(serverFolder_ + "/media");
    ASSERT_EQ(hash_.size(), 32u);
    server_ = std::make_unique<web_standins::Server>(serverFolder_);
    ASSERT_TRUE(server_->Running());
    target_ = root_ + "/dl/m.zip";
    Utils::DownloadTimings fast;
    fast.pollMs = 50;
    fast.failedReadMs = 100;
    fast.failedSendMs = 100;
    Utils::SetDownloadTimings(fast);
  }
  void TearDown() override {
    server_.reset();
    Utils::SetDownloadTimings(Utils::DownloadTimings{});
    FrameworkTest::TearDown();
  }

  MediaInfo Media(const std::string& path, const std::string& hash, std::int64_t size = -1) const {
    return MediaInfo(server_->Url(path), "m.zip", hash, size < 0 ? static_cast<std::int64_t>(fs::file_size(serverFolder_ + "/media")) : size,
                     "md5", "", "", false, "");
  }
  // Takes T's lock as another downloader would.
  void HoldTheLock(platform::FileLock& holder) {
    fs::create_directories(root_ + "/dl");
    ASSERT_FALSE(holder.Open(target_ + ".lock", false));
    bool acquired = false;
    ASSERT_FALSE(holder.TryLock(acquired));
    ASSERT_TRUE(acquired);
  }
  std::size_t MediaGets() const { return server_->Requests("\"path\": \"/media").size(); }
  void ExpectNoSideFiles() const {
    EXPECT_FALSE(fs::exists(target_ + ".lock"));
    EXPECT_FALSE(fs::exists(target_ + ".tmp"));
  }

  std::string serverFolder_;
  std::string hash_;
  std::string target_;
  std::unique_ptr<web_standins::Server> server_;
};

TEST_F(DownloadMediaTest, FreshDownloadIsVerifiedAndMovedIntoPlace) {
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
  EXPECT_EQ(MediaGets(), 1u);
  ExpectNoSideFiles();
  EXPECT_EQ((fs::status(target_).permissions() & fs::perms::all), fs::perms(0600));
  // The expected hash in upper case is the same hash.
  std::string upper = hash_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::remove(target_);
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", upper), 0, 100), 0);
}

TEST_F(DownloadMediaTest, ExistingTargetIsKeptWhenGoodAndFetchedAgainWhenWrong) {
  ASSERT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 1);
  EXPECT_EQ(MediaGets(), 1u);
  ExpectNoSideFiles();
  core_testing::WriteFile(target_, "not the medium");
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
  EXPECT_EQ(MediaGets(), 2u);
}

TEST_F(DownloadMediaTest, FailuresAnswerTwoOrThreeAndLeaveNothing) {
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/missing", hash_), 0, 100), 2);
  EXPECT_TRUE(Logged("(HTTP Error [404])"));
  // Wrong hash of the received bytes: nothing is moved into place.
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", std::string(32, '0')), 0, 100), 2);
  EXPECT_TRUE(Logged("File corrupted or incorrect."));
  // Three times the size is more than any disk; 3 × a size near 2^63
  // overflows 64 bits and is refused, not wrapped.
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_, std::int64_t{1} << 55), 0, 100), 3);
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_, INT64_MAX), 0, 100), 3);
  EXPECT_TRUE(Logged("Not enough space here: \"" + root_ + "/dl\""));
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoSideFiles();
  EXPECT_EQ(MediaGets(), 1u);
}

// A body that does not end where the medium does is cut off at the medium's
// announced size: the temporary file never grows past it (watched while the
// call runs), the server sends a bounded amount, nothing stays behind.
TEST_F(DownloadMediaTest, ABodyBeyondTheAnnouncedSizeIsCutOff) {
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(serverFolder_ + "/media"));
  struct Case {
    std::string path;
    std::int64_t announced;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"/media?endless=1", size, "an endless body without a length"},
      {"/media?huge=1", size, "a length of 100 GB"},
      {"/media", 1000, "a true length above the announced size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(serverFolder_ + "/sent");
    std::atomic<bool> running{true};
    std::atomic<std::uintmax_t> largest{0};
    std::thread watcher([&] {
      while (running) {
        std::error_code ignored;
        const std::uintmax_t now = fs::file_size(target_ + ".tmp", ignored);
        if (!ignored && now > largest) largest = now;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    EXPECT_EQ(Utils::DownloadMedia(target_, Media(c.path, hash_, c.announced), 0, 100), 2);
    running = false;
    watcher.join();
    EXPECT_LE(largest.load(), static_cast<std::uintmax_t>(c.announced));
    EXPECT_FALSE(fs::exists(target_));
    ExpectNoSideFiles();
    if (c.path != "/media") {
      // What the server could hand over once the call had stopped reading:
      // the medium and the socket buffers (a few MiB), far below its 64 MiB.
      const std::string sent = core_testing::ReadFile(serverFolder_ + "/sent");
      EXPECT_LT(sent.empty() ? 0ull : std::stoull(sent), 24ull << 20) << sent;
    }
  }
  // The cut-off answers left nothing that a later download would read. A
  // whole number of mebibytes is the media look-up's rounded figure: the
  // medium, 17 bytes past 3 MiB, announced as 3 MiB still comes.
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_, 3 << 20), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
}

// A killed downloader's lock and temporary files go with the next download
// into their folder, whatever it downloads; a download under way (its lock
// held) and files of no download stay.
TEST_F(DownloadMediaTest, FilesOfAKilledDownloadGoWithTheNextDownloadIntoTheirFolder) {
  const std::string dl = root_ + "/dl";
  fs::create_directories(dl);
  for (const char* name : {"/old.zip.lock", "/old.zip.tmp", "/gone.zip.lock", "/busy.zip.lock", "/busy.zip.tmp",
                           "/notes.tmp", "/notes.txt"}) {
    core_testing::WriteFile(dl + name, "x");
  }
  fs::create_symlink(root_ + "/elsewhere", dl + "/link.zip.lock");
  platform::FileLock busy;
  ASSERT_FALSE(busy.Open(dl + "/busy.zip.lock", false));
  bool acquired = false;
  ASSERT_FALSE(busy.TryLock(acquired));
  ASSERT_TRUE(acquired);
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dl)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"busy.zip.lock", "busy.zip.tmp", "link.zip.lock", "notes.tmp", "notes.txt",
                                         "m.zip"}));
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));
}

TEST_F(DownloadMediaTest, ABrokenTransferResumesWithOneRangeRequest) {
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media?cut=1", hash_), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
  const auto ranges = server_->Requests("\"range\": \"bytes=");
  ASSERT_EQ(ranges.size(), 1u);
  const std::size_t half = fs::file_size(serverFolder_ + "/media") / 2;
  EXPECT_NE(ranges[0].find("\"range\": \"bytes=" + std::to_string(half) + "-\""), std::string::npos) << ranges[0];
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, AChunkedBodyEndsWithoutAFailedRead) {
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media?chunked=1", hash_), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
  EXPECT_FALSE(Logged("Problem during download"));
  EXPECT_EQ(MediaGets(), 1u);
}

TEST_F(DownloadMediaTest, ALinkPlantedAtTheTemporaryFileIsNotFollowed) {
  fs::create_directories(root_ + "/dl");
  core_testing::WriteFile(root_ + "/victim", "keep me");
  fs::create_symlink(root_ + "/victim", target_ + ".tmp");
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(core_testing::ReadFile(root_ + "/victim"), "keep me");
  EXPECT_EQ(Md5Sum(target_), hash_);
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, TwoThreadsShareOneDownload) {
  std::atomic<int> results[2];
  std::thread first([&] { results[0] = Utils::DownloadMedia(target_, Media("/media?slow=20", hash_), 0, 100); });
  std::thread second([&] { results[1] = Utils::DownloadMedia(target_, Media("/media?slow=20", hash_), 0, 100); });
  first.join();
  second.join();
  EXPECT_EQ((std::multiset<int>{results[0], results[1]}), (std::multiset<int>{0, 1}));
  EXPECT_EQ(MediaGets(), 1u);
  EXPECT_EQ(Md5Sum(target_), hash_);
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, TestModeStartsCallsTogetherAndTheWaiterReportsInTheTvxFile) {
  SKIP_WITHOUT_TEST_SEAMS();
  ASSERT_TRUE(Config::SetRunMode(1));
  fs::create_directories(root_ + "/dl");
  platform::FileLock gate;
  ASSERT_FALSE(gate.Open(target_ + ".tvx.lock", false));
  ASSERT_FALSE(gate.Lock());
  std::atomic<int> results[2];
  std::thread first([&] { results[0] = Utils::DownloadMedia(target_, Media("/media?slow=20", hash_), 0, 100); });
  std::thread second([&] { results[1] = Utils::DownloadMedia(target_, Media("/media?slow=20", hash_), 0, 100); });
  // Both calls wait at the test's gate; nothing is requested meanwhile.
  EXPECT_TRUE(platform::testing::Eventually([&] {
    const std::string log = Log();
    const std::string line = "locking TVX file: " + target_ + ".tvx.lock";
    const std::size_t at = log.find(line);
    return at != std::string::npos && log.find(line, at + 1) != std::string::npos;
  }));
  EXPECT_EQ(MediaGets(), 0u);
  ASSERT_FALSE(gate.Unlock());
  first.join();
  second.join();
  EXPECT_EQ((std::multiset<int>{results[0], results[1]}), (std::multiset<int>{0, 1}));
  EXPECT_EQ(MediaGets(), 1u);
  // The waiter's report: done, its result, the last percentage it saw.
  EXPECT_EQ(core_testing::ReadFile(target_ + ".tvx").rfind("true|1|", 0), 0u) << core_testing::ReadFile(target_ + ".tvx");
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, AHolderThatNeverStartsIsGivenUpOn) {
  platform::FileLock holder;
  ASSERT_NO_FATAL_FAILURE(HoldTheLock(holder));
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 2);
  EXPECT_TRUE(Logged("Cannot re-lock the file"));
  EXPECT_EQ(MediaGets(), 0u);
  // The waiter left the holder's lock file alone.
  EXPECT_TRUE(fs::exists(target_ + ".lock"));
  ASSERT_FALSE(holder.Unlock());
  // Still there but free: a waiter would take it over; a new call owns it.
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(MediaGets(), 1u);
}

TEST_F(DownloadMediaTest, TheStopOrderEndsATransfer) {
  std::atomic<int> result{-1};
  std::thread download([&] { result = Utils::DownloadMedia(target_, Media("/media?slow=40", hash_), 0, 100); });
  for (int i = 0; i < 3000 && !fs::exists(target_ + ".tmp"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  LauncherCore::RequestStop();
  download.join();
  EXPECT_EQ(result.load(), 2);
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoSideFiles();
  EXPECT_TRUE(Logged("GLOBAL STOP ORDER! Function aborted"));
}

TEST_F(DownloadMediaTest, KeepMediaZipKeepsAWrongTarget) {
  // The option is read from the restricted configuration beside the program.
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  core_testing::WriteFile(bin + "/launcher.conf", "KEEP_MEDIA_ZIP\n");
  LauncherCore::ResetForTests();
  core_testing::ResetCore();
  FileAndFoldersManager::SetModuleDirectoryOverride(bin);
  const bool initialized = LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "Tessmire", "", "");
  FileAndFoldersManager::SetModuleDirectoryOverride("");
  ASSERT_TRUE(initialized);
  fs::create_directories(root_ + "/dl");
  core_testing::WriteFile(target_, "not the medium");
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 1);
  EXPECT_EQ(core_testing::ReadFile(target_), "not the medium");
  EXPECT_EQ(MediaGets(), 0u);
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, AForeignTemporaryFileThatStopsGrowingIsJudgedStuck) {
  platform::FileLock holder;
  ASSERT_NO_FATAL_FAILURE(HoldTheLock(holder));
  core_testing::WriteFile(target_ + ".tmp", std::string(1000, 'x'));
  // Still held: the waiter cannot take over and leaves the holder's files.
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 2);
  EXPECT_TRUE(Logged("stuck in the middle of the download"));
  EXPECT_TRUE(Logged("Cannot re-lock the file"));
  EXPECT_EQ(fs::file_size(target_ + ".tmp"), 1000u);
  EXPECT_EQ(MediaGets(), 0u);
  // Released with its stale file left behind: the next call downloads anew.
  ASSERT_FALSE(holder.Unlock());
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 100), 0);
  EXPECT_EQ(Md5Sum(target_), hash_);
  EXPECT_EQ(MediaGets(), 1u);
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, TwoSlicesKeepOneBarThatRisesAndStopsOnce) {
  const std::string received = root_ + "/tray.txt";
  const std::string socket = platform::WindowSocketPath(SystrayComs::kTrayWindowClass);
  platform::testing::StartedProgram receiver(
      {"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/backbone/daemon_operations_peers.py", "window", socket,
       received},
      {}, root_ + "/receiver.out", root_ + "/receiver.out");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(socket) || receiver.Ended(); }));
  ASSERT_FALSE(receiver.Ended()) << core_testing::ReadFile(root_ + "/receiver.out");
  EXPECT_EQ(Utils::DownloadMedia(target_, Media("/media", hash_), 0, 50), 0);
  EXPECT_EQ(Utils::DownloadMedia(root_ + "/dl/second.zip", Media("/media", hash_), 50, 100), 0);
  EXPECT_FALSE(Logged("There is a progressbar already running!"));
  EXPECT_FALSE(Logged("do not started at 0%"));
  ASSERT_TRUE(SystrayComs::Direct().ShutdownSystray());
  std::vector<std::string> lines;
  ASSERT_TRUE(platform::testing::Eventually([&] {
    lines = core_testing::ReadLines(received);
    return !lines.empty() && lines.back() == "16 0 0";
  })) << core_testing::ReadFile(received);
  lines.pop_back();
  std::vector<long> bar;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("1034 0 ", 0), 0u) << line;
    bar.push_back(std::stol(line.substr(7)));
  }
  ASSERT_GE(bar.size(), 3u);
  EXPECT_EQ(bar.back(), 101) << "one stop, at the end";
  EXPECT_EQ(std::count(bar.begin(), bar.end(), 101), 1);
  bar.pop_back();
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << core_testing::ReadFile(received);
  EXPECT_EQ(bar.back(), 100);
  EXPECT_NE(std::find(bar.begin(), bar.end(), 50), bar.end());
}

// Runs the download in another process (this test program, filtered to the
// child test below) and answers its result, -1 when it gave none. With
// `defaultDriver` the other process uses the helper's default HTTP driver
// (the driver is chosen once per process); `sendFailures` receives the
// number of failed sends it logged.
int DownloadInAnotherProcess(const std::string& target, const MediaInfo& media, bool defaultDriver = false,
                             int* sendFailures = nullptr) {
  const std::string spec = target + "|" + media.GetDownloadLink() + "|" + media.GetHash() + "|" +
                           std::to_string(media.GetSize());
  const std::string command = std::string(defaultDriver ? "env -u HTTPDriver DLM_DEFAULT_DRIVER=1 " : "") + "DLM_CHILD='" + spec +
                              "' /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=DownloadMediaChild.Download 2>/dev/null";
  int result = -1;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
      if (std::string(line).rfind("rc=", 0) == 0) result = std::atoi(line + 3);
      if (sendFailures != nullptr && std::string(line).rfind("sendfailures=", 0) == 0) {
        *sendFailures = std::atoi(line + 13);
      }
    }
    ::pclose(p);
  }
  return result;
}

TEST_F(DownloadMediaTest, ThreeFailedSendsEndTheCall) {
  // A port where nothing listens: every send fails. The helper's default
  // (WinINet-style) driver connects when the request is sent.
  int closedPort = 0;
  {
    web_standins::Server gone(root_ + "/gone");
    closedPort = std::stoi(gone.Url("").substr(gone.Url("").rfind(':') + 1));
  }
  const MediaInfo media("http://127.0.0.1:" + std::to_string(closedPort) + "/media", "m.zip", hash_, 100, "md5", "",
                        "", false, "");
  int sendFailures = -1;
  EXPECT_EQ(DownloadInAnotherProcess(target_, media, true, &sendFailures), 2);
  EXPECT_EQ(sendFailures, 3);
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoSideFiles();
}

TEST_F(DownloadMediaTest, TwoProcessesShareOneDownload) {
  std::atomic<int> results[2];
  std::thread other([&] { results[1] = DownloadInAnotherProcess(target_, Media("/media?slow=30", hash_)); });
  // Let the other process start first about half of the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  results[0] = Utils::DownloadMedia(target_, Media("/media?slow=30", hash_), 0, 100);
  other.join();
  EXPECT_EQ((std::multiset<int>{results[0], results[1]}), (std::multiset<int>{0, 1}));
  EXPECT_EQ(MediaGets(), 1u);
  EXPECT_EQ(Md5Sum(target_), hash_);
  ExpectNoSideFiles();
}

class DownloadMediaChild : public backbone_test::FrameworkTest {};

// The other process of TwoProcessesShareOneDownload; skipped otherwise.
TEST_F(DownloadMediaChild, Download) {
  const char* spec = std::getenv("DLM_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "only run as the other process of a download test";
  std::vector<std::string> parts;
  std::string text = spec;
  for (std::size_t at; (at = text.find('|')) != std::string::npos; text.erase(0, at + 1)) parts.push_back(text.substr(0, at));
  parts.push_back(text);
  ASSERT_EQ(parts.size(), 4u);
  if (std::getenv("DLM_DEFAULT_DRIVER") == nullptr) setenv("HTTPDriver", "1", 0);
  Utils::DownloadTimings fast;
  fast.pollMs = 50;
  fast.failedReadMs = 100;
  fast.failedSendMs = 100;
  Utils::SetDownloadTimings(fast);
  const MediaInfo media(parts[1], "m.zip", parts[2], std::stoll(parts[3]), "md5", "", "", false, "");
  std::printf("rc=%d\n", Utils::DownloadMedia(parts[0], media, 0, 100));
  const std::string log = Log();
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = log.find("[SendRequest] HttpSendRequest failed (", at)) != std::string::npos; ++at) {
    ++failures;
  }
  std::printf("sendfailures=%zu\n", failures);
  std::fflush(stdout);
}

}  // namespace
