#include "launcher/mediachecker/checker_xml_file.h"

#include <utility>
#include <vector>

#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"
#include "platform/file_system.h"

std::size_t ElementDepth(const XML::Element& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<XML::ElementPtr, std::size_t>> pending;
  deepest = 1;
  for (const XML::ElementPtr& child : root.GetChildElements()) pending.emplace_back(child, 2);
  while (!pending.empty()) {
    auto [element, depth] = std::move(pending.back());
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    for (const XML::ElementPtr& child : element->GetChildElements()) pending.emplace_back(child, depth + 1);
  }
  return deepest;
}

XmlFileRead ReadXmlFile(const std::string& path, std::size_t maxDepth, XML::ElementPtr& root, std::string& error) {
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

bool WriteXmlFile(const std::string& path, const XML::Element& root, bool& opened) {
  platform::RegularFile file;
  opened = !platform::RegularFile::OpenForWriting(path, file);
  if (!opened) return false;
  XML::Writer writer;
  bool written = true;
  writer.ToPieces(root, true, [&](const std::string& piece) {
    written = written && !file.WriteAll(piece.data(), piece.size());
  });
  // A file cut short (a full disk) must not pass for a written one.
  return !file.Close() && written;
}
