// The checker's XML files (manifests, release information, report), read and
// written by paths that a medium or a caller chooses. Every file goes through
// platform::RegularFile: no link is followed at the file itself, no FIFO or
// device blocks the run, and what is read or written is the regular file
// examined.
//
// What a manifest may cost is bounded before anything else looks at it: the
// signature check serialises the whole tree, with an indentation that grows
// with each level, so a small file nested very deep would cost time and memory
// with the square of its depth. A manifest holds Media, CDs, CD and File (or
// RelData and the release information's own few levels); a file larger than
// kMaxXmlFileBytes or nested deeper than kMaxManifestDepth is refused at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/foundation/xml_element.h"

inline constexpr std::uint64_t kMaxXmlFileBytes = 512u << 20;
inline constexpr std::size_t kMaxManifestDepth = 64;

enum class XmlFileRead {
  kRead,
  kNotOpened,  // no regular file could be opened at the path
  kRefused,    // too large, too deep or malformed; `error` says why
};

// Reads and parses the file; the tree may be at most maxDepth elements deep
// (the root is at depth 1).
XmlFileRead ReadXmlFile(const std::string& path, std::size_t maxDepth, XML::ElementPtr& root, std::string& error);

// A manifest, read as ReadXmlFile reads it with kMaxManifestDepth, but with
// the File elements of each CD element kept in runs (XML::ElementRun): a
// manifest of a million files is held at little more than its paths and
// hashes, and serialises to the same text for its signature check.
XmlFileRead ReadManifestFile(const std::string& path, XML::ElementPtr& root, std::string& error);

// The number of element levels of the tree, without recursion.
std::size_t ElementDepth(const XML::Element& root);

// Writes the declaration and the tree (XML::Writer). `opened` tells whether
// the file could be opened; false is returned when it could not, or when
// writing or closing it failed.
bool WriteXmlFile(const std::string& path, const XML::Element& root, bool& opened);
