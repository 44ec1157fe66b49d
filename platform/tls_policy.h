// The TLS 1.2 suites this system's servers agree to: forward secrecy (ECDHE)
// with an AEAD cipher (AES-GCM or ChaCha20-Poly1305) only, so that neither a
// stolen key unlocks recorded sessions nor a CBC padding oracle is offered.
// (TLS 1.3's suites are all of that kind already.)
#pragma once

namespace platform {

inline constexpr const char* kTls12ServerCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

}  // namespace platform
