// whisper_tokenizer.hpp: the byte-level BPE tokenizer of a Whisper model folder
// (tokenizer.json: model.vocab, model.merges, added_tokens), with Whisper's special tokens.
// decode() turns ids into UTF-8 text (undecodable bytes become U+FFFD); encode() turns prompt
// text into ids (special-token spellings in the text stay plain text, so a prompt cannot
// inject control tokens).
// A loaded tokenizer is immutable and may be shared by threads. Loading throws
// std::runtime_error with a Russian message naming the file or the missing part.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core::whisper {

class Tokenizer {
 public:
  static Tokenizer from_file(const std::string& path);
  static Tokenizer from_json(std::string_view json_text);

  /// Text of `ids`; special added tokens are skipped when `skip_special` is true.
  std::string decode(std::span<const int> ids, bool skip_special = true) const;
  /// Ids of `text` (GPT-2 pre-tokenisation, then BPE merges by rank).
  std::vector<int> encode(std::string_view text) const;

  std::optional<int> token_to_id(std::string_view token) const;
  /// "<|ru|>" and the like; none for a language the model does not know.
  std::optional<int> language_token(std::string_view code) const;
  /// The language codes the model knows, in id order ("en", "ru", …).
  std::vector<std::string> language_codes() const;

  int eot = -1;              // <|endoftext|>
  int sot = -1;              // <|startoftranscript|>
  int sot_prev = -1;         // <|startofprev|>
  int transcribe = -1;       // <|transcribe|>
  int translate = -1;        // <|translate|>
  int no_speech = -1;        // <|nospeech|> (or <|nocaptions|>)
  int no_timestamps = -1;    // <|notimestamps|>
  int timestamp_begin = -1;  // <|0.00|>; later timestamps follow in steps of 0.02 s

 private:
  void encode_piece(std::string_view piece, std::vector<int>& out) const;

  std::unordered_map<std::string, int> vocab_;
  std::vector<std::string> id_to_token_;
  std::vector<bool> special_;
  std::unordered_map<std::string, int> merge_rank_;  // "left right" -> rank
};

}  // namespace core::whisper
