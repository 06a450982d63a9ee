// Waiting on a file panel from a job off the main loop: the one place that turns the shell's
// callback into an answer, with a sentence for a panel the shell dropped unanswered.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::platform {

// Shows a file panel and waits for its answer; for threads off the main loop only. Answers the
// chosen paths (empty: cancelled), or `dropped` when the shell drops the panel's callback without
// calling it (its loop ended first), so a waiting job never hangs.
inline core::Result<std::vector<std::string>> wait_for_file_panel(Webshell& shell, const FilePanelSpec& spec,
                                                                  std::string_view dropped) {
  using Answer = core::Result<std::vector<std::string>>;
  struct Slot {
    std::promise<Answer> promise;
    std::string dropped;
    bool sent = false;
    void send(Answer a) {
      if (sent) return;
      sent = true;
      promise.set_value(std::move(a));
    }
    ~Slot() { send(core::err(dropped)); }
  };
  auto slot = std::make_shared<Slot>();
  slot->dropped = std::string(dropped);
  std::future<Answer> answer = slot->promise.get_future();
  shell.show_file_panel(spec, [slot](std::vector<std::string> paths) { slot->send(std::move(paths)); });
  slot.reset();
  return answer.get();
}

}  // namespace marlow::platform
