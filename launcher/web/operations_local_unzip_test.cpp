// Unpacking of untrusted archives: a corpus of hostile zip files made by
// zip_corpus.py (Python's zipfile and byte edits), each refused with nothing
// left behind, and a good archive made by the `zip` command that unpacks to
// what `unzip` gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "launcher/core/config.h"
#include "launcher/core/core_test_support.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/web/operations_local.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "qvzipcorpus";

// The corpus, made once per build folder and again whenever its script is
// newer (test programs run in parallel: the first one makes it under a lock,
// the others wait and reuse it).
std::string Corpus() {
  const std::string folder = std::string(TEST_BINARY_DIR) + "/zip_corpus";
  const std::string script = std::string(TEST_SOURCE_DIR) + "/launcher/web/zip_corpus.py";
  // The lock file lies beside the folder, so clearing the folder does not remove it. `done` is
  // touched last and only if the script succeeded; while it is missing, `-nt` is false, so an
  // interrupted run is made again.
  const std::string command = "mkdir -p " + folder + " && flock " + folder + ".lock sh -c 'test " + folder +
                              "/done -nt " + script + " || { rm -rf " + folder + "/* && python3 " + script + " " +
                              folder + " " + kToken + " 2>/dev/null && touch " + folder + "/done; }'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return folder;
}

// Gives what the command printed. The exit status is dropped and a failed popen gives an empty
// string, so callers must judge by the text.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// Every entry below `root`: its type and permission bits, and a file's bytes.
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Links are not followed, so a link is listed as "other" and not as what it points to.
    const auto status = fs::symlink_status(entry.path());
    std::ostringstream item;
    item << (fs::is_directory(status) ? "dir " : fs::is_regular_file(status) ? "file " : "other ")
         << std::oct << static_cast<unsigned>(status.permissions());
    if (fs::is_regular_file(status)) item << " " << core_testing::ReadFile(entry.path().string());
    listing[fs::relative(entry.path(), root).string()] = item.str();
  }
  return listing;
}

class Unzip : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    corpus_ = Corpus();
  }

  // Writes the option files before the folders, configuration and logger are set up. With `keep`
  // the unpacking cache is on. `out_` starts empty, so tests can count what an unpack leaves
  // there.
  void Init(bool keep) {
    if (keep) core_testing::WriteFile(moduleDir_ + "/launcher.conf", "KEEP_MEDIA_UNZIP\n");
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\n");
    InitFoldersAndConfig();
    ASSERT_TRUE(Logger::Init("unzip_test", "", ""));
    out_ = root_ + "/out";
    fs::create_directories(out_);
  }

  std::string LogText() { return core_testing::ReadFile(Logger::GetFilePath()); }

  // What `unzip` makes of the archive.
  std::map<std::string, std::string> Reference(const std::string& archive) {
    const std::string reference = root_ + "/reference";
    EXPECT_EQ(std::system(("unzip -q -o " + archive + " -d " + reference).c_str()), 0);
    return Listing(reference);
  }

  std::string corpus_;
  std::string out_;
};

TEST_F(Unzip, HostileArchivesAreRefusedWithNothingLeft) {
  Init(false);
  std::size_t cases = 0;
  for (const auto& entry : fs::directory_iterator(corpus_ + "/hostile")) {
    ++cases;
    std::string target = out_ + "/target";
    EXPECT_EQ(Operations::Local::Unzip(entry.path().string(), target), Operations::Local::kUnzipFailed)
        << entry.path();
    EXPECT_EQ(target, out_ + "/target");
    // An empty parent shows that neither the target nor a private folder beside it stayed. The
    // streamed path is evaluated only when the check fails, so the iterator of an empty folder is
    // not dereferenced.
    EXPECT_TRUE(fs::is_empty(out_)) << entry.path() << " left " << fs::directory_iterator(out_)->path();
    // Where escaping entries would land: from out_/target, one ".." leads to out_ and two lead to
    // root_; the others are absolute paths. With symlink_status a dangling link counts as existing
    // too.
    for (const std::string& outside :
         {root_ + "/x-" + kToken, out_ + "/x-" + kToken, std::string("/etc/qvzip-") + kToken,
          std::string("/tmp/x-") + kToken}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << entry.path() << " wrote " << outside;
    }
  }
  // Guards against a corpus that lacks files, with which the loop would pass having checked little
  // or nothing.
  EXPECT_GE(cases, 30u);
  const std::string log = LogText();
  // The refusals above share one return code, so the log is what tells them apart. Each reason
  // must appear at least once, though it is not matched to its archive.
  for (const char* reason : {"a \"..\" in an entry name", "an absolute entry name", "an entry name with a drive",
                             "a link entry", "not a regular file or a folder", "setuid, setgid or sticky bits",
                             "names that differ only in case", "a file where a folder is needed",
                             "a path given twice", "a control character", "not UTF-8", "an encrypted entry",
                             "ZIP bad CRC", "more unpacked bytes than allowed", "more than 2000000 entries",
                             "not a zip archive", "wrong size"}) {
    EXPECT_NE(log.find(reason), std::string::npos) << reason;
  }
}

