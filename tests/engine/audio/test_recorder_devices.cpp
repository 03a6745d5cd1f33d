// test_recorder_devices.cpp: the merged microphone list and the --list-devices table over
// scripted device tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/audio/recorder.hpp"
#include "support/scripted_audio.hpp"

namespace {

using core::HostApiKind;
using core::InputDevice;
using testsupport::ScriptedBackend;

// Rows in the case tables fill these fields by position, so {"Mic", 2, 1} is a microphone with one
// input under WASAPI. A row has no index of its own: its place in the vector is the device index
// the expectations refer to.
struct Dev {
  const char* name;
  int host;  // index into the hosts below
  int inputs;
  int outputs = 0;
};

// Hosts: 0 MME, 1 Windows DirectSound, 2 Windows WASAPI, 3 Windows WDM-KS, 4 ASIO.
std::shared_ptr<ScriptedBackend> machine(const std::vector<Dev>& devs, int default_in, int default_out = -1) {
  // The order of the add_host calls fixes the numbers that Dev::host uses, so a new host belongs
  // at the end or the existing rows change meaning.
  auto b = std::make_shared<ScriptedBackend>();
  b->add_host("MME", HostApiKind::mme);
  b->add_host("Windows DirectSound", HostApiKind::directsound);
  b->add_host("Windows WASAPI", HostApiKind::wasapi);
  b->add_host("Windows WDM-KS", HostApiKind::wdmks);
  // ASIO is added without a kind and takes add_host's default.
  b->add_host("ASIO");
  for (const Dev& d : devs) b->add(d.name, d.host, d.inputs, d.outputs);
  // Passing -1 stands for a machine with no default device, and the cases that do so expect no
  // mark.
  b->default_in = default_in;
  b->default_out = default_out;
  return b;
}

// A lower rank wins when one microphone shows up under several hosts. Names outside the three
// preferred ones share rank 3, so between two of those the rank decides nothing and the order of
// devices has to.
TEST(HostApiRank, PrefersWasapiThenMmeThenDirectSound) {
  EXPECT_EQ(core::host_api_rank("Windows WASAPI"), 0);
  EXPECT_EQ(core::host_api_rank("MME"), 1);
  EXPECT_EQ(core::host_api_rank("Windows DirectSound"), 2);
  EXPECT_EQ(core::host_api_rank("Windows WDM-KS"), 3);
  EXPECT_EQ(core::host_api_rank("ALSA"), 3);
}

// Each InputDevice reads index, name, default. The index comes from the best-ranked twin while the
// default mark may come from another: with Mic at 0 (MME), 1 (DirectSound) and 2 (WASAPI) and
// device 0 the default, the one entry is {2, "Mic", true}.
TEST(ListInputDevices, MergesTwinsAndSorts) {
  struct Case {
    const char* name;
    std::vector<Dev> devs;
    int default_in;
    std::vector<InputDevice> want;
  };
  // Sorting puts the default first, then compares lower-cased names. Lower-casing has to cover
  // Cyrillic too, since a raw comparison would put "Яндекс" before "бета". The 31 in the MME cases
  // counts characters, not bytes: the Cyrillic cut is 31 characters but 58 bytes in UTF-8. The
  // 30-character name in the same case sits under WASAPI and stays a separate entry.
  const Case cases[] = {
      {"one microphone under three host APIs keeps the WASAPI index",
       {{"Mic", 0, 1}, {"Mic", 1, 1}, {"Mic", 2, 1}},
       0,
       {{2, "Mic", true}}},
      {"MME beats DirectSound",
       {{"Mic", 1, 1}, {"Mic", 0, 1}},
       -1,
       {{1, "Mic", false}}},
      {"equal ranks keep the first seen",
       {{"Mic", 3, 1}, {"Mic", 4, 1}},
       -1,
       {{0, "Mic", false}}},
      {"the default mark follows the name to its WASAPI twin",
       {{"Mic", 0, 1}, {"Other", 0, 1}, {"Mic", 2, 1}},
       0,
       {{2, "Mic", true}, {1, "Other", false}}},
      {"a later twin being the default marks the entry",
       {{"Mic", 2, 1}, {"Mic", 0, 1}},
       1,
       {{0, "Mic", true}}},
      {"outputs, blank names and zero inputs are left out",
       {{"Speakers", 0, 0, 2}, {"   ", 0, 1}, {"", 0, 1}, {"  Mic  ", 0, 1}},
       -1,
       {{3, "Mic", false}}},
      {"names differing in case stay apart, in first-seen order",
       {{"mic", 0, 1}, {"Alpha", 0, 1}, {"MIC", 0, 1}},
       -1,
       {{1, "Alpha", false}, {0, "mic", false}, {2, "MIC", false}}},
      {"without a default the order is the lower-cased names'",
       {{"Яндекс", 0, 1}, {"бета", 0, 1}, {"Zeta", 0, 1}, {"alpha", 0, 1}},
       -1,
       {{3, "alpha", false}, {2, "Zeta", false}, {1, "бета", false}, {0, "Яндекс", false}}},
      {"the default comes first",
       {{"Alpha", 0, 1}, {"Zeta", 0, 1}},
       1,
       {{1, "Zeta", true}, {0, "Alpha", false}}},
      {"an MME name cut at 31 characters joins its full twin",
       {{"Microphone (Realtek High Defini", 0, 2},
        {"Microphone (Realtek High Definition Audio)", 1, 2},
        {"Microphone (Realtek High Definition Audio)", 2, 2}},
       0,
       {{2, "Microphone (Realtek High Definition Audio)", true}}},
      {"a full name seen first absorbs the later MME cut",
       {{"Микрофон (Устройство с поддерж", 2, 1}, {"Микрофон (Устройство с поддержкой High Definition Audio)", 2, 1},
        {"Микрофон (Устройство с поддержк", 0, 1}},
       2,
       {{1, "Микрофон (Устройство с поддержкой High Definition Audio)", true},
        {0, "Микрофон (Устройство с поддерж", false}}},
      {"a short name that is not an MME cut stays its own entry",
       {{"USB", 0, 1}, {"USB Audio Device", 2, 1}},
       -1,
       {{0, "USB", false}, {1, "USB Audio Device", false}}},
  };
  for (const Case& c : cases) {
    // The trace names the failing row, as all cases share one assertion.
    SCOPED_TRACE(c.name);
    auto b = machine(c.devs, c.default_in);
    EXPECT_EQ(core::list_input_devices(b->loader()), c.want);
  }
}

// WDM-KS already has rank 3 and a tie keeps the first seen, so index 1 winning here shows that an
// unreadable host ranks strictly below 3.
TEST(ListInputDevices, UnreadableHostApiRanksLast) {
  auto b = machine({{"Mic", 5, 1}, {"Mic", 3, 1}}, -1);  // host 5 does not exist
  EXPECT_EQ(core::list_input_devices(b->loader()), (std::vector<InputDevice>{{1, "Mic", false}}));
}

TEST(ListInputDevices, UnreadableDefaultMarksNothing) {
  auto b = machine({{"Beta", 0, 1}, {"alpha", 0, 1}}, 0);
  // Device 0, "Beta", is still set as the default, but asking for it fails. Had the value been
  // used, Beta would come first with its mark; instead the names fall back to plain alphabetical
  // order.
  b->default_in_fails = true;
  EXPECT_EQ(core::list_input_devices(b->loader()),
            (std::vector<InputDevice>{{1, "alpha", false}, {0, "Beta", false}}));
}

TEST(ListInputDevices, FailuresGiveAnEmptyList) {
  // The capture has to exist before the first call, because both the silence and the later warning
  // are read from it.
  core::log::ScopedCapture logs("orvel.recorder");
  EXPECT_TRUE(core::list_input_devices(testsupport::missing_library_loader()).empty());
  EXPECT_TRUE(logs->records().empty());  // a missing library is silent

  auto b = machine({{"Mic", 0, 1}}, 0);
  // The machine does have a microphone, so the empty list below can come from nothing but this
  // error. ElementsAre matches the whole list, which also pins the warning to a single one.
  b->table_error = "PortAudio not initialized";
  EXPECT_TRUE(core::list_input_devices(b->loader()).empty());
  EXPECT_THAT(logs->messages_at(core::log::WARNING),
              testing::ElementsAre("recorder: не удалось перечислить устройства: PortAudio not initialized"));
}

// Key order, the space after each separator and the unescaped Cyrillic are all part of the
// expected text.
TEST(ListInputDevices, RecordsForThePages) {
  EXPECT_EQ(core::dumps(core::to_json(InputDevice{3, "Микрофон", true})),
            R"({"index": 3, "name": "Микрофон", "default": true})");
}

TEST(ListDevices, PrintsTheWholeTable) {
  std::vector<Dev> devs;
  // Odd devices get one input and no outputs, even ones no inputs and two outputs: i = 3 gives (1
  // in, 0 out), i = 4 gives (0 in, 2 out). Eleven devices push the last index to two digits, so
  // the others must be padded. The repeated "Dev" rows also show that this table, unlike the input
  // list, neither merges twins nor drops outputs.
  for (int i = 0; i < 11; ++i) devs.push_back({"Dev", 0, i % 2, (i + 1) % 2 * 2});
  // The first and last rows are replaced by the two defaults, giving ">" for the input and "<" for
  // the output.
  devs[0] = {"Микрофон", 0, 2, 0};
  devs[10] = {"Колонки", 2, 0, 8};
  auto b = machine(devs, 0, 10);
  const std::string table = core::list_devices(b->loader());
  const std::vector<std::string> lines = {
      ">  0 Микрофон, MME (2 in, 0 out)",
      "   1 Dev, MME (1 in, 0 out)",
      "   2 Dev, MME (0 in, 2 out)",
      "   3 Dev, MME (1 in, 0 out)",
      "   4 Dev, MME (0 in, 2 out)",
      "   5 Dev, MME (1 in, 0 out)",
      "   6 Dev, MME (0 in, 2 out)",
      "   7 Dev, MME (1 in, 0 out)",
      "   8 Dev, MME (0 in, 2 out)",
      "   9 Dev, MME (1 in, 0 out)",
      "< 10 Колонки, Windows WASAPI (0 in, 8 out)",
  };
  std::string want;
  // Lines are joined by a newline with none after the last, so a trailing one in the table would
  // fail.
  for (const auto& l : lines) want += (want.empty() ? "" : "\n") + l;
  EXPECT_EQ(table, want);
}

// One device that is both defaults gets "*" in place of the two arrows, and an empty table is an
// empty string. Below ten devices the index column is one digit wide.
TEST(ListDevices, MarksAndWidths) {
  struct Case {
    int devices;
    int default_in, default_out;
    std::string want;
  };
  const Case cases[] = {
      {0, -1, -1, ""},
      {1, 0, 0, "* 0 D, MME (1 in, 1 out)"},
      {2, -1, -1, "  0 D, MME (1 in, 1 out)\n  1 D, MME (1 in, 1 out)"},
      {2, 1, 0, "< 0 D, MME (1 in, 1 out)\n> 1 D, MME (1 in, 1 out)"},
  };
  for (const Case& c : cases) {
    // Identical rows leave the index and the mark as the sole differences between lines.
    std::vector<Dev> devs(static_cast<std::size_t>(c.devices), Dev{"D", 0, 1, 1});
    EXPECT_EQ(core::list_devices(machine(devs, c.default_in, c.default_out)->loader()), c.want);
  }
}

// The same loader gives list_input_devices an empty list, whereas this function throws, so callers
// of the two need different handling.
TEST(ListDevices, MissingLibraryRaises) {
  EXPECT_THROW(core::list_devices(testsupport::missing_library_loader()), core::RecorderError);
}

}  // namespace
