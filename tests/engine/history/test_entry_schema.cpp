// Tests of the entry schema: the statistics read members by their place in a stored line, so
// the line must be written in the order of the key table, and status texts must read back.
#include "core/history/entry_schema.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using core::EntryStatus;

TEST(EntrySchema, TheLineIsWrittenInTheOrderOfTheKeyTable) {
  const core::Json j = core::HistoryEntry{}.to_json();
  std::vector<std::string_view> keys, latency_keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  for (const auto& [k, v] : j[std::string(core::key_of(core::EntryKey::LatencyMs))].items()) latency_keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string_view>(core::kEntryKeys.begin(), core::kEntryKeys.end()));
  EXPECT_EQ(latency_keys, std::vector<std::string_view>(core::kLatencyKeys.begin(), core::kLatencyKeys.end()));
}

TEST(EntrySchema, StatusTextsReadBackAndOthersStayOther) {
  struct Case {
    std::string_view text;
    EntryStatus status;
  } cases[] = {
      {"inserted", EntryStatus::Inserted}, {"failed", EntryStatus::Failed}, {"cancelled", EntryStatus::Cancelled},
      {"Inserted", EntryStatus::Other},    {"", EntryStatus::Other},         {"done", EntryStatus::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::status_of(c.text), c.status) << c.text;
    if (c.status != EntryStatus::Other) {
      EXPECT_EQ(core::to_text(c.status), c.text);
    }
  }
}

}  // namespace
