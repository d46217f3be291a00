/*
 * Backs the window server with GTK 3: each window is a GtkApplicationWindow of the one
 * GtkApplication the server was made with, and each view is a GtkBox that the view holds by its
 * own reference. GTK's close button, moves and resizes, focus and the window's close action reach
 * the WindowEvents object given at creation through signal handlers whose data is the backend, and
 * the destructor disconnects them before the widget is destroyed. The application's quit action
 * calls the handler set on the server, and the menu model becomes the application's menu bar.
 */
#include "platform/appkit/GtkWindowServer.h"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/appkit/AppKit.h"

namespace platform::appkit {
namespace {

// A function as GLib's untyped signal handler (a lambda's commas cannot go through G_CALLBACK).
template <typename Function>
GCallback signalHandler(Function* function) {
  return reinterpret_cast<GCallback>(function);
}

// Rounds to the nearest whole pixel, halves away from zero: 2.5 gives 3, -2.5 gives -3.
int pixels(double value) { return static_cast<int>(std::lround(value)); }

// A content view as a vertical GtkBox with no spacing, the container that nativeView hands out.
class GtkView final : public ViewBackend {
 public:
  GtkView() : box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
    // Takes the box's floating reference, so the box outlives its removal from a window in
    // setContentView and is freed only in the destructor.
    g_object_ref_sink(box_);
    gtk_widget_set_name(box_, "content-view");
  }
  ~GtkView() override {
    // Removes the box from whatever window still holds it before the last reference of its own
    // goes.
    if (GtkWidget* parent = gtk_widget_get_parent(box_)) gtk_container_remove(GTK_CONTAINER(parent), box_);
    g_object_unref(box_);
  }
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;
  [[nodiscard]] NativeView nativeView() const override { return GTK_CONTAINER(box_); }
  [[nodiscard]] GtkWidget* widget() const { return box_; }

 private:
  GtkWidget* box_;
};

// One window: setters go straight to GTK, and what the user does comes back through events_.
class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(GtkApplication* application, WindowEvents& events, const Rect& frame, uint64_t style)
      : events_(events), window_(gtk_application_window_new(application)) {
    // Holds a reference of its own, dropped only after gtk_widget_destroy in the destructor.
    g_object_ref_sink(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    // Titled, closable and resizable bits map to GTK settings; no other style bit is read here.
    gtk_window_set_decorated(window, (style & kWindowStyleTitled) != 0);
    gtk_window_set_deletable(window, (style & kWindowStyleClosable) != 0);
    gtk_window_set_resizable(window, (style & kWindowStyleResizable) != 0);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    // Places the window without queuing a redraw; it is not shown until setVisible or orderFront.
    setFrame(frame, false);

    // The close button and the window manager's close hide the window, as close() does; the
    // window itself stays.
    g_signal_connect(window_, "delete-event", signalHandler(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowBackend*>(self)->events_.windowShouldCloseByUser();
                       // TRUE stops GTK's default handling, which would destroy the window; what
                       // happens is left to the events object.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", signalHandler(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                       int x = 0, y = 0, width = 0, height = 0;
                       gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                       gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                       // Reports the position and size GTK now gives, which may differ from what
                       // setFrame asked for.
                       static_cast<GtkWindowBackend*>(self)->events_.windowDidChangeFrame(
                           Rect{double(x), double(y), double(width), double(height)});
                       // FALSE lets GTK go on handling the configure event itself.
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", signalHandler(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowBackend*>(self)->events_.windowDidBecomeKey();
                       return FALSE;
                     }),
                     this);
    // The menu's Close Window.
    GSimpleAction* close = g_simple_action_new("close", nullptr);
    g_signal_connect(close, "activate", signalHandler(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->events_.windowShouldCloseByUser();
                     }),
                     this);
    // Added to the window's action map, so it is reached as "win.close"; the map keeps its own
    // reference, so this one is dropped.
    g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(close));
    g_object_unref(close);
  }
  ~GtkWindowBackend() override {
    // Disconnects every handler whose data is this backend, on the window and then on its close
    // action, so none can run against a backend that is going away while the widget is destroyed.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (GAction* close = g_action_map_lookup_action(G_ACTION_MAP(window_), "close")) {
      g_signal_handlers_disconnect_by_data(close, this);
    }
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  GtkWindowBackend(const GtkWindowBackend&) = delete;
  GtkWindowBackend& operator=(const GtkWindowBackend&) = delete;

  void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  void setFrame(const Rect& frame, bool display) override {
    // As far as the window manager allows: it may place and size the window otherwise.
    gtk_window_move(GTK_WINDOW(window_), pixels(frame.x), pixels(frame.y));
    // GTK accepts only positive sizes, so a width of 0.4, which rounds to 0, becomes 1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, pixels(frame.width)), std::max(1, pixels(frame.height)));
    if (display) gtk_widget_queue_draw(window_);
  }
  void setVisible(bool visible) override {
    if (visible) {
      gtk_widget_show(window_);
    } else {
      gtk_widget_hide(window_);
    }
  }
  void orderFront(const void*) override {
    gtk_widget_show(window_);
    // Showing alone may leave the window behind others; presenting also raises it and asks for
    // focus. The sender is not used.
    gtk_window_present(GTK_WINDOW(window_));
  }
  void setContentView(ViewBackend* view) override {
    // A GtkBin holds at most one child, so the old view is removed first; it stays alive through
    // its own reference.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), child);
    // A view that is not a GtkView, or null, leaves the window with no content.
    if (auto* gtkView = dynamic_cast<GtkView*>(view)) {
      gtk_container_add(GTK_CONTAINER(window_), gtkView->widget());
      gtk_widget_show(gtkView->widget());
    }
  }

 private:
  WindowEvents& events_;
  GtkWidget* window_;
};

}  // namespace

GtkWindowServer::GtkWindowServer(void* application) : application_(application) {
  // Registered on the application as "app.quit"; until setQuitHandler has run, activating it does
  // nothing.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", signalHandler(+[](GSimpleAction*, GVariant*, gpointer self) {
                     auto* server = static_cast<GtkWindowServer*>(self);
                     if (server->quit_) server->quit_();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  // The action map holds the action now, so the creation reference is dropped.
  g_object_unref(quit);
}

GtkWindowServer::~GtkWindowServer() {
  if (GAction* quit = g_action_map_lookup_action(G_ACTION_MAP(application_), "quit")) {
    // Disconnects the handler before the action is removed, so no later activation reaches a
    // destroyed server.
    g_signal_handlers_disconnect_by_data(quit, this);
  }
  g_action_map_remove_action(G_ACTION_MAP(application_), "quit");
}

std::unique_ptr<WindowBackend> GtkWindowServer::makeWindow(WindowEvents& events, const Rect& frame, uint64_t styleMask) {
  // application_ is the GtkApplication given to the constructor, passed untyped through the
  // header.
  return std::make_unique<GtkWindowBackend>(GTK_APPLICATION(application_), events, frame, styleMask);
}

std::unique_ptr<ViewBackend> GtkWindowServer::makeView() { return std::make_unique<GtkView>(); }

void GtkWindowServer::activateApplication() {
  // The windows ordered front have been presented; what is left is to end the desktop's
  // start-up feedback for this launch.
  gdk_notify_startup_complete();
}

void GtkWindowServer::setMainMenu(void* menuModel) {
  // The accelerators of the menu's items (their "accel" attributes) become the application's.
  gtk_application_set_menubar(GTK_APPLICATION(application_), G_MENU_MODEL(menuModel));
}

}  // namespace platform::appkit
