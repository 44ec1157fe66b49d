/*
 * Reads XML files into element trees under a size and a depth limit, and writes trees back out.
 * Both readers share one path: the size limit applies while the bytes are loaded, the parser then
 * builds the tree, and its depth is measured before the caller receives it. Failures come back as
 * a result value, with a text only when the file was refused.
 */
#include "launcher/mediachecker/checker_xml_file.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "launcher/foundation/xml_element_run.h"
#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"
#include "platform/file_system.h"

std::size_t ElementDepth(const XML::Element& root) {
  std::size_t deepest = 1;
  // An explicit stack keeps a very deep tree from exhausting the call stack; the root enters at
  // depth 1, a child at its parent's depth plus one.
  std::vector<std::pair<const XML::Element*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [element, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const XML::NodePtr& child : element->GetChildrenView()) {
      if (child->GetType() == XML::NodeType::Element) {
        pending.emplace_back(static_cast<const XML::Element*>(child.get()), depth + 1);
      } else if (child->GetType() == XML::NodeType::ElementRun &&
                 static_cast<const XML::ElementRun&>(*child).Size() > 0) {
        // A run is not descended into: one that holds elements adds a single level below its
        // parent, an empty one none.
        deepest = std::max(deepest, depth + 1);
      }
    }
  }
  return deepest;
}

namespace {

XmlFileRead ReadXml(const std::string& path, std::size_t maxDepth, bool fileRuns, XML::ElementPtr& root,
                    std::string& error) {
  // Cleared first, so a caller that reuses its pointer does not find an earlier tree there after a
  // failure.
  root = nullptr;
  std::string content;
  const platform::Error failure = platform::ReadRegularFile(path, kMaxXmlFileBytes, content);
  if (failure.code == platform::kInsufficientBuffer) {
    error = "The file is larger than " + std::to_string(kMaxXmlFileBytes) + " bytes.";
    return XmlFileRead::kRefused;
  }
  if (failure) return XmlFileRead::kNotOpened;
  try {
    XML::Reader reader(std::move(content));
    if (fileRuns) reader.KeepInRuns("CD", "File");
    XML::ElementPtr parsed = reader.Parse()->root;
    if (parsed && ElementDepth(*parsed) > maxDepth) {
      error = "The elements are nested deeper than " + std::to_string(maxDepth) + " levels.";
      return XmlFileRead::kRefused;
    }
    root = std::move(parsed);
  } catch (const std::exception& e) {
    error = e.what();
    return XmlFileRead::kRefused;
  }
  return XmlFileRead::kRead;
}

}  // namespace

XmlFileRead ReadXmlFile(const std::string& path, std::size_t maxDepth, XML::ElementPtr& root, std::string& error) {
  return ReadXml(path, maxDepth, false, root, error);
}

XmlFileRead ReadManifestFile(const std::string& path, XML::ElementPtr& root, std::string& error) {
  return ReadXml(path, kMaxManifestDepth, true, root, error);
}

bool WriteXmlFile(const std::string& path, const XML::Element& root, bool& opened) {
  platform::RegularFile file;
  opened = !platform::RegularFile::OpenForWriting(path, file);
  if (!opened) return false;
  XML::Writer writer;
  bool written = true;
  writer.ToPieces(root, true, [&](const std::string& piece) {
    // After one failed piece the short circuit skips the later writes, even if the writer hands
    // over more pieces.
    written = written && !file.WriteAll(piece.data(), piece.size());
  });
  // A file cut short (a full disk) must not pass for a written one.
  return !file.Close() && written;
}
