#include "ui/panel/PanelUILayer.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/ShownText.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/network/TunnelState.h"
#include "platform/security/TerminalAgent.h"
#include "ui/channel/Answers.h"
#include "ui/panel/PanelModel.h"

namespace panel {
namespace ui = platform::uiengine;
using platform::dispatch::Task;
using platform::security::PromptReply;

std::string widget::field(const std::string& method, const std::string& key) {
  return "panel-field-" + method + "-" + key;
}
std::string widget::sendButton(const std::string& method) { return "panel-send-" + method; }

namespace {
// Debug check that GTK is touched only on the process's main thread, the one that runs the main
// loop; names the caller when it fails.
void checkOnMainThread(const char* where) {
#ifndef NDEBUG
  if (::gettid() != ::getpid()) {
    std::fprintf(stderr, "%s: GTK touched off the main thread\n", where);
    std::abort();
  }
#else
  (void)where;
#endif
}

// The tasks for the default GLib main context, in the order posted, and the one source there
// that runs them. Tasks pass between threads under a mutex of ours, so that the sanitizers see
// the hand-over; the source is made once and lives as long as the process (posts may come until
// it ends), so that no thread but the main loop's ever frees what GLib allocates for it.
struct MainContextTasks {
  std::mutex mutex;  // guards tasks
  std::deque<Task> tasks;
  GSource* source = nullptr;  // set once, before any task is posted
};

// Runs the tasks posted so far, oldest first. Main-context thread.
void runMainContextTasks(MainContextTasks& queued) {
  checkOnMainThread("a task of the VPN panel");
  // Posts from now on make the source ready again.
  g_source_set_ready_time(queued.source, -1);
  for (;;) {
    Task next;
    {
      std::lock_guard lock(queued.mutex);
      if (queued.tasks.empty()) return;
      next = std::move(queued.tasks.front());
      queued.tasks.pop_front();
    }
    next();
  }
}

MainContextTasks& mainContextTasks() {
  static MainContextTasks* made = [] {
    auto* queued = new MainContextTasks;
    static GSourceFuncs funcs{};
    funcs.dispatch = [](GSource*, GSourceFunc, gpointer data) -> gboolean {
      runMainContextTasks(*static_cast<MainContextTasks*>(data));
      return G_SOURCE_CONTINUE;
    };
    queued->source = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(queued->source, nullptr, queued, nullptr);
    g_source_set_name(queued->source, "veltrano-panel");
    // A task may run a loop of its own (a dialog): the tasks posted meanwhile run in it.
    g_source_set_can_recurse(queued->source, TRUE);
    g_source_attach(queued->source, nullptr);
    return queued;
  }();
  return *made;
}

// Runs `task` on the thread that runs the default GLib main context: at once (after what was
// posted before it) when the caller is that thread, otherwise from its main loop, in the order
// posted. (Not g_main_context_invoke: from another thread it runs the task right there whenever
// the main loop is between turns.)
void onMainContext(Task task) {
  auto& queued = mainContextTasks();
  {
    std::lock_guard lock(queued.mutex);
    queued.tasks.push_back(std::move(task));
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    runMainContextTasks(queued);
  } else {
    g_source_set_ready_time(queued.source, 0);  // wakes the main loop
  }
}

// The administrator question without its "[y/N]", which the dialog's buttons stand for.
std::string questionText(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 6 && text.compare(text.size() - 6, 6, " [y/N]") == 0) text.resize(text.size() - 6);
  return text;
}

const PromptReply kDialogClosed{PromptReply::Kind::Cancelled, {}, "you closed its dialog"};

PromptReply replyOf(int response) {
  if (response == GTK_RESPONSE_YES) return {PromptReply::Kind::Line, "y"};
  if (response == GTK_RESPONSE_NO) return {PromptReply::Kind::Line, "n"};
  return kDialogClosed;  // the window's close button, Escape
}

class GtkPanelView;

struct FormField {
  std::string key;
  GtkEntry* entry;
};
}  // namespace

struct PanelUILayer::Shared : std::enable_shared_from_this<PanelUILayer::Shared> {
  explicit Shared(GtkContainer* into) : container(into) {}

