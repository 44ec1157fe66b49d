// Whether the legacy login panel's browser has reached its start URL.
#pragma once

#include <string>
#include <string_view>

// True when the two addresses name the same page. HTTP and HTTPS addresses
// are parsed: the scheme and the host compare without case, a port equal to
// the scheme's default counts as absent ("https://h:443/x" is
// "https://H/x"), an empty path is "/", and the path, query, fragment and
// user information compare byte for byte ("http://h:8080/x" is not
// "http://h80/x"). Other addresses with "://" ("file:", "res:") compare their
// scheme and authority without case and the rest byte for byte; addresses
// without "://" ("about:blank") compare whole without case. An HTTP(S)
// address that does not parse equals nothing but the same text.
bool ZYLSysDlgSameUrl(std::string_view a, std::string_view b);

// The scheme of an address (the text before "://") in lower case; "" when
// it has none.
std::string ZYLSysDlgSchemeOf(std::string_view url);
