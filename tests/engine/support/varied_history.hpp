// varied_history.hpp: generated history entries with values of every kind a line can hold,
// weighted towards what the store writes, for tests that compare two readings of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace varied {

using core::CivilDate;
using core::Json;


// Values of every kind a line can hold, weighted towards what the store writes, in every
// key order; the one-pass code must give exactly what the plain reading gives.
struct Gen {
  // The whole state of the generator: the same seed and the same calls give the same values.
  std::uint32_t state;
  // Unsigned arithmetic wraps modulo 2^32 by definition. The low 8 bits are dropped because in
  // such a generator they repeat after short periods, which leaves values below 2^24.
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  // `n` must not be 0.
  std::size_t pick(std::size_t n) { return next() % n; }
  // True about once in `in` calls; chance(1) is always true.
  bool chance(std::size_t in) { return pick(in) == 0; }
  // The reference points into the caller's array, so a pick from a local array has to be copied
  // before that array goes.
  template <typename T, std::size_t N>
  const T& of(const T (&a)[N]) {
    return a[pick(N)];
  }
};

inline const char* const kWordsPlain[] = {"привет", "отчёт", "Python", "deploy", "и", "в", "«цитата»", "—", "ёлка",
                                   "123", "a_b", "😀", "ΣΦ", "x"};
// The plain space is repeated to make it likelier. U+200B and U+180E are not white space in
// current Unicode, so a splitter that breaks at them gives another word count.
inline const char* const kGaps[] = {" ", " ", " ", "  ", "\t", "\n", "\u00a0", "\u3000", "\u2003", "\u0085", "\u1680",
                             "\u200b", "\x1c", "\r\n", "\u2028", "\u202f", "\u205f", "\u180e"};

// Draws 0 to 29 words. With none, the text is empty or made of gaps alone, a case apart from a
// blank value.
inline std::string text(Gen& g) {
  std::string t;
  if (g.chance(8)) t += g.of(kGaps);
  const std::size_t n = g.pick(30);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) t += g.of(kGaps);
    t += g.of(kWordsPlain);
  }
  if (g.chance(8)) t += g.of(kGaps);
  return t;
}

// Empty values of different JSON types, to check that both readings treat them alike.
inline Json blankish(Gen& g) {
  const Json kinds[] = {nullptr, "", 0, 0.0, false, Json::array(), Json::object()};
  return g.of(kinds);
}

// Eight draws in twelve reach the default: for lo = 100 and span = 3000, quarter steps from 100 to
// 3099.75. `span` must be at least 1, or pick would divide by zero.
inline Json number(Gen& g, double lo, double span) {
  switch (g.pick(12)) {
    case 0: return blankish(g);
    case 1: return static_cast<int>(lo + static_cast<double>(g.pick(static_cast<std::size_t>(span))));
    case 2: return true;
    case 3: return std::to_string(lo + static_cast<double>(g.pick(1000)) / 8);  // float("…") reads it
    default: return lo + static_cast<double>(g.pick(static_cast<std::size_t>(span) * 4)) / 4;
  }
}

