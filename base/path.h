// Path texts: cleaning, joining, base and folder names, exactly as the documents written by the program need.
//
//   JoinPath("/a/", "b//c/") == "/a/b/c";  BaseName("/a/b/") == "b";  BaseName("") == ".";  DirName("/a/b") == "/a"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace calvimere::base {

// Lexical cleaning: repeated '/', '.' elements and trailing '/' removed, ".." resolved lexically; "" gives ".".
std::string CleanPath(std::string_view p);
// The non-empty elements joined with '/', then cleaned; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The last element after trailing '/' are removed; "" gives "."; only slashes give "/".
std::string BaseName(std::string_view p);
// Everything but the last element, cleaned; "" gives ".".
std::string DirName(std::string_view p);

}  // namespace calvimere::base
