// veltrano-panel-demo: the VPN panel in a window of its own against a fresh private machine (its
// own bus, the reference helper not yet installed), for a person to look at and click. The
// administrator question comes as the panel's dialog. Closing the window ends the program and
// stops the machine.
//
//   veltrano-panel-demo [--link URL]     URL: a universal link handed on once the panel shows
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/panel/PanelOnMachine.h"
#include "tests/panel/WindowProbe.h"
#include "ui/panel/PanelUILayer.h"

int main(int argc, char** argv) {
  std::string link;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
      link = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--link URL]\n", argv[0]);
      return 2;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: no display (set DISPLAY, or run it under tests/panel/under-xvfb)\n", argv[0]);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Veltrano panel (private machine)");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  {
    PanelOnMachine host(GTK_CONTAINER(box));
    std::printf("machine: %s (bus log: %s/bus.log)\n", host.machine().root().c_str(), host.machine().root().c_str());
    std::fflush(stdout);
    if (!link.empty()) {
      probe::turnUntil([&] { return probe::findNamed(window, panel::widget::kPanel) != nullptr; }, std::chrono::seconds(10));
      host.handLink(link);
    }
    gtk_main();
    // A question still open would hold the main queue: it goes unanswered.
    if (GtkWidget* dialog = probe::findToplevel(panel::widget::kQuestion)) gtk_widget_destroy(dialog);
  }
  probe::turnUntil([&] { return probe::findNamed(window, panel::widget::kPanel) == nullptr; }, std::chrono::seconds(5));
  gtk_widget_destroy(window);
  return 0;
}