  std::mutex mutex;  // guards host, model (the pointer) and the question below
  std::condition_variable questionAnswered;
  ui::UILayerHost* host = nullptr;  // null before start and once stopped
  // The kernel's word on the tunnel, read by the model on the UI thread; kept until the layer
  // goes.
  std::unique_ptr<platform::network::TunnelStateSource> tunnel;
  std::unique_ptr<PanelModel> model;  // used on the UI thread; reset with the lock held
  std::unique_ptr<GtkPanelView> view;  // UI thread
  bool takenDown = false;  // UI thread: the panel's removal is on its way
  bool questionOpen = false;
  std::optional<PromptReply> questionReply;

  // Main-context thread only. The container is referenced from construction until the panel is
  // taken down; the widgets are null before they are made and once the panel is destroyed.
  GtkContainer* container;
  GtkWidget* panel = nullptr;
  GtkLabel* status = nullptr;
  GtkEntry* tlsMode = nullptr;
  GtkTextView* log = nullptr;
  GtkLabel* deepLink = nullptr;
  GtkWidget* dialog = nullptr;
  std::vector<std::pair<std::string, std::vector<FormField>>> forms;  // by method
  guint refreshTimer = 0;  // the status line's refresh, while the panel is built

  // Runs `task` on the UI thread while the layer runs. Any thread.
  void toLayer(Task task) {
    std::lock_guard lock(mutex);
    if (host != nullptr) host->postToLayer(std::move(task));
  }

  // Runs `work` with the model on the UI thread, if the layer still runs then. Any thread.
  template <typename Work>
  void withModel(Work work) {
    toLayer([self = shared_from_this(), work = std::move(work)]() mutable {
      if (self->model) work(*self->model);
    });
  }

  void build();
  void takeDown();
  PromptReply ask(const std::string& question);
  void showQuestion(const std::string& question);
  void answerQuestion(PromptReply reply);
};

namespace {
using Shared = PanelUILayer::Shared;

// Draws what the model decides. Called on the UI thread; draws on the main context's. Every
// text is shown as text from outside is (foundation::shownText): valid UTF-8, as GTK wants it,
// with no control character.
using platform::foundation::shownLines;
using platform::foundation::shownText;

class GtkPanelView final : public PanelView {
 public:
  explicit GtkPanelView(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void showStatus(const std::string& status) override {
    draw([status = shownText(status)](Shared& s) {
      if (s.status != nullptr) gtk_label_set_text(s.status, status.c_str());
    });
  }
  void addLogEntry(const std::string& text) override {
    draw([text = shownLines(text)](Shared& s) {
      if (s.log == nullptr) return;
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(s.log);
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buffer, &end);
      if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", -1);
      gtk_text_buffer_insert(buffer, &end, text.c_str(), -1);
      gtk_text_view_scroll_to_mark(s.log, gtk_text_buffer_get_insert(buffer), 0, FALSE, 0, 0);
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_place_cursor(buffer, &end);
      gtk_text_view_scroll_mark_onscreen(s.log, gtk_text_buffer_get_insert(buffer));
    });
  }
  void showDeepLink(const std::string& text) override {
    draw([text = shownText(text)](Shared& s) {
      if (s.deepLink != nullptr) gtk_label_set_text(s.deepLink, text.c_str());
    });
  }

