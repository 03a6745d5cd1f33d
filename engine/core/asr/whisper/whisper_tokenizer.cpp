// whisper_tokenizer.cpp: GPT-2 style byte-level BPE. Each byte has a printable stand-in
// character (bytes_to_unicode); vocabulary tokens are spelled in those characters.
#include "core/asr/whisper/whisper_tokenizer.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace core::whisper {

namespace {

// Converts text to model token ids and back, using tables loaded from a tokenizer.json. ByteTable
// pairs each byte with a printable character, and both directions share one instance of it.
// from_json fills the vocabulary, the special flags and the merge ranks, then resolves the control
// tokens that language_token and language_codes use as range limits. encode makes its input valid
// UTF-8, splits it with a regex and passes each piece to encode_piece, which joins neighbouring
// symbols by rank. decode maps characters back to bytes and repairs the UTF-8 when it flushes
// them.
struct ByteTable {
  std::array<char32_t, 256> to_char{};
  std::unordered_map<char32_t, unsigned char> to_byte;
  ByteTable() {
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
    std::array<bool, 256> direct{};
    for (int b : bs) direct[b] = true;
    // The 68 bytes without a character of their own get 256, 257 and so on in byte order: the
    // space, byte 32, is the 33rd and becomes U+0120. Vocabulary and merges are spelled with this
    // numbering, so the ranges above must stay as they are.
    int extra = 0;
    for (int b = 0; b < 256; ++b)
      to_char[b] = direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
    for (int b = 0; b < 256; ++b) to_byte[to_char[b]] = static_cast<unsigned char>(b);
  }
};

const ByteTable& byte_table() {
  static const ByteTable table;
  return table;
}

// GPT-2's pre-tokenisation pattern.
const Regex& pretokenize_re() {
  // Alternatives are tried in order, so "'t" is taken before the punctuation branch can claim the
  // apostrophe. The lookahead leaves the last space of a run to the next word: "a  b" splits into
  // "a", " " and " b".
  static const Regex re(
      "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
  return re;
}

int required(const Tokenizer& t, std::string_view token) {
  if (auto id = t.token_to_id(token)) return *id;
  throw std::runtime_error("в tokenizer.json нет служебного токена " + std::string(token));
}

}  // namespace

Tokenizer Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("не удалось открыть токенизатор " + text::repr(path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  try {
    return from_json(buffer.str());
  } catch (const std::exception& e) {
    throw std::runtime_error("токенизатор " + text::repr(path) + " не прочитан: " + e.what());
  }
}

Tokenizer Tokenizer::from_json(std::string_view json_text) {
  const nlohmann::json doc = nlohmann::json::parse(json_text.begin(), json_text.end());
  const auto model = doc.find("model");
  if (model == doc.end() || !model->contains("vocab") || !model->contains("merges"))
    throw std::runtime_error("в tokenizer.json нет model.vocab или model.merges");

  Tokenizer t;
  // Ids may arrive in any order and with gaps; an unused slot keeps an empty string and a false
  // flag, so it decodes to nothing.
  auto put = [&t](const std::string& token, int id, bool special) {
    if (id < 0) throw std::runtime_error("отрицательный id токена");
    if (static_cast<std::size_t>(id) >= t.id_to_token_.size()) {
      t.id_to_token_.resize(static_cast<std::size_t>(id) + 1);
      t.special_.resize(static_cast<std::size_t>(id) + 1, false);
    }
    t.id_to_token_[id] = token;
    t.special_[id] = special;
    t.vocab_[token] = id;
  };
  for (const auto& [token, id] : (*model)["vocab"].items()) put(token, id.get<int>(), false);
  // Added tokens go in after the vocabulary, so for an id or a spelling present in both, this
  // entry and its special flag win.
  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array())
    for (const auto& tok : *added)
      put(tok.at("content").get<std::string>(), tok.at("id").get<int>(), tok.value("special", false));

  int rank = 0;
  for (const auto& merge : (*model)["merges"]) {
    // "left right" in older files, ["left", "right"] in newer ones.
    std::string key = merge.is_array() ? merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>()
                                       : merge.get<std::string>();
    // The rank is the position in the list; a repeated pair keeps its first, lower rank.
    t.merge_rank_.emplace(std::move(key), rank++);
  }

  t.eot = required(t, "<|endoftext|>");
  t.sot = required(t, "<|startoftranscript|>");
  t.sot_prev = required(t, "<|startofprev|>");
  t.transcribe = required(t, "<|transcribe|>");
  t.translate = required(t, "<|translate|>");
  t.no_timestamps = required(t, "<|notimestamps|>");
  // Optional, unlike the tokens above: -1 means that the model has neither spelling.
  t.no_speech = t.token_to_id("<|nospeech|>").value_or(t.token_to_id("<|nocaptions|>").value_or(-1));
  t.timestamp_begin = t.token_to_id("<|0.00|>").value_or(t.no_timestamps + 1);
  return t;
}

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
  auto it = vocab_.find(std::string(token));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> Tokenizer::language_token(std::string_view code) const {
  auto id = token_to_id("<|" + std::string(code) + "|>");
  // Language tokens lie strictly between sot and translate; the range rejects other tokens of the
  // same shape, such as "<|transcribe|>" when its id follows translate.
  if (!id || *id <= sot || *id >= translate) return std::nullopt;
  return id;
}

std::vector<std::string> Tokenizer::language_codes() const {
  std::vector<std::string> codes;
  for (int id = sot + 1; id < translate && id < static_cast<int>(id_to_token_.size()); ++id) {
    const std::string& tok = id_to_token_[id];
    if (tok.size() > 4 && text::starts_with(tok, "<|") && text::ends_with(tok, "|>"))
      codes.push_back(tok.substr(2, tok.size() - 4));
  }
  return codes;
}

std::string Tokenizer::decode(std::span<const int> ids, bool skip_special) const {
  const ByteTable& table = byte_table();
  std::string out, bytes;
  // Bytes are collected across tokens because one UTF-8 character may be split between two of
  // them; repairing each token alone would turn both halves into replacement characters.
  auto flush = [&] {
    out += text::to_valid_utf8(bytes);
    bytes.clear();
  };
  for (int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= id_to_token_.size()) continue;
    const std::string& token = id_to_token_[id];
    if (special_[id]) {
      if (skip_special) continue;
      flush();
      out += token;
      continue;
    }
    for (char32_t c : text::decode_utf8_replace(token)) {
      auto it = table.to_byte.find(c);
      if (it != table.to_byte.end()) bytes += static_cast<char>(it->second);
      else text::append_utf8(bytes, c);
    }
  }
  flush();
  return out;
}

