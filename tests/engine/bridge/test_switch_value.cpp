/*
 * A table drives core::switch_value over JSON values: strings go by their wording, with case and
 * surrounding blanks ignored, and other types by their truth.
 */
#include "core/bridge/switch_value.hpp"

#include <gtest/gtest.h>

using core::Json;

namespace {

TEST(SwitchValue, TextsReadAsAPersonReadsThemOtherValuesByTheirTruth) {
  const struct {
    Json value;
    bool on;
  } cases[] = {
      {"false", false}, {"FALSE", false}, {" Off\t", false}, {"no", false},  {"0", false},
      {"", false},      {" \u3000", false}, {"Нет", true},  {"true", true},  {"yes", true},
      {"1", true},      {"nope", true},    {"false!", true}, {"0.0", true},  {true, true},
      {false, false},   {1, true},         {0, false},       {0.0, false},   {-2.5, true},
      {nullptr, false}, {Json::array(), false}, {Json::array({0}), true},  {Json::object(), false},
  };
  // The text "0.0" is on while the number 0.0 is off, since "0" is matched as a word.
  for (const auto& c : cases) EXPECT_EQ(core::switch_value(c.value), c.on) << c.value.dump();
}

}  // namespace