 private:
  template <typename Draw>
  void draw(Draw drawing) {
    onMainContext([weak = shared_, drawing = std::move(drawing)] {
      if (auto shared = weak.lock()) drawing(*shared);
    });
  }
  std::weak_ptr<Shared> shared_;
};

GtkWidget* named(GtkWidget* widget, const std::string& name) {
  gtk_widget_set_name(widget, name.c_str());
  return widget;
}

// A button; its label's underscore marks the Alt key's letter when `mnemonic`.
GtkWidget* button(const std::string& label, const std::string& name, GCallback clicked, gpointer data,
               bool mnemonic = true) {
  GtkWidget* made = named(mnemonic ? gtk_button_new_with_mnemonic(label.c_str()) : gtk_button_new_with_label(label.c_str()), name);
  g_signal_connect(made, "clicked", clicked, data);
  return made;
}

GtkEntry* entry(const std::string& key, const std::string& name) {
  GtkWidget* made = named(gtk_entry_new(), name);
  gtk_entry_set_width_chars(GTK_ENTRY(made), 14);
  gtk_widget_set_hexpand(made, TRUE);
  // A secret is never shown, not even while it is typed.
  if (fieldIsMasked(key)) {
    gtk_entry_set_visibility(GTK_ENTRY(made), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(made), GTK_INPUT_PURPOSE_PASSWORD);
  }
  return GTK_ENTRY(made);
}

std::string textOf(GtkEntry* field) { return gtk_entry_get_text(field); }

void onConnect(GtkButton*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  shared->withModel([tlsMode = textOf(shared->tlsMode)](PanelModel& model) { model.connect(tlsMode); });
}

void onDisconnect(GtkButton*, gpointer data) {
  static_cast<Shared*>(data)->withModel([](PanelModel& model) { model.disconnect(); });
}

void onSend(GtkButton* clicked, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  const std::string name = gtk_widget_get_name(GTK_WIDGET(clicked));
  for (const auto& [method, fields] : shared->forms) {
    if (widget::sendButton(method) != name) continue;
    std::vector<std::pair<std::string, std::string>> typed;
    for (const auto& field : fields) typed.emplace_back(field.key, textOf(field.entry));
    shared->withModel([method = method, typed = std::move(typed)](PanelModel& model) { model.submit(method, typed); });
  }
}

// The status line follows the tunnel between answers too (its bytes, a tunnel that went down):
// the model reads the kernel again this often.
constexpr guint kTunnelRefreshSeconds = 1;

gboolean refreshTunnel(gpointer data) {
  auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
  if (!shared) return G_SOURCE_REMOVE;
  shared->withModel([](PanelModel& model) { model.refreshTunnel(); });
  return G_SOURCE_CONTINUE;
}

void onPanelDestroyed(GtkWidget*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  if (shared->refreshTimer != 0) g_source_remove(shared->refreshTimer);
  shared->refreshTimer = 0;
  shared->panel = nullptr;
  shared->status = nullptr;
  shared->tlsMode = nullptr;
  shared->log = nullptr;
  shared->deepLink = nullptr;
  shared->forms.clear();
}

GtkWidget* frame(const std::string& title, GtkWidget* content) {
  GtkWidget* made = gtk_frame_new(title.c_str());
  gtk_container_set_border_width(GTK_CONTAINER(content), 8);
  gtk_container_add(GTK_CONTAINER(made), content);
  return made;
}
}  // namespace

