#include "base/oserror.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace calvimere::base {

namespace {

Error systemError(std::string text, int errnum) {
  return Error::WithDetail(std::move(text), std::make_shared<SystemError>(errnum));
}

}  // namespace

std::string ErrnoText(int errnum) {
  // The C library's English text (independent of the locale), with its first letter in lower case: "No such file or
  // directory" -> "no such file or directory".
  const char* d = ::strerrordesc_np(errnum);
  if (d == nullptr || *d == '\0') return "errno " + std::to_string(errnum);
  std::string text = d;
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return systemError(std::move(text), errnum);
}

Error SyscallError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += ErrnoText(errnum);
  return systemError(std::move(text), errnum);
}

Error TimeoutError(std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    if (!text.empty()) text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  text += timedOut.name;
  return Error::New(std::move(text)).Marked(timedOut);
}

bool HasErrno(const Error& e, int errnum) {
  // As<> looks down the chain from `at`, so each turn finds the first system error at or below it and every one along
  // the chain is seen.
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    const SystemError* s = at->As<SystemError>();
    if (s == nullptr) return false;  // none further down either
    if (s->errnum == errnum) return true;
  }
  return false;
}

}  // namespace calvimere::base
