// The main interface resource: a GtkBuilder file. GtkBuilder makes GObjects, and the delegate
// and the window are objects of the application's own classes, so the file describes them with
// two small GObject classes of ours, AppKitObject and AppKitWindow, and the application's
// ClassRegistry makes them by name. GtkBuilder reads the file without a display: it makes no
// widget from it.
#include <gtk/gtk.h>

#include <sstream>

#include "platform/appkit/AppKit.h"
#include "platform/foundation/PropertyList.h"

namespace platform::appkit {
namespace {

// AppKitObject: an object of a class of the application, named by "class-name".
struct AppKitObject {
  // The parent comes first, so a pointer to the instance is also a GObject pointer; GObject's
  // casts and the reinterpret_casts below rely on that.
  GObject parent;
  // Owned copy, replaced on each set and freed in finalizeObject.
  char* className;
};
struct AppKitObjectClass {
  GObjectClass parent;
};

// AppKitWindow: a window of a class of the application, with its title, frame and style.
struct AppKitWindow {
  // An AppKitWindow begins with an AppKitObject, so the same pointer read as AppKitObject gives
  // its className.
  AppKitObject parent;
  char* title;
  // Text of four numbers, "x y width height", read by loadMainInterface.
  char* frame;
  // Zero stands for the default style in loadMainInterface.
  guint64 styleMask;
};
struct AppKitWindowClass {
  AppKitObjectClass parent;
};

// GObject reserves property id 0, so the ids start at 1.
enum { kClassName = 1, kTitle, kFrame, kStyleMask };

// Serves both classes: both casts are made, but window fields are touched only for the ids
// installed on AppKitWindow. Each string set frees the previous copy.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* described = reinterpret_cast<AppKitObject*>(object);
  auto* window = reinterpret_cast<AppKitWindow*>(object);
  switch (id) {
    case kClassName:
      g_free(described->className);
      described->className = g_value_dup_string(value);
      break;
    case kTitle:
      g_free(window->title);
      window->title = g_value_dup_string(value);
      break;
    case kFrame:
      g_free(window->frame);
      window->frame = g_value_dup_string(value);
      break;
    case kStyleMask:
      window->styleMask = g_value_get_uint64(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* described = reinterpret_cast<AppKitObject*>(object);
  auto* window = reinterpret_cast<AppKitWindow*>(object);
  switch (id) {
    case kClassName: g_value_set_string(value, described->className); break;
    case kTitle: g_value_set_string(value, window->title); break;
    case kFrame: g_value_set_string(value, window->frame); break;
    case kStyleMask: g_value_set_uint64(value, window->styleMask); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GType objectType();

// Chains to GObject's own finalize, reached through the peeked class, after freeing the class
// name.
void finalizeObject(GObject* object) {
  g_free(reinterpret_cast<AppKitObject*>(object)->className);
  G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}

// Frees the window's strings, then finalizeObject frees the class name and chains on to GObject.
void finalizeWindow(GObject* object) {
  auto* window = reinterpret_cast<AppKitWindow*>(object);
  g_free(window->title);
  g_free(window->frame);
  finalizeObject(object);
}

// The names and blurbs are string literals, so GLib keeps pointers to them instead of copies.
constexpr GParamFlags kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

GType objectType() {
  // A function-local static: the type is registered once, on the first call, and later calls
  // return it.
  static const GType type = g_type_register_static_simple(
      G_TYPE_OBJECT, "AppKitObject", sizeof(AppKitObjectClass),
      [](gpointer klass, gpointer) {
        auto* objectClass = G_OBJECT_CLASS(klass);
        objectClass->set_property = setProperty;
        objectClass->get_property = getProperty;
        objectClass->finalize = finalizeObject;
        g_object_class_install_property(objectClass, kClassName,
                                        g_param_spec_string("class-name", "Class name", "The class to make", nullptr, kReadWrite));
      },
      sizeof(AppKitObject), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

GType windowType() {
  // Registered as a subclass of AppKitObject, so it inherits "class-name" and adds the window's
  // three properties.
  static const GType type = g_type_register_static_simple(
      objectType(), "AppKitWindow", sizeof(AppKitWindowClass),
      [](gpointer klass, gpointer) {
        auto* objectClass = G_OBJECT_CLASS(klass);
        objectClass->set_property = setProperty;
        objectClass->get_property = getProperty;
        objectClass->finalize = finalizeWindow;
        g_object_class_install_property(objectClass, kTitle,
                                        g_param_spec_string("title", "Title", "The window's title", nullptr, kReadWrite));
        g_object_class_install_property(
            objectClass, kFrame, g_param_spec_string("frame", "Frame", "x y width height", nullptr, kReadWrite));
        // The whole 64-bit range is allowed, with 0 as the default.
        g_object_class_install_property(objectClass, kStyleMask,
                                        g_param_spec_uint64("style-mask", "Style mask", "NSWindowStyleMask bits", 0,
                                                            G_MAXUINT64, 0, kReadWrite));
      },
      sizeof(AppKitWindow), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Turns a null string property into empty text.
std::string text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

// Builds the delegate and the main window from the bundle's interface file; returns the reason on
// failure, nullopt on success. With a menu in the file, the window server must already be
// installed.
std::optional<std::string> loadMainInterface(Application& application, const std::string& bundlePath) {
  auto info = foundation::readPropertyList(bundlePath + "/Contents/Info.plist");
  std::string nib = "MainMenu";
  if (info) {
    if (auto found = info->find("NSMainNibFile"); found != info->end()) {
      // NSMainNibFile names the file without extension: "Main" gives Contents/Resources/Main.ui;
      // without the key it is MainMenu.ui.
      if (auto* name = std::get_if<std::string>(&found->second)) nib = *name;
    }
  }
  const std::string file = bundlePath + "/Contents/Resources/" + nib + ".ui";
  // Both types are registered before parsing, so GtkBuilder finds the classes the file names.
  g_type_ensure(objectType());
  g_type_ensure(windowType());
  GtkBuilder* builder = gtk_builder_new();
  GError* error = nullptr;
  if (gtk_builder_add_from_file(builder, file.c_str(), &error) == 0) {
    std::string why = "cannot read the main interface resource " + file + ": " + text(error->message);
    g_error_free(error);
    g_object_unref(builder);
    return why;
  }
  // Yields null when the id is missing or names an object of another type, e.g. a "main-window"
  // declared as a plain AppKitObject.
  auto object = [&](const char* id, GType type) -> GObject* {
    GObject* found = gtk_builder_get_object(builder, id);
    return found != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(found, type) ? found : nullptr;
  };
  auto* delegateObject = reinterpret_cast<AppKitObject*>(object("delegate", objectType()));
  auto* windowObject = reinterpret_cast<AppKitWindow*>(object("main-window", windowType()));
  GObject* menu = object("main-menu", G_TYPE_MENU_MODEL);
  const std::string delegateClass = delegateObject != nullptr ? text(delegateObject->className) : "";
  const std::string windowClass = windowObject != nullptr ? text(windowObject->parent.className) : "";
  // Defaults for a window the file does not describe.
  Rect frame{0, 0, 480, 360};
  uint64_t style = kWindowStyleTitled | kWindowStyleClosable | kWindowStyleMiniaturizable | kWindowStyleResizable;
  std::string title;
  if (windowObject != nullptr) {
    // An empty or absent frame text leaves the default frame.
    std::istringstream(text(windowObject->frame)) >> frame.x >> frame.y >> frame.width >> frame.height;
    // A style mask of 0 keeps the default of titled, closable, miniaturizable and resizable.
    if (windowObject->styleMask != 0) style = windowObject->styleMask;
    title = text(windowObject->title);
  }
  // The menu is handed to the window server before the builder's reference to it is dropped.
  if (menu != nullptr) WindowServer::current().setMainMenu(menu);
  g_object_unref(builder);

  auto delegate = ClassRegistry::shared().makeDelegate(delegateClass);
  // The error names the class as read, which is empty when the file described no delegate.
  if (!delegate) return "no application delegate class named '" + delegateClass + "'";
  auto window = ClassRegistry::shared().makeWindow(windowClass, frame, style);
  if (!window) return "no window class named '" + windowClass + "'";
  // The delegate is set and the window added before it is shown; awakeFromNib comes last, once the
  // window is front.
  application.setDelegate(std::move(delegate));
  application.addWindow(window);
  window->setTitle(title);
  window->makeKeyAndOrderFront(nullptr);
  window->awakeFromNib();
  return std::nullopt;
}

}  // namespace platform::appkit