// Makes the panel's widgets in the container. Main-context thread.
void Shared::build() {
  checkOnMainThread(__func__);
  panel = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 10), widget::kPanel);
  gtk_container_set_border_width(GTK_CONTAINER(panel), 12);
  gtk_widget_set_hexpand(panel, TRUE);
  gtk_widget_set_vexpand(panel, TRUE);
  // The panel widget keeps this state alive as long as it exists, for its signal handlers.
  g_object_set_data_full(G_OBJECT(panel), "veltrano-panel-state", new std::shared_ptr<Shared>(shared_from_this()),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_signal_connect(panel, "destroy", G_CALLBACK(onPanelDestroyed), this);

  GtkWidget* statusLabel = named(gtk_label_new(PanelModel::kInitialStatus), widget::kStatus);
  status = GTK_LABEL(statusLabel);
  gtk_label_set_xalign(status, 0);
  gtk_label_set_line_wrap(status, TRUE);
  gtk_label_set_selectable(status, TRUE);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(bold, pango_attr_scale_new(1.2));
  gtk_label_set_attributes(status, bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(panel), statusLabel, FALSE, FALSE, 0);

  // Connect with the TLS mode, and Disconnect.
  GtkWidget* connectRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  const auto& on = connectMethod();
  const std::string& tlsKey = on.keys.front();
  // Alt and the label's first letter puts the cursor in the field, as Alt+C connects.
  GtkWidget* tlsLabel = gtk_label_new_with_mnemonic(("_" + fieldLabel(on, tlsKey)).c_str());
  gtk_box_pack_start(GTK_BOX(connectRow), tlsLabel, FALSE, FALSE, 0);
  tlsMode = entry(tlsKey, widget::field(on.name, tlsKey));
  gtk_label_set_mnemonic_widget(GTK_LABEL(tlsLabel), GTK_WIDGET(tlsMode));
  gtk_entry_set_width_chars(tlsMode, 6);
  gtk_widget_set_hexpand(GTK_WIDGET(tlsMode), FALSE);
  gtk_entry_set_text(tlsMode, "0");
  gtk_box_pack_start(GTK_BOX(connectRow), GTK_WIDGET(tlsMode), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(connectRow), button("_Connect", widget::kConnect, G_CALLBACK(onConnect), this), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(connectRow), button("_Disconnect", widget::kDisconnect, G_CALLBACK(onDisconnect), this),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(panel), connectRow, FALSE, FALSE, 0);

  GtkWidget* linkLabel = named(gtk_label_new("No deep link received"), widget::kDeepLink);
  deepLink = GTK_LABEL(linkLabel);
  gtk_label_set_xalign(deepLink, 0);
  gtk_label_set_selectable(deepLink, TRUE);
  gtk_label_set_ellipsize(deepLink, PANGO_ELLIPSIZE_END);
  gtk_box_pack_start(GTK_BOX(panel), linkLabel, FALSE, FALSE, 0);

  // The forms, side by side: each method's keys from the channel's table.
  GtkWidget* formRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_set_homogeneous(GTK_BOX(formRow), TRUE);
  for (const auto& form : panelForms()) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
    int row = 0;
    for (const auto* method : form.methods) {
      std::vector<FormField> fields;
      for (const auto& key : method->keys) {
        GtkWidget* label = gtk_label_new(fieldLabel(*method, key).c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 1);
        GtkEntry* field = entry(key, widget::field(method->name, key));
        gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(field), 1, row, 1, 1);
        fields.push_back({key, field});
        ++row;
      }
      GtkWidget* send =
          button("Send " + method->name, widget::sendButton(method->name), G_CALLBACK(onSend), this, false);
      gtk_widget_set_halign(send, GTK_ALIGN_END);
      gtk_grid_attach(GTK_GRID(grid), send, 1, row++, 1, 1);
      forms.emplace_back(method->name, std::move(fields));
    }
    gtk_box_pack_start(GTK_BOX(formRow), frame(form.title, grid), TRUE, TRUE, 0);
  }
  gtk_box_pack_start(GTK_BOX(panel), formRow, FALSE, FALSE, 0);

  // The log of calls and answers.
  GtkWidget* logView = named(gtk_text_view_new(), widget::kLog);
  log = GTK_TEXT_VIEW(logView);
  gtk_text_view_set_editable(log, FALSE);
  gtk_text_view_set_cursor_visible(log, FALSE);
  gtk_text_view_set_monospace(log, TRUE);
  gtk_text_view_set_wrap_mode(log, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(log, 6);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scrolled, -1, 140);
  gtk_container_add(GTK_CONTAINER(scrolled), logView);
  gtk_box_pack_start(GTK_BOX(panel), frame("Calls and answers", scrolled), TRUE, TRUE, 0);

  gtk_container_add(container, panel);
  gtk_widget_show_all(panel);
  refreshTimer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kTunnelRefreshSeconds, refreshTunnel,
                                            new std::weak_ptr<Shared>(shared_from_this()),
                                            [](gpointer data) { delete static_cast<std::weak_ptr<Shared>*>(data); });
}

// Removes the panel from its container and lets the container go. Main-context thread.
void Shared::takeDown() {
  if (dialog != nullptr) gtk_widget_destroy(dialog);
  if (panel != nullptr) gtk_widget_destroy(panel);
  if (container != nullptr) g_object_unref(container);
  container = nullptr;
}

void Shared::showQuestion(const std::string& question) {
  checkOnMainThread(__func__);
  GtkWindow* parent = nullptr;
  if (panel != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(panel);
    if (gtk_widget_is_toplevel(top)) parent = GTK_WINDOW(top);
  }
  dialog = named(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        questionText(question).c_str()),
                 widget::kQuestion);
  gtk_window_set_title(GTK_WINDOW(dialog), "Veltrano: administrator authorization");
  named(gtk_dialog_add_button(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_NO), widget::kDeny);
  named(gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", GTK_RESPONSE_YES), widget::kAllow);
  // Enter alone refuses, as at the console's [y/N].
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* asked, int response, gpointer data) {
                     auto* shared = static_cast<Shared*>(data);
                     shared->answerQuestion(replyOf(response));  // before its destruction cancels
                     shared->dialog = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(asked));
                   }),
                   this);
  // A dialog that goes without an answer (its window destroyed) cancels the question.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* shared = static_cast<Shared*>(data);
                     if (shared->dialog == gone) shared->dialog = nullptr;
                     shared->answerQuestion(kDialogClosed);
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

