// The legacy login panel's own resources, compiled into the program: its
// login page, shown when the panel has no start URL.
//
// The page is addressed as "res://ZYLSysDlg/104" (the scheme and the host
// without case); the browser host serves it under the "res" scheme of the
// panel's web context. The page reads its own query: "?Realm=R" shows the
// line "Realm: R" (decoded, set as text, never as markup).
#pragma once

#include <string>
#include <string_view>

// The start URL of a panel without one.
inline constexpr std::string_view kZYLSysDlgLoginPageUrl = "res://ZYLSysDlg/104";

// The page of a resource address and its MIME type; the query and fragment
// are the page's own business. False for any other address or resource.
bool ZYLSysDlgResource(std::string_view uri, std::string* bytes, std::string* mimeType);
