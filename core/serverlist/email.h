// One Internet mail address (RFC 5322 mailbox) as the remote settings accept it for the support mailbox.
//
//   parseMailbox("< help @ example.com >") == "help@example.com";  parseMailbox("Help <help@example.com>") == ""
#pragma once

#include <string>
#include <string_view>

namespace calvimere::core {

// The address part of exactly one mailbox written bare or in angle brackets, without display name, list or trailing
// text; "" otherwise. Folding white space and comments are allowed wherever the syntax (its obsolete forms of the
// local part and the domain included) allows them, and are left out of the result; quoted strings are kept as written
// (unfolded), domain literals without their white space. UTF-8 is allowed in atoms, quoted strings and comments
// (RFC 6532), invalid bytes are not.
std::string parseMailbox(std::string_view s);

}  // namespace calvimere::core
