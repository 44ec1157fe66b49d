// A run of sibling elements kept without a node each: elements of one name,
// with the same attribute names in the same order and no children, that
// follow each other among their parent's children. A manifest of a million
// files lists a million such File elements; as a run they cost their
// attribute values and a few bytes each, where elements cost a node, an
// attribute list and a text object per value.
//
// The reader makes runs only when asked (Reader::KeepInRuns); the writer
// writes each element of a run as it writes a childless element, so a tree
// read with runs serialises to the very text of the same tree read without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation/text_blocks.h"
#include "launcher/foundation/xml_element.h"

namespace XML {

class ElementRun final : public Node {
 public:
  static std::shared_ptr<ElementRun> Create(std::string name, std::vector<std::string> attributeNames);

  ElementRun(std::string name, std::vector<std::string> attributeNames);

  NodePtr Clone() const override;
  NodeType GetType() const override { return NodeType::ElementRun; }

  // The attribute names of every element of the run, in order; a name may
  // be there twice, as an element read may hold it twice.
  const std::vector<std::string>& AttributeNames() const { return m_attributeNames; }
  // The place of the first attribute with that name, or npos.
  std::size_t AttributeIndex(std::string_view name) const;

  std::size_t Size() const { return m_places.size(); }
  // Appends an element: one value per attribute name, in their order.
  void Append(const std::vector<std::string>& values);
  // The value of an element's attribute, by their places; valid as long as
  // the run lives.
  std::string_view Value(std::size_t element, std::size_t attribute) const;

 private:
  std::vector<std::string> m_attributeNames;
  // Each element's values follow each other in the store, where the element's
  // place says.
  TextBlocks m_values;
  std::deque<TextBlocks::Place> m_places;
  // The length of each value, element after element.
  std::deque<std::uint32_t> m_lengths;
};

}  // namespace XML
