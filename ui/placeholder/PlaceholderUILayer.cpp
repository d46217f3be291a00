/*
 * Builds a page in the engine's native container when the layer starts, adds one label to it for
 * each deep link received, and drops its widget references when the layer stops. The widgets live
 * in a shared Widgets record, so each closure posted to the view's thread keeps that record alive
 * even after the layer is gone. Once stop has nulled the record's pointers, any link closure that
 * runs later returns at its null check.
 */
#include "ui/placeholder/PlaceholderUILayer.h"

#include <gtk/gtk.h>

#include "platform/foundation/StandardOutput.h"
#include "platform/uiengine/plugins/Plugins.h"

namespace placeholder {

namespace ui = platform::uiengine;

// The widgets that change, each with a reference of ours: they may outlive the window.
struct PlaceholderUILayer::Widgets {
  GtkWidget* links = nullptr;  // a vertical box of one label per link
  GtkWidget* empty = nullptr;  // "No deep link yet."
};

PlaceholderUILayer::PlaceholderUILayer() : widgets_(std::make_shared<Widgets>()) {}

PlaceholderUILayer::~PlaceholderUILayer() = default;

void PlaceholderUILayer::start(ui::UILayerHost& host) {
  host_ = &host;
  auto* container = static_cast<GtkContainer*>(host.nativeView());
  // With no native view nothing is built, and receive and stop then post nothing either.
  if (container == nullptr) return;
  host.postToView([container, widgets = widgets_] {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(page), 24);
    GtkWidget* name = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(name), "<span size='xx-large' weight='bold'>Veltrano</span>");
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    GtkWidget* note = gtk_label_new("The VPN panel will be shown here.");
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    GtkWidget* heading = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(heading), "<b>Deep links received</b>");
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    widgets->links = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    // Our own reference keeps this pointer valid even if the window destroys the box first.
    g_object_ref(widgets->links);
    widgets->empty = gtk_label_new("No deep link yet.");
    g_object_ref(widgets->empty);
    gtk_label_set_xalign(GTK_LABEL(widgets->empty), 0);
    gtk_container_add(GTK_CONTAINER(widgets->links), widgets->empty);
    for (GtkWidget* child : {name, note, heading, widgets->links}) gtk_box_pack_start(GTK_BOX(page), child, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(container), page, TRUE, TRUE, 0);
    gtk_widget_show_all(page);
  });
}

void PlaceholderUILayer::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  if (channel == ui::plugins::DeepLinkPlugin::kChannel) {
    auto call = ui::StandardMethodCodec::decodeMethodCall(message);
    // Only a decoded method call named "link" is shown; anything else on any channel is just
    // answered.
    if (auto* link = std::get_if<ui::MethodCall>(&call); link != nullptr && link->method == "link") {
      const std::string shown = ui::describe(link->arguments);
      platform::foundation::printLine("deep link: " + shown);
      if (host_ != nullptr && host_->nativeView() != nullptr) {
        host_->postToView([widgets = widgets_, shown] {
          // Null once stop has run, so a link arriving after stop is dropped.
          if (widgets->links == nullptr) return;
          if (widgets->empty != nullptr) {
            // The first link replaces the "No deep link yet." label; destroy takes it out of the
            // box, and unref releases our extra reference.
            gtk_widget_destroy(widgets->empty);
            g_object_unref(widgets->empty);
            widgets->empty = nullptr;
          }
          GtkWidget* line = gtk_label_new(shown.c_str());
          gtk_label_set_xalign(GTK_LABEL(line), 0);
          gtk_label_set_selectable(GTK_LABEL(line), TRUE);
          gtk_container_add(GTK_CONTAINER(widgets->links), line);
          gtk_widget_show(line);
        });
      }
    }
  }
  // Every message is answered with an empty reply, whether or not it was handled.
  if (reply) reply(std::nullopt);
}

void PlaceholderUILayer::stop() {
  if (host_ == nullptr || host_->nativeView() == nullptr) return;
  host_->postToView([widgets = widgets_] {
    // Only our references are released here; widgets still packed in the page stay owned by their
    // parent.
    for (GtkWidget** widget : {&widgets->links, &widgets->empty}) {
      if (*widget != nullptr) g_object_unref(*widget);
      *widget = nullptr;
    }
  });
  host_ = nullptr;
}

// This build's UI layer in a window.
[[maybe_unused]] const bool registered = [] {
  // Runs during static initialisation, so the factory is set before any window engine starts.
  platform::uiengine::setWindowUILayerFactory([] { return std::make_unique<PlaceholderUILayer>(); });
  return true;
}();

}  // namespace placeholder
