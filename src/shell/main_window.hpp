// The editor's window, "main": built from the configuration's window record with the overlay
// title bar when decided; new-window requests of every page go through the link gate; a close
// request asks the close guard (another window's close asks its own hook), the window's end
// resets the page's busy state; the end of the last of the program's own windows ends the program
// (the panels go with it); another launch of the program brings it back. Owns the program's own
// notices to the person: a plain alert over the editor window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::main_window {

inline constexpr const char* LABEL = "main";

struct Hooks {
  // A close request of the main window: true keeps it open (the guard then closes it itself, or
  // not at all). Unset: the window closes.
  std::function<bool()> close_guard;
  // The main window is gone.
  std::function<void()> reset;
  // A close request of any other window (by label): true keeps it open for now. Unset: it closes.
  std::function<bool(const std::string&)> other_close;
  // The last of the program's own windows (the editor, a workspace) is gone, while a panel (the
  // shortcuts sheet, diagnostics) may still stand: nothing would bring the editor back, so the
  // program ends. Unset: it runs on with the panels.
  std::function<void()> last_window_gone;
};

// Whether a window is one of the program's own (the editor or a workspace), not a panel.
bool product_window(const std::string& label);

// The shell's hooks that lead here, installed once at start-up: the window events of "main",
// the new-window requests of every page, another launch of the program.
void install(platform::Webshell& shell, Hooks hooks);

// Opens the window from the record (label "main"), with the title bar treatment of `overlay`.
core::Status build(platform::Webshell& shell, platform::WindowSpec record, bool overlay);

// Brings the editor window back: un-minimised and focused. Logs when it is not open.
void focus(platform::Webshell& shell);

// Tells the person something in words: an alert with one "OK" button, over the editor window
// when it is open, that nothing waits for. One notice of a `topic` at a time: while one stands,
// another of that topic is not shown (false; the caller has logged it already).
bool tell(platform::Webshell& shell, const std::string& topic, const std::string& title, const std::string& message,
          platform::AlertStyle style = platform::AlertStyle::Warning);

// A refusal or failure text as a sentence for a person: a leading "refused: " dropped, the first
// letter upper-case, code quotes as plain quotes, a full stop at the end.
std::string plain_sentence(std::string_view text);

// A page asked for a new window: the link goes to the system browser when the gate allows it,
// and is logged by its origin or scheme either way. No second web view is made.
void handle_new_window(platform::Webshell& shell, const std::string& url);

}  // namespace marlow::main_window
