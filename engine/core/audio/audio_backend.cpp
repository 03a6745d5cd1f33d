// audio_backend.cpp: helpers shared by every audio backend.
#include "core/audio/audio_backend.hpp"

namespace core {

// Joins the names of the set bits with ", " in table order, which is ascending bit order: 0x3
// gives "input underflow, input overflow". Unknown bits are dropped, and zero gives an empty
// string.
std::string status_flag_names(unsigned flags) {
  static constexpr struct {
    unsigned bit;
    const char* name;
  } kNames[] = {{kInputUnderflow, "input underflow"},
                {kInputOverflow, "input overflow"},
                {kOutputUnderflow, "output underflow"},
                {kOutputOverflow, "output overflow"},
                {kPrimingOutput, "priming output"}};
  std::string out;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += n.name;
  }
  return out;
}

}  // namespace core
