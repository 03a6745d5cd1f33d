// text.hpp: code-point text helpers over UTF-8 std::string that behave like CPython's str.
// Lengths, cuts and slices count code points; white space, word characters, printable
// characters and case mappings come from tables generated from CPython
// (scripts/gen/text_tables.py), so results agree with str methods of CPython 3.11.
// All functions are pure and thread-safe. Invalid UTF-8 never throws except in
// decode_utf8 (strict); elsewhere each undecodable byte counts as one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

/// Raised by the strict decoder for bytes that are not UTF-8.
class Utf8Error : public std::runtime_error {
 public:
  Utf8Error(const std::string& what, std::size_t offset) : std::runtime_error(what), offset(offset) {}
  std::size_t offset;  // byte offset of the first bad byte
};

// --- UTF-8 -------------------------------------------------------------------------------
bool is_valid_utf8(std::string_view s);
/// Strict decode; throws Utf8Error naming the offset of the first invalid byte.
std::u32string decode_utf8(std::string_view s);
/// Decode replacing each maximal invalid subsequence with U+FFFD (CPython's "replace").
std::u32string decode_utf8_replace(std::string_view s);
/// The text re-encoded with invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
std::string encode_utf8(char32_t c);
void append_utf8(std::string& out, char32_t c);

// --- Code-point length, cut and slice -----------------------------------------------------
/// Number of code points (len(s)).
std::size_t length(std::string_view s);
/// The first n code points (s[:n]).
std::string cut(std::string_view s, std::size_t n);
/// s[start:stop] with Python's rules: negative indices count from the end, out-of-range
/// bounds are clamped, a missing bound means the start or the end.
std::string slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop = std::nullopt);
/// Byte offset of code point index i (clamped to the size).
std::size_t byte_offset(std::string_view s, std::size_t index);
/// Code point index of a byte offset (the inverse of byte_offset; e.g. for regex offsets).
std::size_t cp_index(std::string_view s, std::size_t byte_pos);

// --- Character classes (CPython str predicates on one character) -------------------------
bool is_space(char32_t c);      // str.isspace
bool is_word_char(char32_t c);  // re's \w on str patterns: str.isalnum() or '_'
bool is_printable(char32_t c);  // str.isprintable
bool is_alpha(char32_t c);      // str.isalpha
bool is_decimal(char32_t c);    // str.isdecimal
bool is_digit(char32_t c);      // str.isdigit
bool is_numeric(char32_t c);    // str.isnumeric
bool is_alnum(char32_t c);      // str.isalnum
bool is_lower_char(char32_t c); // str.islower on one character
bool is_upper_char(char32_t c); // str.isupper on one character
bool is_cased(char32_t c);
/// The value 0-9 of a decimal digit of any script (unicodedata.decimal), -1 for others.
int decimal_value(char32_t c);

/// Whole-text predicates as the str methods (false for the empty text, like CPython).
bool is_space(std::string_view s);
bool is_alpha(std::string_view s);
bool is_digit(std::string_view s);
bool is_decimal(std::string_view s);
bool is_alnum(std::string_view s);
bool is_printable(std::string_view s);  // true for the empty text
bool is_lower(std::string_view s);
bool is_upper(std::string_view s);

/// PCRE2 (UTF mode) class bodies: put inside [...] or [^...]. They list the code points
/// explicitly, so a pattern matches exactly what CPython's \s / \w match.
extern const std::string_view kSpaceClassBody;
extern const std::string_view kWordClassBody;
/// Complete classes: "[...]" for \s and \w, "[^...]" for \S and \W. Built on first use, so
/// a program that never compiles a pattern does not pay for them at start.
const std::string& space_class();
const std::string& word_class();
const std::string& not_space_class();
const std::string& not_word_class();

// --- Strip and split -------------------------------------------------------------------------
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
/// Strip the code points listed in `chars` (str.strip(chars)).
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
/// str.split(): runs of white space separate, no empty fields. maxsplit < 0: no limit.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);
/// len(str.split()): the words of a text, counted without building them.
std::size_t count_words(std::string_view s);
/// str.split(sep): every occurrence separates, empty fields kept. Throws
/// std::invalid_argument("empty separator") for an empty sep, as CPython raises ValueError.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
/// str.rsplit(sep, maxsplit).
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
/// str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029 end lines.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
/// Lines ended by LF, CR or CR LF only (a trailing break gives no empty last line).
std::vector<std::string> split_lf_cr(std::string_view s);
/// sep.join(parts)
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
/// str.replace(old, new) for every occurrence (old non-empty).
std::string replace_all(std::string_view s, std::string_view old, std::string_view repl);

// --- Case -------------------------------------------------------------------------------------
/// Full Unicode case mappings as str.lower()/str.upper() (ß -> SS, final sigma, İ -> i̇).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
/// str.capitalize(): the first character in title case, the rest in lower case.
std::string capitalize(std::string_view s);
/// str.title(): title case after an uncased character, lower case after a cased one.
std::string title(std::string_view s);
/// The first character upper-cased (s[:1].upper() + s[1:]), the rest unchanged.
std::string upper_first(std::string_view s);
/// ASCII-only lower case (for protocol words and level names).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// --- Quoting ---------------------------------------------------------------------------------
/// repr(s) of a CPython str: single quotes unless the text holds ' and no ", backslash and
/// the quote escaped, \t \n \r, other non-printables as \xNN, \uNNNN or \UNNNNNNNN.
std::string repr(std::string_view s);

}  // namespace core::text
