// The loose reader of account API answers: any bytes give an object (maybe empty) and every getter answers without
// crashing; the account record and a refusal are read from whatever came.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/service/account_request.h"
#include "core/service/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  calvimere::core::Answer a = calvimere::core::Answer::Parse(body);
  if (!a.JSON().is_object()) __builtin_trap();
  for (const auto& [key, value] : a.JSON().items()) {
    (void)value;
    (void)a.Text(key);
    (void)a.Int(key);
    (void)a.Bool(key);
    (void)a.Object(key).Empty();
    for (const auto& item : a.Objects(key)) (void)item.Int("id");
  }
  (void)calvimere::core::accountFromJSON(a);
  auto refusal = calvimere::core::refusalOf(403, a, true);
  if (refusal.Message.empty()) __builtin_trap();
  return 0;
}
