#include "shell/bindgen.h"

#include <set>
#include <sstream>

#include "base/files.h"
#include "base/path.h"

namespace calvimere::shell {

namespace {

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string literal(std::string_view s) {
  std::string out;
  json::AppendString(out, s, true);
  return out;
}

std::string header(const Description& d) {
  return "// Generated from the binding table of " + d.object + "; do not edit.\n";
}

std::string script(const Description& d) {
  std::ostringstream o;
  o << header(d);
  for (const auto& m : d.methods) {
    std::string params;
    for (std::size_t i = 0; i < m.argTypes.size(); ++i) params += (i ? ", arg" : "arg") + std::to_string(i + 1);
    o << "\nexport function " << m.name << "(" << params << ") {\n  return window['go'][" << literal(d.package)
      << "][" << literal(d.object) << "][" << literal(m.name) << "](" << params << ");\n}\n";
  }
  return o.str();
}

std::string declarations(const Description& d) {
  std::ostringstream o;
  o << header(d);
  if (!d.records.empty()) {
    o << "import type {";
    for (std::size_t i = 0; i < d.records.size(); ++i) o << (i ? ", " : " ") << d.records[i].name;
    o << " } from './models';\n";
  }
  for (const auto& m : d.methods) {
    o << "\nexport function " << m.name << "(";
    for (std::size_t i = 0; i < m.argTypes.size(); ++i) {
      o << (i ? ", " : "") << "arg" << i + 1 << ": " << m.argTypes[i];
    }
    o << "): Promise<" << m.resultType << ">;\n";
  }
  return o.str();
}

std::string models(const Description& d) {
  std::ostringstream o;
  o << header(d);
  for (const auto& r : d.records) {
    o << "\nexport interface " << r.name << " {\n";
    for (const auto& f : r.fields) {
      o << "  " << (isIdentifier(f.key) ? f.key : literal(f.key)) << (f.omittable ? "?: " : ": ") << f.type << ";\n";
    }
    o << "}\n";
  }
  return o.str();
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> GenerateBindings(const Description& d) {
  if (!isIdentifier(d.package) || !isIdentifier(d.object)) {
    return base::Error::New("bindings: package and object must be script identifiers, got " + literal(d.package) +
                            " and " + literal(d.object));
  }
  std::set<std::string> seen;
  for (const auto& m : d.methods) {
    if (!isIdentifier(m.name)) return base::Error::New("bindings: method name " + literal(m.name) + " is no identifier");
    if (!seen.insert(m.name).second) return base::Error::New("bindings: method " + literal(m.name) + " bound twice");
  }
  seen.clear();
  for (const auto& r : d.records) {
    if (!isIdentifier(r.name)) return base::Error::New("bindings: record name " + literal(r.name) + " is no identifier");
    if (!seen.insert(r.name).second) return base::Error::New("bindings: record " + literal(r.name) + " described twice");
  }
  return std::vector<std::pair<std::string, std::string>>{
      {d.object + ".js", script(d)}, {d.object + ".d.ts", declarations(d)}, {"models.ts", models(d)}};
}

base::Result<void> WriteBindings(const Description& d, const std::string& dir) {
  auto files = GenerateBindings(d);
  if (!files) return files.error();
  for (const auto& [name, text] : *files) {
    if (auto written = base::WriteFile(base::JoinPath({dir, name}), text, 0644); !written) return written.error();
  }
  return base::Ok();
}

}  // namespace calvimere::shell
