// One Internet mail address (RFC 5322 mailbox) as the remote settings accept it for the support mailbox.
//
//   parseMailbox("<help@example.com>") == "help@example.com";  parseMailbox("Help <help@example.com>") == ""
#pragma once

#include <string>
#include <string_view>

namespace calvimere::core {

// The address part of exactly one mailbox written bare or in angle brackets, without display name, comment, list or
// trailing text; "" otherwise. The local part (dot-atom or quoted string) and the domain (dot-atom or domain literal)
// are kept as written; UTF-8 letters are allowed in atoms (RFC 6532), invalid bytes are not.
std::string parseMailbox(std::string_view s);

}  // namespace calvimere::core
