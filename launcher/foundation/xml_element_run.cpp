/*
 * Packs the attribute values of many childless elements of one shape into shared storage. Append
 * joins one element's values into a single stretch of text and notes where it starts and how long
 * each value is, and Value finds a value again by adding up the lengths before it. Both count on
 * m_lengths holding one entry per attribute name for each element, which is why Append checks the
 * count before it stores anything.
 */
#include "launcher/foundation/xml_element_run.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace XML {

std::shared_ptr<ElementRun> ElementRun::Create(std::string name, std::vector<std::string> attributeNames) {
  return std::make_shared<ElementRun>(std::move(name), std::move(attributeNames));
}

ElementRun::ElementRun(std::string name, std::vector<std::string> attributeNames)
    : Node(std::move(name)), m_attributeNames(std::move(attributeNames)) {}

NodePtr ElementRun::Clone() const {
  auto copy = Create(m_text, m_attributeNames);
  std::vector<std::string> values(m_attributeNames.size());
  for (std::size_t e = 0; e < Size(); ++e) {
    for (std::size_t a = 0; a < values.size(); ++a) values[a] = std::string(Value(e, a));
    copy->Append(values);
  }
  return copy;
}

std::size_t ElementRun::AttributeIndex(std::string_view name) const {
  const auto found = std::find(m_attributeNames.begin(), m_attributeNames.end(), name);
  return found == m_attributeNames.end() ? std::string_view::npos
                                         : static_cast<std::size_t>(found - m_attributeNames.begin());
}

void ElementRun::Append(const std::vector<std::string>& values) {
  if (values.size() != m_attributeNames.size()) {
    throw std::invalid_argument("An element of a run needs one value per attribute name");
  }
  std::size_t total = 0;
  for (const std::string& value : values) total += value.size();
  const TextBlocks::Place place = m_values.Reserve(total);
  char* at = m_values.Data(place);
  for (const std::string& value : values) {
    // When the values are empty, total may be 0 and there is no room to write to, so an empty
    // value skips the copy but still records its length.
    if (!value.empty()) std::memcpy(at, value.data(), value.size());
    at += value.size();
    m_lengths.push_back(static_cast<std::uint32_t>(value.size()));
  }
  m_places.push_back(place);
}

std::string_view ElementRun::Value(std::size_t element, std::size_t attribute) const {
  const TextBlocks::Place place = m_places.at(element);
  // With the names hash and path, element 2 has its lengths at 4 and 5, and its path starts
  // m_lengths[4] bytes into its place.
  const std::size_t first = element * m_attributeNames.size();
  std::size_t offset = 0;
  for (std::size_t a = 0; a < attribute; ++a) offset += m_lengths[first + a];
  return std::string_view(m_values.Data(place) + offset, m_lengths.at(first + attribute));
}

}  // namespace XML
