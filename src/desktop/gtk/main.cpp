// norvan-desktop on Linux: one GtkApplication per session bus (a second launch hands its
// arguments to the running one), its window with the page, the tray, and the App behind them.
//
//   norvan-desktop [norvan://...]   a sign-in link from the browser is handed to the App
//   norvan-desktop --automation     for WebKit's WebDriver: automation allowed, the view under
//                                   its control, and an application id of its own so that a
//                                   test never reaches a copy someone is using
//   norvan-desktop --desktop-entry  prints the desktop entry that makes norvan:// links open
//                                   this program (what scripts/install-desktop installs)
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "desktop/core/app.h"
#include "desktop/core/url_scheme.h"
#include "desktop/gtk/gtk_shell.h"
#include "desktop/gtk/tray_indicator.h"

namespace {

using namespace norvan::desktop;

constexpr const char* kApplicationId = "com.norvan.desktop";
constexpr const char* kAutomationApplicationId = "com.norvan.desktop.automation";

// Destroyed in reverse order: the shell first, then the App (whose tray state may still be
// stepping an animation frame into the view), then the tray's view.
struct Program {
  std::unique_ptr<gtk::TrayIndicator> tray;
  std::unique_ptr<App> app;
  std::unique_ptr<gtk::GtkShell> shell;
  bool automation = false;
};

// The positional arguments of a launch, as the bytes they were given.
std::vector<std::string> positional(GApplicationCommandLine* cmdline) {
  std::vector<std::string> args;
  GVariantDict* options = g_application_command_line_get_options_dict(cmdline);
  gchar** rest = nullptr;
  if (g_variant_dict_lookup(options, G_OPTION_REMAINING, "^aay", &rest) && rest != nullptr) {
    for (gchar** a = rest; *a != nullptr; ++a) args.emplace_back(*a);
    g_strfreev(rest);
  }
  return args;
}

int onCommandLine(GApplication* application, GApplicationCommandLine* cmdline, gpointer data) {
  auto* program = static_cast<Program*>(data);
  std::vector<std::string> args = positional(cmdline);
  if (program->shell) {
    program->app->SecondInstance(args);
    return 0;
  }
  program->shell = std::make_unique<gtk::GtkShell>(GTK_APPLICATION(application), *program->app,
                                                   gtk::ShellOptions{.automation = program->automation});
  program->shell->Build();
  program->app->Startup(*program->shell, args);
  return 0;
}

bool hasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// Under X11 WebKit's DMA-BUF renderer costs about 60 MiB of shared memory for nothing this
// page needs, and GDK's GL probe at display open loads a GL driver (with LLVM for a software
// one) that the window never uses: 100-250 ms of the first paint. A value the user set wins.
void preferLeanRenderer() {
  const char* backend = std::getenv("GDK_BACKEND");
  bool x11 = backend != nullptr ? std::strstr(backend, "x11") == backend
                                : std::getenv("WAYLAND_DISPLAY") == nullptr && std::getenv("DISPLAY") != nullptr;
  if (!x11) return;
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("GDK_GL", "disable", 0);
}

// A logout, a service manager or Ctrl+C ends the program the way its Quit does: the main loop
// returns and the App closes (pending page calls, the tray) instead of the process dying
// mid-call.
void quitOnSignals(GtkApplication* application) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer app) -> gboolean {
          g_application_quit(G_APPLICATION(app));
          return G_SOURCE_CONTINUE;
        },
        application);
  }
}

int printDesktopEntry() {
  auto exe = RealSystem().ExecutablePath();
  auto entry = exe ? DesktopEntry(*exe) : norvan::Result<std::string>(std::unexpected(exe.error()));
  if (!entry) {
    std::fprintf(stderr, "Error: %s\n", entry.error().message().c_str());
    return 1;
  }
  std::fputs(entry->c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--desktop-entry") == 0) return printDesktopEntry();
  norvan::TuneAllocator();
  preferLeanRenderer();
  g_set_prgname("norvan-desktop");
  g_set_application_name("Norvan");

  Program program;
  program.automation = hasFlag(argc, argv, "--automation");
  program.tray = std::make_unique<gtk::TrayIndicator>();
  AppOptions options;
  options.trayView = program.tray.get();
  program.app = std::make_unique<App>(std::move(options));

  GtkApplication* application = gtk_application_new(
      program.automation ? kAutomationApplicationId : kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  static const GOptionEntry kOptions[] = {
      {"automation", 0, 0, G_OPTION_ARG_NONE, nullptr, "Let WebKit's WebDriver drive the window", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, nullptr, nullptr, "[norvan://...]"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_application_add_main_option_entries(G_APPLICATION(application), kOptions);
  g_signal_connect(application, "command-line", G_CALLBACK(onCommandLine), &program);
  quitOnSignals(application);

  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  // Page calls still waiting on the daemon get a moment; a call that outlasts it must not
  // find its App destroyed, so the process ends without unwinding.
  if (!program.app->Close(std::chrono::seconds(3))) std::_Exit(status);
  program.shell.reset();
  return status;
}
