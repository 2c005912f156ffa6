#pragma once

// The controller's watcher task: looks at the recorded tunnel every
// kWatchInterval, and at once after a wake-up or a default-route change, and
// brings a dropped tunnel back (agent/watcher.h) with the real connect flow.
// Turned off by PELMAR_RECONNECT=0 in the controller's env.

#include <memory>
#include <mutex>

#include "agent/actions.h"
#include "base/env.h"

namespace pelmar {

class WatchTask {
 public:
  // Starts the task, sharing the controller's action lock; nothing when
  // the env's PELMAR_RECONNECT is "0". Lines for the desktop also go to journalFd.
  static std::shared_ptr<WatchTask> start(std::shared_ptr<std::mutex> actionMu, AgentSystem& sys, const Env& env,
                                          int journalFd);
  // Tells the task to end; it ends at its next wake (a reconnect in progress
  // is not cut short, and ends with the process).
  ~WatchTask();

  // The actions' system, reporting kConnecting for the recorded tunnel while
  // the task brings it back. Lives as long as this task.
  AgentSystem& sys();

  struct State;

 private:
  explicit WatchTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelmar
