// The page side of the shell: the script injected at document start, the answer envelope it reads, and the MIME
// types of the embedded files.
#include <string>
#include <string_view>

#include "shell/state.h"

namespace calvimere::shell::detail {

namespace {

// window.go.<package>.<object>.<method>(...args) answers a promise; window.runtime carries the events and the
// tooltip hook.
constexpr std::string_view runtimeTemplate = R"js((() => {
  'use strict';
  if (window.runtime && window.runtime.EventsOn) return;
  const handler = window.webkit.messageHandlers.calvimere;
  const call = (method, args) =>
    handler.postMessage(JSON.stringify({method, args})).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.result;
    }, (err) => { throw String(err && err.message ? err.message : err); });
  const bound = @BOUND@;
  if (bound) {
    const object = {};
    for (const name of bound.methods) object[name] = (...args) => call(name, args);
    window.go = window.go || {};
    window.go[bound.package] = window.go[bound.package] || {};
    window.go[bound.package][bound.object] = Object.freeze(object);
  }
  const listeners = new Map();
  const EventsOn = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, []);
    const entry = {fn};
    listeners.get(name).push(entry);
    return () => {
      const list = listeners.get(name) || [];
      const i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  };
  const EventsOff = (name) => { listeners.delete(name); };
  // Takes down the tooltip shown over the page: the view keeps it until the pointer next moves, also when what was
  // under the pointer has been covered since.
  const HideTooltip = () => { window.webkit.messageHandlers.calvimereTooltip.postMessage(''); };
  window.runtime = Object.freeze({EventsOn, EventsOff, HideTooltip});
  Object.defineProperty(window, '__calvimereEmit', {
    value: (name, data) => {
      const value = JSON.parse(data);
      for (const entry of (listeners.get(name) || []).slice()) {
        try { entry.fn(value); } catch (e) { console.error(e); }
      }
    },
  });
})();
)js";

}  // namespace

// Serialises only the bound object's package, object and method names, e.g.
// {"package":"main","object":"App","methods":["Add"]}; with no bound object the literal null makes
// the script's `if (bound)` skip creating window.go.
std::string RuntimeScript(const BoundObject* bound) {
  std::string b = "null";
  if (bound != nullptr) {
    base::json::Value v = base::json::Value::object();
    v["package"] = bound->description.package;
    v["object"] = bound->description.object;
    base::json::Value names = base::json::Value::array();
    for (const auto& [name, invoke] : bound->methods) names.push_back(name);
    v["methods"] = std::move(names);
    // htmlSafe output keeps names containing characters such as "</script>" from breaking out of
    // the injected script.
    b = base::json::Write(v, {.htmlSafe = true});
  }
  std::string out(runtimeTemplate);
  // The template holds exactly one "@BOUND@", and 7 is its length.
  out.replace(out.find("@BOUND@"), 7, b);
  return out;
}

// The page's call() rejects when the envelope has an own "error" key and otherwise resolves with
// "result", so a failure such as "no name given" becomes {"error":"no name given"} and a rejected
// promise carrying that string.
std::string Envelope(const base::Result<base::json::Value>& r) {
  base::json::Value v = base::json::Value::object();
  if (r) {
    v["result"] = *r;
  } else {
    v["error"] = r.error().text();
  }
  return base::json::Write(v, {.htmlSafe = true});
}

// Maps a path's extension to a type, falling back to application/octet-stream, e.g. "img/LOGO.PNG"
// gives image/png.
std::string_view MimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},        {".ts", "text/plain"},
      {".map", "application/json"}, {".wasm", "application/wasm"},
  };
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot counts only after the last slash, so "v1.2/readme" has no extension, while "a.min.js"
  // uses its last dot and gives ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    // ASCII-only lowercasing makes matching case-insensitive without depending on the locale.
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& [e, type] : types) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace calvimere::shell::detail
