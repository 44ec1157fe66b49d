/*
 * Checks the hash against known digests, against the system's sha256sum command and against itself
 * when the same message arrives in pieces, from a stream or through a copied object. The fixture
 * gives each of its tests a folder for the files that the command reads, and removes it
 * afterwards.
 */
#include "launcher/foundation/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The same size and seed give the same bytes on every run, so a failure can be repeated.
std::string Bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) {
    c = static_cast<char>(random() & 0xFF);
  }
  return data;
}

std::string HashOf(const std::string& data) {
  ZYLInsSha256 sha;
  sha.Update(data);
  return sha.Final();
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("sha256_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  fs::path Write(const std::string& name, const std::string& data) const {
    const fs::path file = m_folder / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before sha256sum or a reader opens it.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return file;
  }

  // The digest that the system's sha256sum prints for the file.
  std::string Sha256Sum(const fs::path& file) const {
    const fs::path out = m_folder / "sum.txt";
    const std::string command = "sha256sum '" + file.string() + "' > '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) {
      // This text can't equal a 64-character digest, so the comparison fails and shows the cause.
      return "sha256sum failed";
    }
    std::string digest;
    // Extraction stops at white space, which leaves out the file name printed after the digest.
    std::ifstream(out) >> digest;
    return digest;
  }

  fs::path m_folder;
};

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(HashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(Sha256File, EqualsSha256SumAroundBlockEdges) {
  // Padding needs at least 9 bytes in 64-byte blocks: 55 + 9 = 64 fits one block, while 56 spills
  // into a second. 119 and 120 do the same at 128.
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1 << 20}) {
    const std::string data = Bytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(HashOf(data), Sha256Sum(Write("data", data))) << size;
  }
}

TEST_F(Sha256File, StreamedFileEqualsSha256Sum) {
  // Three whole read blocks and a short one.
  const std::string data = Bytes(3 * 65536 + 1000);
  const fs::path file = Write("streamed.bin", data);
  std::ifstream in(file, std::ios::binary);
  ZYLInsSha256 sha;
  sha.Update(in);
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(sha.Final(), Sha256Sum(file));
  EXPECT_EQ(sha.Final(), HashOf(data));
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  const std::string data = Bytes(5000);
  ZYLInsSha256 sha;
  std::size_t offset = 0;
  // The piece lengths run 0, 3, 24, 40, 21 and so on, below 131. Zero is followed by 3, so the
  // loop can't stall on empty pieces.
  for (std::size_t piece = 0; offset < data.size(); piece = (piece * 7 + 3) % 131) {
    const std::size_t length = std::min(piece, data.size() - offset);
    sha.Update(data.data() + offset, length);
    offset += length;
  }
  // Neither call may change the digest: the first has no data despite its length, the second has
  // data but no length.
  sha.Update(nullptr, 10);
  sha.Update(data.data(), 0);
  EXPECT_EQ(sha.Final(), HashOf(data));
}

TEST(Sha256, FinalLeavesTheMessageOpen) {
  ZYLInsSha256 sha;
  sha.Update("ab");
  const std::string first = sha.Final();
  // A second call without new data must agree, which shows that the first did not finish the
  // running state.
  EXPECT_EQ(sha.Final(), first);
  EXPECT_EQ(first, HashOf("ab"));
  sha.Update(std::string("c"));
  EXPECT_EQ(sha.Final(), HashOf("abc"));
  sha.Reset();
  EXPECT_EQ(sha.Final(), HashOf(""));
}

TEST(Sha256, CopiesGoOnIndependently) {
  ZYLInsSha256 sha;
  sha.Update("ab");
  ZYLInsSha256 copy(sha);
  copy.Update("c");
  sha.Update("d");
  EXPECT_EQ(copy.Final(), HashOf("abc"));
  EXPECT_EQ(sha.Final(), HashOf("abd"));
  // Assignment must discard the "abc" state that copy already holds.
  copy = sha;
  EXPECT_EQ(copy.Final(), HashOf("abd"));
}

TEST(Sha256, StreamsAddTheirRemainingContent) {
  const std::string data = Bytes(70000);
  std::istringstream in(data);
  // Leaves 69900 bytes, read as one block of 65536 and one of 4364.
  in.ignore(100);
  ZYLInsSha256 sha;
  sha.Update(in);
  EXPECT_EQ(sha.Final(), HashOf(data.substr(100)));

  std::istringstream failed(data);
  // The data is still there, but the failed state must keep it from being read.
  failed.setstate(std::ios::failbit);
  ZYLInsSha256 untouched;
  untouched.Update(failed);
  EXPECT_EQ(untouched.Final(), HashOf(""));
}

}  // namespace
