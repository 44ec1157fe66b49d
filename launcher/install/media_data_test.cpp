/*
 * Pins down the JSON and text forms of MediaInfo, its two ways of construction and its download
 * bound. Sample supplies a fully filled record through the field constructor, and Parse turns
 * literal JSON into the value that the other constructor takes. Together they allow a round trip
 * from record to text and back, and refusals are checked by both the type and the text of the
 * exception.
 */
#include "launcher/install/media_data.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "launcher/foundation/json_driver.h"

namespace {

// The label is upper case, and the hot fix flag is true so that a flag lost on the way through
// JSON would show up against the default false.
MediaInfo Sample(const std::string& desc, std::int64_t size) {
  return MediaInfo("https://dl.example/pkg_A.zip?t=1", "pkg_A.zip", "0123abcd", size, "MD5", "https://dl.example/caf",
                   desc, true, "20240131T120000Z");
}

// Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. A failed
// parse is therefore recorded and the root is still returned.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// Compares whole strings, so a change in key order, spacing or the writing of empty texts fails
// here. The default record shows the other end: null texts, label 0 and size "0".
TEST(MediaInfo, JsonAndTextFormsByteForByte) {
  EXPECT_EQ(Sample("", 1073741824).ToJSON()->ToString(),
            "{\"fileName\": \"pkg_A.zip\", \"downloadLink\": \"https://dl.example/pkg_A.zip?t=1\", \"desc\": null, "
            "\"cafDownloadLink\": \"https://dl.example/caf\", \"hash\": \"0123abcd\", \"hashAlgorithmLabel\": 1, "
            "\"codelevel\": \"20240131T120000Z\", \"size\": \"1073741824\", \"isHF\": true}");
  EXPECT_EQ(Sample("Base", -1048576).ToString(),
            "MediaInfo [fileName=pkg_A.zip, downloadLink=https://dl.example/pkg_A.zip?t=1, desc=Base, "
            "cafDownloadLink=https://dl.example/caf, hash=0123abcd, hashAlgorithmLabel=1, codelevel=20240131T120000Z, "
            "size=-1048576, isHF=true, isValid=true]");
  EXPECT_EQ(MediaInfo().ToString(),
            "MediaInfo [fileName=, downloadLink=, desc=, cafDownloadLink=, hash=, hashAlgorithmLabel=0, codelevel=, "
            "size=0, isHF=false, isValid=false]");
  EXPECT_EQ(MediaInfo().ToJSON()->ToString(),
            "{\"fileName\": null, \"downloadLink\": null, \"desc\": null, \"cafDownloadLink\": null, \"hash\": null, "
            "\"hashAlgorithmLabel\": 0, \"codelevel\": null, \"size\": \"0\", \"isHF\": false}");
}

TEST(MediaInfo, ConstructorAcceptsOnlyTheMd5Label) {
  for (const char* label : {"MD5", "md5", "Md5"}) {
    const MediaInfo media("u", "f", "h", 1, label, "", "", false, "");
    EXPECT_EQ(media.GetHashAlgorithm(), MediaInfo::kMd5) << label;
    EXPECT_TRUE(media.IsValid());
  }
  try {
    MediaInfo("u", "f", "h", 1, "SHA256", "", "", false, "");
    FAIL() << "no exception";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "Invalid hash algorithm label [SHA256]");
  }
}

TEST(MediaInfo, HelperReadsTheJsonFormBack) {
  // An empty desc and a negative size are the delicate values: the first travels as null and must
  // come back empty, the second must keep its sign.
  const MediaInfo written = Sample("", -5);
  // Through text, as the record travels to the helper.
  const MediaInfo read(Parse(written.ToJSON()->ToString()));
  EXPECT_EQ(read.ToString(), written.ToString());
  EXPECT_EQ(read.GetDesc(), "");
  EXPECT_EQ(read.GetSize(), -5);
  EXPECT_TRUE(read.IsHF());

  // The braces matter: with round ones this line would declare a function instead of a record.
  const MediaInfo fromNull(JSON::ValuePtr{});
  EXPECT_FALSE(fromNull.IsValid());
  EXPECT_EQ(fromNull.ToString(), MediaInfo().ToString());
}

TEST(MediaInfo, HelperRefusesBadLabelsAndSizes) {
  struct Case {
    std::string json;
    std::string error;  // the exception's text
  };
  // The label is checked before the size, so the first three rows carry a usable size and the
  // others a valid label. Each row then reaches just the check it is meant for. The Number 12 is
  // refused because only a String is read as a size.
  const Case cases[] = {
      {R"({"hashAlgorithmLabel": "md5", "size": "1"})", "Invalid hash algorithm label id [0]"},
      {R"({"size": "1"})", "Invalid hash algorithm label id [0]"},
      {R"({"hashAlgorithmLabel": 2, "size": "1"})", "Invalid hash algorithm label id [2]"},
      {R"({"hashAlgorithmLabel": 1})", "stoll"},
      {R"({"hashAlgorithmLabel": 1, "size": ""})", "stoll"},
      {R"({"hashAlgorithmLabel": 1, "size": 12})", "stoll"},
      {R"({"hashAlgorithmLabel": 1, "size": "MB"})", "stoll"},
      {R"({"hashAlgorithmLabel": 1, "size": "99999999999999999999"})", "stoll"},
  };
  for (const auto& c : cases) {
    try {
      MediaInfo media(Parse(c.json));
      FAIL() << c.json << " gave " << media.ToString();
    } catch (const std::exception& error) {
      // Searches for a part of the text, as the full wording of a std::stoll error differs between
      // standard libraries.
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.json << ": " << error.what();
    }
  }
  // The table catches any std::exception, so the exact types are checked separately here.
  EXPECT_THROW(MediaInfo(Parse(R"({"hashAlgorithmLabel": 1})")), std::invalid_argument);
  EXPECT_THROW(MediaInfo(Parse(R"({"hashAlgorithmLabel": 1, "size": "99999999999999999999"})")), std::out_of_range);
  EXPECT_THROW(MediaInfo(Parse(R"({"hashAlgorithmLabel": "md5", "size": "1"})")), std::range_error);
}

// The most bytes the helper's download and the daemon's strongbox copy take:
// the announced size, the next whole MiB for a size of whole MiB.
TEST(MediaInfo, TheDownloadBoundIsTheAnnouncedSize) {
  // The rows sit around the rounding rule: 1048575 is one byte short of a mebibyte and stays as it
  // is, while 3145728 is exactly three and may grow to four, 4194304. Both -5 and 0 allow nothing.
  const struct {
    std::int64_t size;
    std::uint64_t bound;
  } cases[] = {{-5, 0}, {0, 0}, {5000, 5000}, {1048575, 1048575}, {1048576, 2097152}, {3145728, 4194304}};
  for (const auto& c : cases) {
    EXPECT_EQ(Sample("d", c.size).GetDownloadBound(), c.bound) << c.size;
  }
}

}  // namespace
