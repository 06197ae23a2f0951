// The records the page sees are described twice: by their JSON writers and by the bindings' record table, from which
// the typed models are generated. This keeps the two together.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"

namespace calvimere::app::test {
namespace {

using json = base::json::Value;

template <class T>
json Written(const T& record) {
  return shell::JSONType<T>::Write(record);
}

// Every record the table names, written by its writer with every key present: the keys in the writer's order are
// the model's keys in the table's order.
TEST(RecordsTest, WritersUseTheModelsKeysInOrder) {
  core::AccountInfo account{"a@b.cn", "ACTIVE", 1, 2, 3, 4, 5, "code", "token"};
  core::AppRelease release{1002700, "1.0.1", "notes", "ab", 9, "linux"};
  Location location{"own:Tokyo", "Tokyo", "JP", true, 3, 40, true};
  View view;
  view.Account = account;
  view.Update = release;
  view.Locations = {location};
  LoginResult login{view, {"Pixel 7"}, "refused"};
  const std::map<std::string, std::function<json()>> written = {
      {"Account", [&] { return Written(account); }},
      {"AppRelease", [&] { return Written(release); }},
      {"Location", [&] { return Written(location); }},
      {"View", [&] { return Written(view); }},
      {"LoginResult", [&] { return Written(login); }},
      {"AppChoice", [&] { return Written(AppChoice{"firefox", "always", "game"}); }},
      {"UsageDay", [&] { return Written(core::UsageDay{"2026-12-16", 5}); }},
      {"UsageView", [&] { return Written(UsageView{std::vector<core::UsageDay>{{"2026-12-16", 5}}, "failed"}); }},
      {"LocationPing", [&] { return Written(core::LocationPing{"Tokyo", 40}); }},
      {"StoredMessage", [&] { return Written(core::StoredMessage{7, "title", "body", 1790000000, true}); }},
  };
  const shell::Description d = AppBindings().description();
  ASSERT_EQ(d.records.size(), written.size()) << "a record of the table has no case here";
  for (const shell::RecordDesc& r : d.records) {
    SCOPED_TRACE(r.name);
    auto it = written.find(r.name);
    ASSERT_NE(it, written.end());
    std::vector<std::string> model, keys;
    for (const shell::FieldDesc& f : r.fields) model.push_back(f.key);
    const json record = it->second();
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, model);
  }
}

}  // namespace
}  // namespace calvimere::app::test