void Shared::answerQuestion(PromptReply reply) {
  std::lock_guard lock(mutex);
  if (!questionOpen || questionReply) return;
  questionReply = std::move(reply);
  questionAnswered.notify_all();
}

// The thread that needs the administrator's answer (an installation on the main queue) waits
// here while the dialog is open.
PromptReply Shared::ask(const std::string& question) {
  {
    std::lock_guard lock(mutex);
    if (host == nullptr) return {};
    questionOpen = true;
    questionReply.reset();
    if (model) model->questionOpened();
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    // The asker runs on the main loop's own thread: the dialog runs a loop of its own meanwhile.
    showQuestion(question);
    GtkWidget* asking = dialog;
    g_object_ref(asking);
    gtk_dialog_run(GTK_DIALOG(asking));
    g_object_unref(asking);
    answerQuestion(kDialogClosed);  // when it went without a response
  } else {
    onMainContext([self = shared_from_this(), question] {
      bool stillAsked = false;
      {
        std::lock_guard lock(self->mutex);
        stillAsked = self->questionOpen && !self->questionReply && self->host != nullptr;
      }
      if (stillAsked) self->showQuestion(question);
    });
  }
  std::unique_lock lock(mutex);
  questionAnswered.wait(lock, [&] { return questionReply.has_value() || host == nullptr; });
  PromptReply reply = questionReply.value_or(PromptReply{});
  questionOpen = false;
  questionReply.reset();
  if (model) model->questionClosed();
  return reply;
}

PanelUILayer::PanelUILayer(GtkContainer* container, std::unique_ptr<platform::network::TunnelStateSource> tunnel)
    : shared_(std::make_shared<Shared>(container)) {
  if (container != nullptr) g_object_ref(container);  // atomic: any thread may hold the reference
  shared_->tunnel = std::move(tunnel);
}

PanelUILayer::~PanelUILayer() {
  // A layer that never ran, or was not stopped, still lets its container go.
  if (!shared_->takenDown) onMainContext([shared = shared_] { shared->takeDown(); });
}

void PanelUILayer::start(ui::UILayerHost& host) {
  if (shared_->container == nullptr) {
    // The engine's view in the window; without a display there is nothing to draw in.
    shared_->container = static_cast<GtkContainer*>(host.nativeView());
    if (shared_->container == nullptr) return;
    g_object_ref(shared_->container);
  }
  onMainContext([shared = shared_] { shared->build(); });
  shared_->view = std::make_unique<GtkPanelView>(shared_);
  auto model = std::make_unique<PanelModel>(host, *shared_->view, [] { return platform::dispatch::mainQueue().now(); },
                                            *shared_->tunnel, vpnchannel::WallClock::system());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->host = &host;
    shared_->model = std::move(model);
  }
  // On the private machine the administrator question is the panel's (on this system, polkit's
  // agent asks).
  platform::security::setTerminalPromptProvider(
      [weak = std::weak_ptr<Shared>(shared_)](const std::string& question) -> PromptReply {
        auto shared = weak.lock();
        return shared ? shared->ask(question) : PromptReply{};
      });
}

void PanelUILayer::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  // The deep links also go to the host's standard output, one line each, as the console shows
  // them: the record of what the window was handed.
  if (channel == vpnchannel::kDeepLinkChannel) {
    if (auto link = vpnchannel::describeDeepLink(message)) platform::foundation::printLine(*link);
  }
  if (shared_->model) {
    shared_->model->receive(channel, message, std::move(reply));
  } else if (reply) {
    reply(std::nullopt);
  }
}

void PanelUILayer::stop() {
  platform::security::setTerminalPromptProvider(nullptr);
  std::unique_ptr<PanelModel> model;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->host = nullptr;
    model = std::move(shared_->model);
    shared_->questionAnswered.notify_all();  // a question still open gets no answer
  }
  model.reset();
  shared_->takenDown = true;
  onMainContext([shared = shared_] { shared->takeDown(); });
}

}  // namespace panel

