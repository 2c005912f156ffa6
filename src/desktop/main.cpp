// pelmar-desktop: the desktop user's window on the tunnel (and a status icon
// where the desktop has a status area). It acts on the tunnel only through
// the user's controller, and signs in through `pelmar login-ui`.
#include <gtk/gtk.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/core_dumps.h"
#include "desktop/i18n.h"
#include "desktop/notifier.h"
#include "desktop/tray.h"
#include "desktop/window.h"

namespace {

struct App {
  // The one place the desktop program reads its environment and picks the real clock.
  const pelmar::Env env = pelmar::Env::fromProcess();
  std::unique_ptr<pelmar::desktop::DesktopWindow> window;
  std::unique_ptr<pelmar::desktop::StatusIcon> icon;
  std::unique_ptr<pelmar::desktop::Notifier> notifier;
};

// The translations lie beside the program as installed: <prefix>/bin/pelmar-desktop
// reads <prefix>/share/locale.
void bindTranslations() {
  std::setlocale(LC_ALL, "");
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = "/usr/share/locale";
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    const auto bin = path.rfind("/bin/");
    if (bin != std::string::npos && path.find('/', bin + 5) == std::string::npos) {
      dir = path.substr(0, bin) + "/share/locale";
    }
  }
  ::bindtextdomain(pelmar::desktop::kTextDomain, dir.c_str());
  ::bind_textdomain_codeset(pelmar::desktop::kTextDomain, "UTF-8");
}

void activate(GtkApplication* gtkApp, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->window) {
    app->window = std::make_unique<pelmar::desktop::DesktopWindow>(gtkApp, app->env);
    app->icon = std::make_unique<pelmar::desktop::StatusIcon>(gtkApp, *app->window);
    app->notifier = std::make_unique<pelmar::desktop::Notifier>(*app->window);
    app->window->onChange(
        [icon = app->icon.get(), notifier = app->notifier.get()](const auto& before, const auto& after) {
          icon->update();
          notifier->changed(before, after);
        });
  }
  app->window->present();
}

}  // namespace

int main(int argc, char** argv) {
  // What the form holds must not end up in a core file.
  (void)pelmar::disableCoreDumps();
  bindTranslations();
  g_set_prgname("pelmar-desktop");
  g_set_application_name(_("Pelmar VPN"));
  App app;
  GtkApplication* gtkApp = gtk_application_new("com.pelmar.Desktop", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtkApp, "activate", G_CALLBACK(activate), &app);
  const int status = g_application_run(G_APPLICATION(gtkApp), argc, argv);
  app.notifier.reset();
  app.icon.reset();
  app.window.reset();
  g_object_unref(gtkApp);
  // A request may still be out on its own thread (a status poll, or a
  // connect of up to 100 s): the program ends here without running the
  // destructors of static objects that such a thread may still be using.
  // It keeps no state of its own that would need them.
  std::fflush(nullptr);
  std::_Exit(status);
}
