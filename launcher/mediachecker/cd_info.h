// The media checker's record of one volume of a medium.
#pragma once

#include <string>

#include "launcher/foundation/xml_element.h"

struct CDInfo {
  explicit CDInfo(int id = -1) : m_id(id) {}

  // The AM volume id as decimal text ("-" in front when negative).
  std::string GetAMCdIdString() const { return std::to_string(m_amCdId); }

  // Orders records by volume number.
  static bool IdLess(const CDInfo& a, const CDInfo& b) { return a.m_id < b.m_id; }

  std::string m_path;                         // folder of the volume
  XML::ElementPtr m_mediaContent;             // root of its MediaContent.xml as read
  XML::ElementPtr m_generatedMediaContent;    // root built in generate mode
  int m_id;                                   // volume number, -1: none
  int m_amCdId = 0;                           // assembly volume that holds it
  int m_numberOfFiles = -1;                   // from volume 1's manifest, -1: unread
  bool m_checkable = false;                   // selected for the check
};
