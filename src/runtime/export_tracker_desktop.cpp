/*
 * Carries out the tracker's effects through the desktop services and the webshell, turning the
 * notification server's answer into the permission that later decides between a notice and the
 * urgency hint.
 */
#include "runtime/export_tracker_desktop.hpp"

#include "platform/desktop/desktop.hpp"

namespace marlow::export_tracker {
namespace {

constexpr const char* WINDOW = "main";

class DesktopEffects : public Effects {
 public:
  explicit DesktopEffects(platform::Webshell& shell) : shell_(&shell) {}

  void hold(bool on) override { platform::desktop::keep_awake(on, AWAKE_REASON); }
  void bar(bool shown, int percent) override { platform::desktop::launcher_progress(shown, percent / 100.0); }
  bool frontmost() override { return shell_->is_active(); }
  void ask_auth() override {
    platform::desktop::ask_notification_server([](bool present) { set_auth(present ? Auth::Granted : Auth::Denied); });
  }
  void post_notice() override {
    // The callback holds this object, so the effects must outlive a pending notice.
    platform::desktop::notify(NOTICE_ID, NOTICE_TITLE, NOTICE_BODY, [this] { attention(); });
  }
  // The window's urgency hint, asked for on the main loop later (never waited for).
  void attention() override {
    // The closure copies the shell pointer and not this, so the queued call depends only on the
    // shell. Without the main window, the first listed one is used.
    auto* shell = shell_;
    shell->run_on_main([shell] {
      if (shell->has_window(WINDOW)) shell->request_attention(WINDOW);
      else if (auto labels = shell->window_labels(); !labels.empty()) shell->request_attention(labels.front());
    });
  }

 private:
  platform::Webshell* shell_;
};

}  // namespace

std::shared_ptr<Effects> desktop_effects(platform::Webshell& shell) { return std::make_shared<DesktopEffects>(shell); }

}  // namespace marlow::export_tracker