// An empty path gives kUnzipNoArchive (1), whereas a path to no file gives kUnzipFailed (2), as
// does an archive without entries.
TEST_F(Unzip, EmptyArchiveIsAFailure) {
  Init(false);
  std::string target = out_ + "/target";
  EXPECT_EQ(Operations::Local::Unzip(corpus_ + "/empty.zip", target), 2);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_NE(LogText().find("[Operations::Local::UnzipInt] Zip file is empty"), std::string::npos);
  std::string none;
  EXPECT_EQ(Operations::Local::Unzip("", none), 1);
  EXPECT_EQ(Operations::Local::Unzip(root_ + "/missing.zip", target), 2);
  EXPECT_NE(LogText().find("Zip file path is invalid. It doesn't point to an existing Zip file: \"" + root_ +
                           "/missing.zip\""),
            std::string::npos);
}

TEST_F(Unzip, GoodArchiveGivesWhatUnzipGives) {
  Init(false);
  std::string target = out_ + "/target";
  // The archive does not hold stale.txt, so its absence later shows that the old target was
  // deleted and not unpacked over.
  core_testing::WriteFile(target + "/stale.txt", "from before");
  ASSERT_EQ(Operations::Local::Unzip(corpus_ + "/good.zip", target), 0);
  const auto ours = Listing(target);
  EXPECT_EQ(ours, Reference(corpus_ + "/good.zip"));
  EXPECT_EQ(ours.count("stale.txt"), 0u);
  // The first 8 characters hold a file's type and mode ("file 755"); its bytes follow after a
  // space. A folder's item is just type and mode, so it is compared whole.
  EXPECT_EQ(ours.at("bin/setup").substr(0, 8), "file 755");
  EXPECT_EQ(ours.at("docs/readme.txt").substr(0, 8), "file 644");
  EXPECT_EQ(ours.at("empty"), "dir 755");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  // Nothing but the target beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_F(Unzip, KeptUnpacksAreReusedAndFailuresAreNotKept) {
  Init(true);
  const std::string good = corpus_ + "/good.zip";
  std::string target = out_ + "/target";
  ASSERT_EQ(Operations::Local::Unzip(good, target), 0);
  std::string operation;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_OPERATION_PATH, operation, false));
  // md5sum prints 32 hex digits before the file name; the cache folder is named by that digest of
  // the archive's bytes.
  const std::string md5 = Output("md5sum " + good).substr(0, 32);
  EXPECT_EQ(target, operation + "/media_unzip_cache/" + md5);
  EXPECT_EQ(Listing(target), Reference(good));
  EXPECT_FALSE(fs::exists(out_ + "/target"));

  // The second unpack of the same content takes the cache as it is.
  core_testing::WriteFile(target + "/marker", "kept");
  // A different path goes in and the same cache folder must come out. The marker is not in the
  // archive, so it would be gone after a fresh unpack.
  std::string second = out_ + "/elsewhere";
  ASSERT_EQ(Operations::Local::Unzip(good, second), 0);
  EXPECT_EQ(second, target);
  EXPECT_EQ(core_testing::ReadFile(target + "/marker"), "kept");
  EXPECT_NE(LogText().find("[Operations::Local::Unzip] Config set! Keeping the folder: \"" + target + "\""),
            std::string::npos);

  // A failed unpack leaves no cache entry, so a second try fails again.
  const std::string hostile = corpus_ + "/hostile/bad_crc.zip";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string failed = out_ + "/target";
    EXPECT_EQ(Operations::Local::Unzip(hostile, failed), 2);
    EXPECT_FALSE(fs::exists(failed));
  }
  // Only the good archive's folder is in the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(operation + "/media_unzip_cache"), fs::directory_iterator()), 1);
}

// With the cache on, all four calls lead to the same folder and race to make it; each must return
// 0, whether it made the folder or found another's.
TEST_F(Unzip, ConcurrentUnpacksIntoOneTargetLeaveOneCompleteTree) {
  Init(true);
  const std::string good = corpus_ + "/good.zip";
  constexpr int kThreads = 4;
  std::vector<int> codes(kThreads, -1);
  std::vector<std::string> targets(kThreads, out_ + "/target");
  {
    // The jthreads join at the end of this block, so the results are read only after every unpack
    // has ended. Each thread writes its own elements, with `i` copied, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { codes[i] = Operations::Local::Unzip(good, targets[i]); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(targets[i], targets[0]);
  }
  EXPECT_EQ(Listing(targets[0]), Reference(good));
  // No partial folder stays beside the cache entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(targets[0]).parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
