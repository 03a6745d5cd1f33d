// asr_filters.hpp: removal of text that recognisers invent on silence (subtitle credits,
// channel outros, loops of repeated words).
// Pure functions over constant tables: any thread may call them at once. None of them logs
// or fails on text input; the patterns are compiled once, on first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr int kContextMaxWords = 10;  // the most words a context phrase can mark
inline constexpr int kMaxLoopNgram = 6;      // the longest word group a loop is looked for in
inline constexpr int kDefaultMinRepeats = 3;

/// True when `text` (a segment, a sentence or a whole result) is an invented phrase rather
/// than speech: a site/author marker at any length, one of the user's `extra` phrases at any
/// length, or a known credit/outro phrase within a text of at most kContextMaxWords words.
bool is_hallucinated_segment(std::string_view text, const std::vector<std::string>& extra = {});

/// Drops invented sentences from the end of a joined text (never the first one) and cuts a
/// credit phrase glued to the last sentence; the beginning is left alone.
std::string strip_trailing_hallucination(std::string_view text,
                                         const std::vector<std::string>& extra = {});

/// Collapses a loop of a repeated group of 2..kMaxLoopNgram words at the end of `text` to one
/// copy when it repeats at least `min_repeats` times; otherwise returns `text` unchanged.
std::string strip_repeated_tail(std::string_view text, int min_repeats = kDefaultMinRepeats);

}  // namespace core
