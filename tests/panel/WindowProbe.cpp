/*
 * Helpers for window tests under X. turnUntil polls a condition while it keeps the default main
 * context turning, and run waits on a child process the same way, so GTK keeps drawing and
 * handling events meanwhile. findNamed and findToplevel locate widgets by name, and onScreen
 * checks that they are drawn. click, type and screenshot run xdotool or import through run.
 */
#include "tests/panel/WindowProbe.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace probe {

bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so one that already holds returns true even with
  // a zero limit; one that never holds makes a plain wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking iteration; the 5 ms sleep only when nothing was dispatched keeps the loop from
    // spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
struct Search {
  std::string name;
  GtkWidget* found = nullptr;
};

// Depth-first, root first, stopping at the first match; forall also walks internal children.
void visit(GtkWidget* widget, gpointer data) {
  auto* search = static_cast<Search*>(data);
  if (search->found != nullptr) return;
  if (search->name == gtk_widget_get_name(widget)) {
    search->found = widget;
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), visit, data);
}
}  // namespace

GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  Search search{name};
  visit(root, &search);
  return search.found;
}

// Only mapped windows count; the list is freed but the windows in it are not owned.
GtkWidget* findToplevel(const std::string& name) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* at = windows; at != nullptr && found == nullptr; at = at->next) {
    auto* window = static_cast<GtkWidget*>(at->data);
    if (name == gtk_widget_get_name(window) && gtk_widget_get_mapped(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

bool onScreen(GtkWidget* widget) {
  if (widget == nullptr || !gtk_widget_is_drawable(widget)) return false;
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  return window != nullptr && gdk_window_is_viewable(window);
}

int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  GPid child = 0;
  // The child is not reaped automatically, so waitpid can collect its exit status.
  if (!g_spawn_async(nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &child, nullptr)) {
    return -1;
  }
  int status = 0;
  bool ended = turnUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  // On timeout the child is killed and reaped so no zombie is left.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool click(GtkWidget* widget) {
  if (!onScreen(widget)) return false;
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  // A 100×30 widget gives its middle (50,15) in toplevel coordinates; adding the window origin
  // gives the screen point.
  if (!gtk_widget_translate_coordinates(widget, top, area.width / 2, area.height / 2, &x, &y)) return false;
  int originX = 0;
  int originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
  return run({"xdotool", "mousemove", "--sync", std::to_string(originX + x), std::to_string(originY + y), "click", "1"},
             std::chrono::seconds(10)) == 0;
}

bool type(const std::string& keys, const std::string& text) {
  std::vector<std::string> argv{"xdotool"};
  // An empty part is left out, so type("Escape", "") only presses Escape.
  if (!keys.empty()) argv.insert(argv.end(), {"key", "--delay", "20", keys});
  if (!text.empty()) argv.insert(argv.end(), {"type", "--delay", "20", text});
  return run(argv, std::chrono::seconds(10)) == 0;
}

bool screenshot(const std::string& path) { return run({"import", "-window", "root", path}, std::chrono::seconds(20)) == 0; }

}  // namespace probe
