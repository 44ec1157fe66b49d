// Known folders of a user, named by their identifier (a GUID), and the text
// form of a GUID. On Linux the one known folder the launcher asks for, the
// desktop, comes from the user's XDG user-dirs file (platform/user_dirs.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ToolBox {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

// {b4bfcc3a-db2c-424c-b029-7fe99a87c641}
inline constexpr Guid FOLDERID_Desktop = {0xB4BFCC3Au, 0xDB2Cu, 0x424Cu,
                                          {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", 38 characters, lower case.
std::string GuidToString(const Guid& id);

// The path of the known folder `id` of the calling user, or, with a
// session, of the user logged on in that session; true when found, with
// `out` set. A session's user can only be acted for by root (false for
// other callers, as for an unknown session). A known folder other than the
// desktop is not found. `out` is unchanged on failure.
bool GetKnownFolderIdValue(const Guid& id, std::string& out, std::optional<std::uint32_t> sessionId = std::nullopt);

}  // namespace ToolBox
