#include "launcher/mediachecker/zyl_ins_media_checker.h"

ZYLInsMediaChecker::ZYLInsMediaChecker() = default;

// The key handles and the records go with their owners.
ZYLInsMediaChecker::~ZYLInsMediaChecker() = default;

CDInfo& ZYLInsMediaChecker::GetCDInfo(int iCDId) {
  for (CDInfo& info : m_cdInfos) {
    if (info.m_id == iCDId) return info;
  }
  return m_cdInfos.emplace_back(iCDId);
}
