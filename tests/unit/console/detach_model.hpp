#pragma once
// What the detach filter should hand out of a whole console stream with the
// default sequence (Ctrl-P Ctrl-Q), whatever the reads: the unit test and the
// fuzz target both hold the filter to it.

#include <string>
#include <string_view>

namespace vornex::detach_model {

constexpr char P = 0x10;
constexpr char Q = 0x11;

struct Outcome {
  std::string handed_out;
  bool detached = false;
};

// A P is held until the next byte: Q completes the sequence and ends the
// stream; anything else is handed out after the P and never starts a new
// sequence itself.  A P still held at the end is dropped.
inline Outcome filter(std::string_view input) {
  Outcome outcome;
  bool holding = false;
  for (char c : input) {
    if (holding && c == Q) {
      outcome.detached = true;
      return outcome;
    }
    if (holding) {
      outcome.handed_out += P;
      outcome.handed_out += c;
      holding = false;
    } else if (c == P) {
      holding = true;
    } else {
      outcome.handed_out += c;
    }
  }
  return outcome;
}

}  // namespace vornex::detach_model
