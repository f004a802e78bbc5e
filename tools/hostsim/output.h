// Line-oriented output shared by the main thread (answers, on stdout) and
// the reader threads (the plugin's own output, on stderr). Whole lines only,
// so concurrent writers never interleave inside a line.
#pragma once

#include <string>
#include <string_view>

namespace hostsim {

// Answers to the actions.
void Say(std::string_view text);
// The plugin's logs and streamed stdio, and the simulator's own notes.
void Note(std::string_view text);

// Splits a byte stream into lines and prints each with a prefix; the last
// partial line is printed by Flush.
class LinePrinter {
 public:
  explicit LinePrinter(std::string_view prefix) : prefix_(prefix) {}
  void Feed(std::string_view bytes);
  void Flush();

 private:
  std::string_view prefix_;
  std::string pending_;
};

}  // namespace hostsim
