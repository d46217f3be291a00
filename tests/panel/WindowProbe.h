// What a window test needs of a real window under X: the main loop turned while it waits, the
// widgets the panel named, where they are on the screen, and real X input (xdotool) and
// screenshots (ImageMagick's import) as separate processes. Main-context thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;  // NOLINT(modernize-use-using,bugprone-reserved-identifier): GTK's own

namespace probe {

// Turns the main loop until `done` holds or `limit` passes; whether it holds.
bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
// The widget named `name` under `root` (internal children too), or null.
GtkWidget* findNamed(GtkWidget* root, const std::string& name);
// A mapped top-level window named `name`, or null.
GtkWidget* findToplevel(const std::string& name);
// Whether the widget is drawn on the screen now.
bool onScreen(GtkWidget* widget);
// Runs a program to its end while the main loop turns; its exit status, or -1 when it could not
// start or did not end within `limit` (it is killed then).
int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
// Moves the pointer to the middle of the widget and clicks there (real X input).
bool click(GtkWidget* widget);
// Types into the focused window (real X key events); `keys` first, e.g. "ctrl+a".
bool type(const std::string& keys, const std::string& text);
// Writes a picture of the whole screen.
bool screenshot(const std::string& path);

}  // namespace probe
