// The object bound to the test page: calls that answer, fail and wait, events on request, questions, reports to
// the test driver on standard output.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace calvimere::shell::testapp {

struct Greeting {
  std::string text;
  std::int64_t length = 0;
  std::optional<std::string> note;
};

class TestObject {
 public:
  explicit TestObject(base::json::Value config) : config_(std::move(config)) {}

  // Bound.
  base::json::Value Config() const { return config_; }
  std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }
  base::Result<void> Fail(std::string text) { return base::Error::New(std::move(text)); }
  base::json::Value Echo(base::json::Value v) { return v; }
  base::Result<Greeting> Greet(std::string name, bool loud);
  void Emit(std::int64_t n);
  base::Result<std::string> Ask();
  void Quit();
  void Report(std::string key, base::json::Value value);

  // Not bound.
  void SetWindow(Window w);
  Window window();

 private:
  base::json::Value config_;
  std::mutex mu_;
  Window window_;
};

Bindings<TestObject> TestBindings();

// One line on standard output, written whole.
void Print(const std::string& line);

}  // namespace calvimere::shell::testapp

template <>
struct calvimere::shell::JSONType<calvimere::shell::testapp::Greeting> {
  static constexpr std::string_view ts = "Greeting";
  static base::json::Value Write(const testapp::Greeting& g) {
    base::json::Value v = base::json::Value::object();
    v["text"] = g.text;
    v["length"] = g.length;
    if (g.note) v["note"] = *g.note;
    return v;
  }
};
