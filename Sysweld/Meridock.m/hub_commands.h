// The hub's request callback and its own commands. A target that begins
// with "/VqHub/" (case-sensitive) is a command; every other request is
// forwarded to the platform (hub_forward.h).
//
// Commands (the first matching prefix runs; the answer is the fixed head
// "HTTP/1.1 200 OK", "Connection: Close", "Content-Type: text/html", then the
// operation's result in decimal, and the socket closes):
//   /VqHub/GetCookie           cookie text of Url (Params, Flags)   "%d\n" + text
//   /VqHub/LoginCa...          LoginCas (Url, UserName, Password, Params)
//   /VqHub/LoginLattix         LoginLattix; notes the application's base URL
//                              ("Url") once and the dashboard ("PanorelUrl")
//   /VqHub/GetTransient        re-authentication URL for Service     "%d\n" + URL
//   /VqHub/SetSecurityContext  role selection (Url, Params, Bool)
//   /VqHub/BurnCookie          forgets every cookie
//   /VqHub/ZYLSysTSAd...       sets the run-time argument ArgName=ArgValue
//   /VqHub/Exit                (the whole target) stops the hub, no answer
// Query fields are percent-decoded ("+" is a blank); "IdrennaUrl" replaces
// "Url".
//
// Choices of this system:
// - A command is refused (403) unless its Host is "127.0.0.1:<port>" or
//   "localhost:<port>" of this hub and it has no Origin: a web page's
//   requests (DNS rebinding, cross-site forms) never reach a command.
// - "UserName" and "Password" never travel in a URL: a query holding either
//   is refused (400) and not traced; LoginCas and LoginLattix take them from
//   a POST body (application/x-www-form-urlencoded, at most 64 KiB).
// - An unknown command is answered 404 "Not found" and the socket closes
//   (the client would otherwise wait for its own time-out).
// - A query field is read whole, whatever its length.
// - The trace shows no secret argument value.
#pragma once

#include <cstdint>
#include <string_view>

class QALSockets;
class QALSysHTTPRequest;

// The QALSysSHRequestCallback of the hub's server. E_FAIL for missing
// arguments (and nothing else); a missing user data pointer stops the server.
int HubRequestCallback(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop, void* userData);

// Runs the command `target` names (see above).
int HubHandleCommand(const char* target, QALSysHTTPRequest* message, QALSockets* socket, int* stop);

// The port the hub serves on: the Host a command must name.
void HubSetCommandPort(std::uint16_t port);

// Whether a command with these header lines (the text after the request
// line) may run on a hub serving `port`: exactly one Host, naming
// 127.0.0.1 or localhost with that port, and no Origin.
bool HubCommandAllowed(std::string_view headerLines, std::uint16_t port);

// The answer's fixed head.
inline constexpr std::string_view HubCommandReplyHead =
    "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/html\r\n\r\n";
static_assert(HubCommandReplyHead.size() == 63);
