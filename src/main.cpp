// marlow-desktop: the desktop program, on the GTK webshell.
#include <memory>

#include "platform/gtk/gtk_shell.hpp"
#include "shell/lib.hpp"

int main(int argc, char** argv) {
  const int status = marlow::lib::run(argc, argv, [] { return std::make_unique<marlow::platform::GtkShell>(); });
  // The shell is gone by now, and with it this instance's claim on the desktop: the installed
  // update can become the running instance.
  marlow::lib::restart_if_asked(argv);
  return status;
}
