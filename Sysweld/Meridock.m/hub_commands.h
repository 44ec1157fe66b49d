// The hub's request callback. Until the hub forwards requests and runs its
// own commands, it serves one command: the target "/VqHub/Exit" (the whole
// target, case-sensitive) stops the hub without an answer; every other
// request is left unhandled, so the server answers it 404 "Not found".
#pragma once

class QALSockets;
class QALSysHTTPRequest;

// The QALSysSHRequestCallback of the hub's server. E_FAIL for missing
// arguments (and nothing else); a missing user data pointer stops the server.
int HubRequestCallback(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop, void* userData);
