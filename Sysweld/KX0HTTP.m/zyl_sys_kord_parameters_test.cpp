/*
 * Checks the parameter table, its hash, the zlib code mapping and the two compression wrappers.
 * Hash expectations are worked out separately from the code under test, and the streams are
 * exchanged with Python's zlib in both directions, so an error shared by both wrappers would not
 * cancel itself out. The length arguments are capacity on entry and result on return, which is why
 * each wrapper call gets a variable set just before it.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

using http_testing::ScratchFolder;

TEST(ZYLSysKordParameterTable, FirstValueWinsEveryAddCountsKeysCompareExactly) {
  ZYLSysKordParameterTable table;
  // An empty table answers null, the same as an unknown key.
  EXPECT_EQ(table.Find("MaxPacketSize"), nullptr);
  EXPECT_EQ(table.Add("MaxPacketSize", "5000000"), S_OK);
  ASSERT_NE(table.Find("MaxPacketSize"), nullptr);
  EXPECT_STREQ(table.Find("MaxPacketSize"), "5000000");
  // Differs in case alone, and must not be found.
  EXPECT_EQ(table.Find("maxpacketsize"), nullptr);
  // A duplicate key reports success although its value is dropped; the next two lines show the old
  // value kept and the count raised to 2.
  EXPECT_EQ(table.Add("MaxPacketSize", "12"), S_OK);
  EXPECT_STREQ(table.Find("MaxPacketSize"), "5000000");
  EXPECT_EQ(table.Count(), 2);
  // Many keys: the set grows and every value stays reachable.
  for (int i = 0; i < 200; ++i) {
    // The value is seven times the key's number, so an entry returned for the wrong key shows up
    // in the comparison.
    ASSERT_EQ(table.Add(("Key" + std::to_string(i)).c_str(), std::to_string(i * 7).c_str()), S_OK);
  }
  for (int i = 0; i < 200; ++i) EXPECT_STREQ(table.Find(("Key" + std::to_string(i)).c_str()), std::to_string(i * 7).c_str());
  // 200 new keys on top of the 2 earlier Adds, one of which was the duplicate; the set itself
  // holds 201 entries.
  EXPECT_EQ(table.Count(), 202);
  // The value is the caller's bytes as given, copied.
  std::string value = "a\tb c";
  ASSERT_EQ(table.Add("Raw", value.c_str()), S_OK);
  // Changing the caller's buffer after Add shows that the table does not point into it.
  value[0] = 'z';
  EXPECT_STREQ(table.Find("Raw"), "a\tb c");
}

TEST(ZYLSysKordParameter, HashIsDjb2OverSignedBytes) {
  EXPECT_EQ(ZYLSysKordParameter::HashOf(""), 5381);
  EXPECT_EQ(ZYLSysKordParameter::HashOf("a"), 177670);  // 5381 * 33 + 97
  // A byte above 0x7F counts as negative: 5381 * 33 - 61 for 0xC3.
  EXPECT_EQ(ZYLSysKordParameter::HashOf("\xC3"), 5381 * 33 - 61);
  // 32-bit wrapping, checked against the same sum in 64 bits cut to 32.
  const std::string text = "SessionIdentifierThatIsLong";
  std::int64_t wide = 5381;
  // Cutting to 32 bits after each byte keeps `wide` below 2^32, so the product with 33 fits easily
  // in 64 bits and no signed overflow can occur.
  for (char c : text) wide = static_cast<std::int64_t>(static_cast<std::uint32_t>(wide * 33 + static_cast<signed char>(c)));
  EXPECT_EQ(ZYLSysKordParameter::HashOf(text.c_str()), static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)));
  // The constructor hashes the key, not the value: this is the number for "a" from above.
  EXPECT_EQ(ZYLSysKordParameter("a", "v").Hash(), 177670);
}

// The expected codes need the cast because constants with the top bit set do not fit the signed
// literal range. -7 is the first value below Z_VERSION_ERROR, which is -6.
TEST(QALSysZlib, ResultTable) {
  struct Row {
    int zlib;
    ZYLSysResult expected;
  } rows[] = {
      {Z_OK, 0},
      {Z_STREAM_END, 0},
      {Z_NEED_DICT, 0},
      {Z_STREAM_ERROR, static_cast<ZYLSysResult>(0x8FFE0057u)},
      {Z_DATA_ERROR, static_cast<ZYLSysResult>(0x8FFE000Du)},
      {Z_MEM_ERROR, static_cast<ZYLSysResult>(0x8FFE0008u)},
      {Z_BUF_ERROR, static_cast<ZYLSysResult>(0x8FFE007Au)},
      {Z_VERSION_ERROR, static_cast<ZYLSysResult>(0x8FFE000Bu)},
      {-7, E_UNEXPECTED},
      {-100, E_UNEXPECTED},
  };
  for (const Row& row : rows) EXPECT_EQ(QALSysZlibResult(row.zlib), row.expected) << row.zlib;
  // Z_ERRNO: the thread's last error through the layer's table, facility 7.
  errno = ENOENT;
  // errno must be set right before this call, as the mapping reads it then and a call in between
  // might change it.
  EXPECT_EQ(QALSysZlibResult(Z_ERRNO), static_cast<ZYLSysResult>(0x80070002u));
  errno = EACCES;
  EXPECT_EQ(QALSysZlibResult(Z_ERRNO), static_cast<ZYLSysResult>(0x80070005u));
}

TEST(QALSysZlib, PythonReadsOursAndWeReadPythons) {
  ScratchFolder scratch;
  std::string text;
  // The numbers repeat every 977 lines, so the text has enough repetition for the compressed size
  // to come out smaller.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 31 % 977) + "\n";
  std::vector<char> packed(QALSysCompressBound(text.size()));
  EXPECT_EQ(packed.size(), static_cast<std::size_t>(compressBound(text.size())) + 6);
  // Goes in as the full capacity and comes back as the stream's length; what lies behind that
  // length in `packed` must not reach the file.
  std::size_t packedLength = packed.size();
  ASSERT_EQ(QALSysCompress(text.data(), text.size(), packed.data(), &packedLength), S_OK);
  EXPECT_LT(packedLength, text.size());
  const std::string ours = scratch.Write("ours.z", std::string(packed.data(), packedLength));
  const std::string plain = scratch.Write("plain.txt", text);
  // One Python run: it reads our stream and writes its own.
  const std::string theirs = scratch.Path() + "/theirs.z";
  // Python has to print "same" after reading our stream, and in the same run it compresses the
  // plain text at level 9, so the stream read back below was not made with our settings.
  EXPECT_EQ(http_testing::Run("python3 -c \"import sys,zlib; a=zlib.decompress(open(sys.argv[1],'rb').read()); "
                              "b=open(sys.argv[2],'rb').read(); open(sys.argv[3],'wb').write(zlib.compress(b, 9)); "
                              "print('same' if a==b else 'differ')\" '" +
                              ours + "' '" + plain + "' '" + theirs + "'"),
            "same\n");
  std::ifstream in(theirs, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string stream = read.str();
  // Sized to exactly the inflated length, which shows that inflation needs no spare room.
  std::vector<char> inflated(text.size());
  std::size_t inflatedLength = inflated.size();
  ASSERT_EQ(QALSysUncompress(stream.data(), stream.size(), inflated.data(), &inflatedLength), S_OK);
  EXPECT_EQ(std::string(inflated.data(), inflatedLength), text);

  // Too small a destination, and bytes that are not a zlib stream.
  std::size_t shortLength = text.size() / 2;
  // Half the capacity gives the mapped Z_BUF_ERROR, 122 = 0x7A, and not a success with truncated
  // text.
  EXPECT_EQ(QALSysUncompress(stream.data(), stream.size(), inflated.data(), &shortLength),
            static_cast<ZYLSysResult>(0x8FFE007Au));
  const std::string garbage = "this is not a zlib stream at all";
  std::size_t garbageLength = inflated.size();
  // Fails at the stream's header: a zlib stream's first two bytes must form a multiple of 31, and
  // "th" is 0x7468 = 29800, which leaves 9.
  EXPECT_EQ(QALSysUncompress(garbage.data(), garbage.size(), inflated.data(), &garbageLength),
            static_cast<ZYLSysResult>(0x8FFE000Du));
  // Compressing into too small a destination.
  std::size_t tiny = 4;
  // The limit is the 4 passed in, not the larger real size of `packed`. A zlib stream needs 2
  // header and 4 checksum bytes before counting any data, so it cannot fit.
  EXPECT_EQ(QALSysCompress(text.data(), text.size(), packed.data(), &tiny), static_cast<ZYLSysResult>(0x8FFE007Au));
}

}  // namespace
