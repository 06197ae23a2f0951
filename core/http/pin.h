// Certificate pins: a pin names a server's public key by the SHA-256 of its SubjectPublicKeyInfo, written in standard
// base64 (44 characters). Pinned connections accept exactly the servers whose key the pin names.
//
//   if (MatchesPin(spkiDER, " Z3x...= \n")) accept();   // blanks and line breaks around the pin do not matter
#pragma once

#include <string>
#include <string_view>

namespace calvimere::core {

// True when `pin` (trimmed, standard base64 of 32 bytes) is the SHA-256 of the SubjectPublicKeyInfo bytes `spki`.
// All 32 bytes are compared in constant time. A pin that is not valid base64 or not 32 bytes matches nothing.
bool MatchesPin(std::string_view spki, std::string_view pin);

// State of one pinned TLS handshake: the pin to hold the server to, and why the server was refused.
struct pinCheck {
  std::string pin;
  std::string refusal;  // empty while nothing was refused
};

// Makes the OpenSSL context `sslCtx` (an SSL_CTX*) check the server against `check` instead of verifying its chain:
// the leaf certificate's key must match the pin; issuer, dates and names are not looked at. `check` must outlive
// every handshake made with the context.
void installPinCheck(void* sslCtx, pinCheck* check);

}  // namespace calvimere::core