// Each draw advances the shared generator, so adding or removing one changes everything generated
// after it for a given seed.
inline Json entry(Gen& g, const CivilDate& today) {
  // Repeated items are likelier. "Inserted" here, and "Normal" and "minimal " among the modes,
  // differ from real values only by case or a trailing space, so a loose comparison shows up.
  const char* const kStatuses[] = {"inserted", "inserted", "inserted", "failed", "cancelled", "Inserted", "other"};
  const char* const kModes[] = {"raw",     "baseline", "minimal", "normal",    "Normal",   "snippet",
                                "command", "command:ollama", "commander", "minimal ", "normal"};
  Json e = Json::object();
  // Chained odds apply to what the earlier tests left: 1 in 15 is blank, then 1 in 40 of the rest
  // is a number.
  e["raw_text"] = g.chance(15) ? blankish(g) : g.chance(40) ? Json(42) : Json(text(g));
  e["cleaned_text"] = g.chance(3) ? Json(nullptr)
                      : g.chance(6) ? Json(g.of(kGaps))
                      : g.chance(10) ? blankish(g)
                      : g.chance(30) ? Json::array({"два", "слова"})
                                     : Json(text(g));
  e["mode"] = g.chance(12) ? blankish(g) : g.chance(40) ? Json(7) : Json(g.of(kModes));
  e["target_window_title"] = "Блокнот";
  e["status"] = g.chance(12) ? blankish(g) : g.chance(40) ? Json(1) : Json(g.of(kStatuses));
  if (g.chance(10)) {
    // Besides an empty object, these are values with no members to look up.
    const Json odd[] = {nullptr, Json::object(), Json::array({1, 2}), 5, "900"};
    e["latency_ms"] = g.of(odd);
  } else {
    Json lat = Json::object();
    for (const char* k : {"asr", "clean", "insert", "total"}) {
      // A figure can be missing altogether, which differs from one present but blank.
      if (!g.chance(12)) lat[k] = number(g, 100, 3000);
    }
    if (g.chance(6)) {  // another writer's key order
      Json back = Json::object();
      for (auto it = lat.items().begin(); it != lat.items().end(); ++it) back[it.key()] = it.value();
      Json rev = Json::object();
      std::vector<std::string> keys;
      for (const auto& [k, v] : back.items()) keys.push_back(k);
      // Adds the keys last to first: asr, clean, insert, total are put in as total, insert, clean,
      // asr.
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) rev[*k] = back[*k];
      lat = rev;
    }
    e["latency_ms"] = lat;
  }
  e["speech_ms"] = number(g, 0, 30000);
  // Timestamps: mostly within the last weeks (several entries a day), some in the future,
  // long ago, in other ISO forms or invalid.
  const long long day = today.days() - static_cast<long long>(g.pick(60)) + (g.chance(20) ? 30 : 0) -
                        (g.chance(50) ? 4000 : 0);
  // Without the shifts the day lies 0 to 59 days back. The 30-day shift can pass today: a draw of
  // 10 with it lands 20 days ahead.
  const std::string date = CivilDate::from_days(day).iso();
  const std::string forms[] = {date + "T09:26:53+03:00",
                               date + "T23:59:59-05:00",
                               date + "T00:00:00+00:00",
                               date,
                               date + " 10:00",
                               date + "T10Z",
                               date + "T10:00:00.125+0300",
                               date + "T24:00:00+03:00",
                               "2025-02-30T10:00:00+03:00",
                               "вчера",
                               ""};
  // One entry in four draws from all the forms; nearly all the others take the first, a full
  // timestamp with an offset.
  e["ts"] = g.chance(4) ? Json(g.of(forms)) : g.chance(60) ? Json(20250314) : Json(forms[0]);
  e["id"] = g.chance(20) ? Json("") : Json("0123456789ab");
  e["audio_file"] = "";
  // Removes a key outright, so that readers meet missing keys as well as blank values.
  if (g.chance(15)) e.erase(g.of({"status", "mode", "ts", "latency_ms", "speech_ms", "cleaned_text", "raw_text"}));
  if (g.chance(25)) {  // keys in an order of their own
    Json shuffled = Json::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    // A rotation keeps the cyclic order and changes which key comes first. The key list is never
    // empty, since the title, id and audio_file are not among the keys erased above.
    std::rotate(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(g.pick(keys.size())), keys.end());
    for (const auto& k : keys) shuffled[k] = e[k];
    e = shuffled;
  }
  return e;
}

// For the same seed and day, a longer history begins with the entries of a shorter one.
inline std::vector<Json> history(std::uint32_t seed, std::size_t n, const CivilDate& today) {
  Gen g{seed};
  std::vector<Json> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry(g, today));
  return out;
}

}  // namespace varied
