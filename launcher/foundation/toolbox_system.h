// System texts: the machine's architecture and operating system, the
// platform code, the texts of error numbers and result codes, and the access
// rules built from a security-descriptor text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ToolBox {

// The process's arguments as it was started (program first), UTF-8; read
// once per process. Throws ZYLInsException "CommandLineToArgv failed." when
// they cannot be read.
std::vector<std::string> GetCommandLineArgs();

// ToolBox::File::GetOsArchitecture, computed once per process.
std::string GetOsArchitectureCached();
// ToolBox::File::GetOsDistribution, computed once per process.
std::string GetOsDistributionCached();
// The platform code of this operating system: "linux_x64".
std::string GetOsCode();
// What ends the file name of a program: nothing on Linux (Windows names end in
// ".exe"). Every text that names a program file is built with it.
inline constexpr const char* kExecutableSuffix = "";

// The system text of a Windows-style error number, without line ends. A
// number that has no text gives the failure text
// "[ToolBox::GetWinErrorMsg] FormatMessageW failed with error code [...] ...".
std::string GetWinErrorMsg(std::uint32_t code);
// The same for a failure of the platform layer: the Linux text of its errno.
std::string GetWinErrorMsg(const platform::Error& error);
// "(winerr [" + number + "]: " + text + ")" for the thread's last error.
std::string GetLastErrorText();
// The name of a standard COM result code, else "HRESULT [" + signed decimal + "]".
std::string GetHResultName(std::int32_t result);

namespace Security {

// What a security-descriptor (SDDL) text grants, in the terms of this
// system: rights of root (LocalSystem and the Administrators) and of the
// other local users (interactive, authenticated or all users), as read (4),
// write (2) and execute (1) bits. The object's own user always keeps full
// rights. A text that cannot be read leaves `valid` false, and then grants
// nothing to anyone else: the check fails closed.
struct SecurityAttributes {
  bool inheritHandle = false;
  bool valid = false;
  unsigned rootRights = 0;
  unsigned userRights = 0;

  // File mode bits for an object (a file, socket or folder) made with these
  // rules: the owner rwx (rw- for a file), group and others the users' rights
  // (with execute on a folder whenever read is granted, so it can be entered).
  std::uint32_t Mode(bool folder) const;
  // Whether a peer of that user id may use the object with the wanted rights
  // (4 read, 2 write, 1 execute), the object belonging to ownerUid.
  bool AllowsPeer(std::uint32_t peerUid, std::uint32_t ownerUid, unsigned wanted) const;
};

// Reads the SDDL text's DACL: allow and deny entries for the trustees SY, BA
// (root), IU, AU, WD, BU (local users), AN, NS, NU (network and anonymous
// logons, which cannot reach a local object), with the rights GA, GR, GW, GX,
// FA, FR, FW, FX. Anything else makes the attributes invalid.
void BuildSecurityAttributes(const std::string& sddl, SecurityAttributes& attributes);

}  // namespace Security

}  // namespace ToolBox
