#pragma once

// Work that may block (a controller request, a run of `pelmar`) runs on a
// thread of its own; its result is handed back to the GTK main loop, where
// `done` runs. The window lives as long as the program, so `done` may use it.

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace pelmar::desktop {

template <class R>
void inBackground(std::function<R()> work, std::function<void(R&)> done) {
  struct Job {
    std::function<R()> work;
    std::function<void(R&)> done;
    std::optional<R> result;
  };
  auto* job = new Job{std::move(work), std::move(done), std::nullopt};
  std::thread([job] {
    job->result.emplace(job->work());
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Job> j(static_cast<Job*>(p));
          j->done(*j->result);
          return G_SOURCE_REMOVE;
        },
        job);
  }).detach();
}

}  // namespace pelmar::desktop
