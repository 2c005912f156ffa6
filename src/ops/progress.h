#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace pelmar {

// Tells a person at a terminal what a long operation is doing. The connect
// flow reports each step; a sink that shows nothing is the default, so
// scripts and the controller see exactly the operation's own output.
class Progress {
 public:
  virtual ~Progress() = default;
  // Replaces the shown step with this text.
  virtual void step(std::string_view text) = 0;
  // Removes whatever is shown; called before the result is printed.
  virtual void clear() = 0;
};

// Shows nothing.
Progress& noProgress();

// One line on a terminal, redrawn in place. The cursor is left at the start
// of the line, so whatever another process writes there (sudo or the helper
// reporting a failure on the shared standard error) overwrites the step
// rather than being glued to its end. The line is erased when the object goes
// away, so no way out of a command leaves it behind.
class TerminalProgress final : public Progress {
 public:
  explicit TerminalProgress(std::ostream& terminal) : terminal_(terminal) {}
  ~TerminalProgress() override { clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void step(std::string_view text) override;
  void clear() override;

 private:
  std::ostream& terminal_;
  bool shown_ = false;
};

}  // namespace pelmar
