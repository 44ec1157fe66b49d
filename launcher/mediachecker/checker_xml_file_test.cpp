#include "launcher/mediachecker/checker_xml_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "platform/sanitizers.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

std::string Nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<a>";
  for (std::size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

constexpr bool kAddressSanitizer = platform::kAddressSanitizer;

}  // namespace

TEST(CheckerXmlFileTest, WhatIsReadAndWhatIsRefused) {
  TempFolder folder;
  const std::string p = folder.Path();
  WriteFile(p + "/ok.xml", "<?xml version=\"1.0\"?>\n" + Nested(kMaxManifestDepth));
  WriteFile(p + "/deep.xml", Nested(kMaxManifestDepth + 1));
  WriteFile(p + "/broken.xml", "<Media>");
  fs::create_symlink(p + "/ok.xml", p + "/link.xml");
  // The manifest of a medium of a million files is larger than 64 MiB.
  WriteFile(p + "/large.xml", "<?pad " + std::string(65u << 20, 'a') + "?>\n<Media/>");
  ASSERT_EQ(RunCommand("mkfifo " + ShellQuote(p + "/fifo.xml") + " && truncate -s 513M " + ShellQuote(p + "/big.xml")),
            "");
  struct Case {
    const char* name;
    XmlFileRead result;
    std::string error;
  };
  const Case cases[] = {
      {"ok.xml", XmlFileRead::kRead, ""},
      {"deep.xml", XmlFileRead::kRefused, "The elements are nested deeper than 64 levels."},
      {"large.xml", XmlFileRead::kRead, ""},
      {"big.xml", XmlFileRead::kRefused, "The file is larger than 536870912 bytes."},
      {"broken.xml", XmlFileRead::kRefused, "Not all opened tags are closed (1 remaining) (line 1)\n"},
      {"link.xml", XmlFileRead::kNotOpened, ""},
      {"fifo.xml", XmlFileRead::kNotOpened, ""},  // at once: nobody writes to it
      {"missing.xml", XmlFileRead::kNotOpened, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XML::ElementPtr root;
    std::string error;
    EXPECT_EQ(ReadXmlFile(p + "/" + c.name, kMaxManifestDepth, root, error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(root != nullptr, c.result == XmlFileRead::kRead);
  }
  XML::ElementPtr root;
  std::string error;
  ASSERT_EQ(ReadXmlFile(p + "/ok.xml", kMaxManifestDepth, root, error), XmlFileRead::kRead);
  EXPECT_EQ(ElementDepth(*root), kMaxManifestDepth);

  // A manifest keeps its File elements in runs: they count for its depth.
  for (const std::size_t depth : {kMaxManifestDepth, kMaxManifestDepth + 1}) {
    std::string text;
    for (std::size_t i = 2; i < depth; ++i) text += "<a>";
    text += "<CD><File hash=\"h\" path=\"/p\"/></CD>";
    for (std::size_t i = 2; i < depth; ++i) text += "</a>";
    WriteFile(p + "/files.xml", text);
    error.clear();
    EXPECT_EQ(ReadManifestFile(p + "/files.xml", root, error),
              depth > kMaxManifestDepth ? XmlFileRead::kRefused : XmlFileRead::kRead)
        << depth << error;
    if (root) {
      EXPECT_EQ(ElementDepth(*root), depth);
    }
  }
  ASSERT_EQ(ReadXmlFile(p + "/ok.xml", kMaxManifestDepth, root, error), XmlFileRead::kRead);

  // Written through no link and into no FIFO; a regular file is replaced.
  bool opened = true;
  EXPECT_FALSE(WriteXmlFile(p + "/link.xml", *root, opened));
  EXPECT_FALSE(opened);
  EXPECT_FALSE(WriteXmlFile(p + "/fifo.xml", *root, opened));
  EXPECT_FALSE(opened);
  EXPECT_TRUE(WriteXmlFile(p + "/big.xml", *XML::Element::Create("R"), opened));
  EXPECT_EQ(ReadFile(p + "/big.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R/>");
  ExpectWellFormedXml({p + "/ok.xml", p + "/big.xml"});
}

TEST(CheckerXmlFileTest, ADeepUnsignedManifestIsRefusedAtOnceWithBoundedMemory) {
  // 350 KB nested 50 000 deep: serialised for its signature check it would
  // take gigabytes. The console checker runs under a memory limit: the address
  // sanitizer's own limit in a sanitized build (its shadow memory rules out
  // ulimit -v), ulimit -v otherwise.
  TempFolder folder;
  const std::string root = folder.Path() + "/media";
  MakeMedium(root, 1);
  WriteFile(root + "/1/0data/MediaContent.xml",
            "<Media ZYLHachageSomme=\"SHA256_v1_\" cdid=\"1\" checkerVersion=\"1.1\"><RelData>" + Nested(50000) +
                "</RelData><CDs><CD><File hash=\"0\" path=\"/1.txt\"/></CD></CDs></Media>");
  const std::string report = folder.Path() + "/report.xml";
  std::string command = kAddressSanitizer
                            ? "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=400\" "
                            : "ulimit -v 1048576 && ";
  command += ShellQuote(CheckerProgram());
  for (const std::string& argument : {std::string("-CD1Path"), root + "/1", std::string("-xml"), report,
                                      std::string("-nogui"), std::string("-noUserInput")}) {
    command += " " + ShellQuote(argument);
  }
  int status = -1;
  const std::string output = RunCommand(command + " </dev/null 2>&1", &status);
  EXPECT_EQ(status, 2) << output.substr(0, 2000);
  // The run ends normally, at the volume discovery that found no manifest it
  // could use: it never reached the signature check, and never ran out of
  // memory on the way.
  EXPECT_NE(output.find("Error\n{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: \"" + root +
                        "/1/0data/MediaContent.xml\" input file is missing or cannot be accessed."),
            std::string::npos)
      << output.substr(0, 2000);
  // The reason, as the reading of the manifest gives it.
  ZYLInsMediaChecker checker;
  ZYLInsMediaCheckerOptionVerifier verifier(checker);
  EXPECT_EQ(verifier.ExtractMediaContent(root + "/1/0data/MediaContent.xml"), nullptr);
  EXPECT_EQ(checker.GetErrorMessage(), "{ZYLInsMediaCheckerOptionVerifier::ExtractMediaContent}: Failed to parse the "
                                       "file at: \"" +
                                           root + "/1/0data/MediaContent.xml\" The elements are nested deeper than 64 "
                                                  "levels.");
  ExpectWellFormedXml({report});
}
