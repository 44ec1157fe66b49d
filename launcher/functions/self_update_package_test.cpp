/*
 * Runs three text helpers over tables of literal inputs: the download's file name, the signature's
 * URL and the comparison of MD5 texts. Each row is independent and needs neither network nor
 * files.
 */
#include "launcher/functions/self_update_package.h"

#include <gtest/gtest.h>


namespace {

using namespace FunctionalCore;

TEST(SelfUpdatePackage, FileNameFromTheUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://dl.quorvane.com/l/orvalon_2.1_amd64.deb", "orvalon_2.1_amd64.deb"},
      {"https://dl.quorvane.com/l/pkg.msi?x=1", "pkg.msi"},
      {"pkg.deb?x=1", "pkg.deb"},  // no "/": from the start
      // Cut at the last "?" only: the name keeps a "?", which no file name holds.
      {"https://dl.quorvane.com/l/pkg.deb?a=1?b=2", std::nullopt},
      // A "?" at the name's start is not cut.
      {"https://dl.quorvane.com/l/?x=1", std::nullopt},
      {"https://dl.quorvane.com/l/", std::nullopt},
      {"https://dl.quorvane.com/l/..", std::nullopt},
      {"https://dl.quorvane.com/l/.", std::nullopt},
      {"https://dl.quorvane.com/l/a\\b.deb", std::nullopt},
      {"https://dl.quorvane.com/l/a:b.deb", std::nullopt},
  };
  // Comparing the optional itself keeps "no name" apart from an empty name: a helper returning ""
  // for a URL that ends in "/" would fail here.
  for (const Case& c : cases) EXPECT_EQ(PackageFileName(c.url), c.name) << c.url;
}

TEST(SelfUpdatePackage, SignatureUrlAddsTheSuffixToThePath) {
  // In the second row the query holds a "/" of its own; the suffix must still land before the "?",
  // not at the end of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"https://dl.quorvane.com/l/pkg.deb", "https://dl.quorvane.com/l/pkg.deb.p7s"},
      {"https://dl.quorvane.com/l/pkg.deb?t=1&u=/x", "https://dl.quorvane.com/l/pkg.deb.p7s?t=1&u=/x"},
      {"https://dl.quorvane.com/l/pkg.deb#f", "https://dl.quorvane.com/l/pkg.deb.p7s#f"},
  };
  for (const auto& [url, signature] : cases) EXPECT_EQ(SignatureUrl(url), signature) << url;
}

TEST(SelfUpdatePackage, HashComparisonIgnoresOnlyTheCaseOfLetters) {
  const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
  // One digit fewer, one digit more and a leading space must all fail, so neither a prefix match
  // nor trimming is allowed.
  struct Case {
    std::string expected;
    bool matches;
  } cases[] = {
      {md5, true},
      {"9E107D9D372BB6826BD81D3542A419D6", true},
      {"9e107d9d372bb6826bd81d3542a419d", false},
      {"9e107d9d372bb6826bd81d3542a419d60", false},
      {" 9e107d9d372bb6826bd81d3542a419d6", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageHashMatches(md5, c.expected), c.matches) << c.expected;
  // Equal texts are not enough: two empty ones must not match, or a missing hash would pass.
  EXPECT_FALSE(PackageHashMatches("", ""));
}

}  // namespace