// Starts from one symbol per byte and repeatedly joins the adjacent pair of lowest rank, the
// leftmost on a tie. If "l o" has rank 0 and "lo w" rank 1, "low" goes from l, o, w to lo, w and
// then to low.
void Tokenizer::encode_piece(std::string_view piece, std::vector<int>& out) const {
  const ByteTable& table = byte_table();
  std::vector<std::string> symbols;
  for (unsigned char b : piece) symbols.push_back(text::encode_utf8(table.to_char[b]));
  while (symbols.size() > 1) {
    int best_rank = INT_MAX;
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = merge_rank_.find(symbols[i] + " " + symbols[i + 1]);
      if (it != merge_rank_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best_rank == INT_MAX) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const std::string& sym : symbols) {
    if (auto id = token_to_id(sym)) {
      out.push_back(*id);
      continue;
    }
    // A merged symbol missing from the vocabulary: fall back to its characters.
    for (char32_t c : text::decode_utf8_replace(sym))
      if (auto id = token_to_id(text::encode_utf8(c))) out.push_back(*id);
  }
}

std::vector<int> Tokenizer::encode(std::string_view input) const {
  std::vector<int> ids;
  const std::string valid = text::to_valid_utf8(input);
  const std::string_view view(valid);
  for (const RegexMatch& m : pretokenize_re().find_all(view)) encode_piece(m.group(), ids);
  return ids;
}

}  // namespace core::whisper
