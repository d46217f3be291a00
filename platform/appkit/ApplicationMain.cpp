// NSApplicationMain: the process's entry into the run loop, on the machine booted from the
// environment (Machine::boot): by default a private machine,
//   VELTRANO_MACHINE_ROOT    the machine's root folder (system paths live under it); its
//                            owner is the machine's privileged user
//   DBUS_SYSTEM_BUS_ADDRESS  the machine's bus (services, activation, launchd)
// or, with VELTRANO_MACHINE=system, this Linux system (SystemMachine.h).
// The main bundle is the .app folder around the running executable (Contents/MacOS/<name>).
//
// With a display ($DISPLAY or $WAYLAND_DISPLAY, and GTK able to open it) the application is a
// GtkApplication named by the bundle's identifier on the session bus, the windows are GTK's and
// the main queue runs on GLib's main loop. One instance per session: a second start hands its
// command line to the running instance and ends (before any machine is booted); there, no
// arguments is a reopen request and each argument a link. Without a display the windows are
// headless and the main queue is the run loop's own.
//
// Links on the command line (of the first start or of a second one): a universal link of the
// associated domains, or the same link in the application's own scheme, is continued as a
// user activity, as the system delivers it; any other is not handed on, a line on standard
// error (the second start's, when it came from there) says so, and that start ends with status
// 2. A first start with such a link starts nothing (no machine, no window): it names the link
// and ends at once, as a second start does once the running instance has taken the others.
// Every line this file writes passes foundation::shownText (ShownText.h): a link is named as
// that shows it, never with its raw bytes.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

#include "platform/appkit/AppKit.h"
#include "platform/appkit/GtkWindowServer.h"
#include "platform/appkit/UniversalLinks.h"
#include "platform/dispatch/GLibRunLoop.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/ShownText.h"
#include "platform/machine/Machine.h"

namespace platform::appkit {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> mainBundleOfExecutable() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}


template <typename Function>
GCallback signalHandler(Function* function) {
  return reinterpret_cast<GCallback>(function);
}

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string bundleIdentifier(const fs::path& bundle) {
  auto info = foundation::readPropertyList(bundle / "Contents" / "Info.plist");
  if (info) {
    if (auto found = info->find("CFBundleIdentifier"); found != info->end()) {
      if (auto* text = std::get_if<std::string>(&found->second); text != nullptr && g_application_id_is_valid(text->c_str())) {
        return *text;
      }
    }
  }
  return "com.veltrano.app";
}

// A line on this process's standard error, shown as text from outside is.
void tellStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", foundation::shownText(line).c_str()); }

// What a start that brought `argument` is told when it is not a link to hand on (the teller
// shows it as text from outside).
std::string refusedLink(const std::string& argument) {
  return "not a link of this application (a universal link of its domains, path /open): " + argument;
}

// A start's request: no arguments reopens the application, each argument is a link. Main queue.
// Returns the exit status for the start that asked: 0, or 2 when a link was not handed on.
int handleRequest(Application& application, const UniversalLinks& links, const std::vector<std::string>& arguments,
                  const std::function<void(const std::string&)>& tellError) {
  if (arguments.empty()) {
    application.reopen();
    return 0;
  }
  int status = 0;
  for (const auto& argument : arguments) {
    if (auto link = links.universalLink(argument)) {
      UserActivity activity;
      activity.webpageURL = *link;
      application.continueUserActivity(activity);
    } else {
      tellError(refusedLink(argument));
      status = 2;
    }
  }
  return status;
}

// The application's main queue (one of the two kinds), its scope and the window server: made
// once in NSApplicationMain in storage of the process that nothing ever destroys (reply threads
// may still post to the queue after the run loop has stopped; that work is dropped with the
// process rather than finding no queue, or a destroyed one).
alignas(dispatch::RunLoopQueue) unsigned char ownQueueStorage[sizeof(dispatch::RunLoopQueue)];
alignas(dispatch::GLibRunLoop) unsigned char glibQueueStorage[sizeof(dispatch::GLibRunLoop)];
alignas(dispatch::ScopedMainQueue) unsigned char processQueueScopeStorage[sizeof(dispatch::ScopedMainQueue)];
alignas(GtkWindowServer) unsigned char windowServerStorage[sizeof(GtkWindowServer)];
GtkWindowServer* processWindowServer = nullptr;
}  // namespace

int NSApplicationMain(int argc, char** argv) {
  // Before anything is read: no core dump, and no debugger of the same user, may see the
  // application's memory (the account token passes through it).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed standard output (a reader that went away) fails the write; the line is dropped and
  // the application goes on.
  std::signal(SIGPIPE, SIG_IGN);

  auto bundle = mainBundleOfExecutable();
  if (!bundle) {
    std::fputs("The application must run from its bundle (<Name>.app/Contents/MacOS/<executable>).\n", stderr);
    return 1;
  }
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);

  // One instance per session, decided first: a second start only hands its request on.
  GtkApplication* gtkApplication = nullptr;
  if (displayNamed()) {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      std::fputs("The display cannot be opened; the application runs without windows.\n", stderr);
    } else {
      const std::string identifier = bundleIdentifier(*bundle);
      gtkApplication = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
      GError* error = nullptr;
      if (g_application_register(G_APPLICATION(gtkApplication), nullptr, &error) == FALSE) {
        tellStandardError(std::string("The application cannot register on the session bus: ") + error->message);
        g_error_free(error);
        return 1;
      }
      if (g_application_get_is_remote(G_APPLICATION(gtkApplication)) != FALSE) {
        // The running instance answers with its status; its lines come out on this standard error.
        int status = g_application_run(G_APPLICATION(gtkApplication), argc, argv);
        g_object_unref(gtkApplication);
        return status;
      }
    }
  }

  const UniversalLinks links = UniversalLinks::ofBundle(bundle->string());
  bool refused = false;
  for (const auto& argument : arguments) {
    if (links.universalLink(argument)) continue;
    tellStandardError(refusedLink(argument));
    refused = true;
  }
  if (refused) {
    if (gtkApplication != nullptr) g_object_unref(gtkApplication);
    return 2;
  }

  std::string why;
  std::unique_ptr<machine::Machine> machine = machine::Machine::boot(*bundle, why);
  if (!machine) {
    tellStandardError(why);
    return 1;
  }
  machine::Machine::Scope machineScope(*machine);

  // The main queue stays installed until the process ends.
  dispatch::RunLoop& queue = gtkApplication != nullptr
                                 ? static_cast<dispatch::RunLoop&>(*new (glibQueueStorage) dispatch::GLibRunLoop)
                                 : *new (ownQueueStorage) dispatch::RunLoopQueue;
  new (processQueueScopeStorage) dispatch::ScopedMainQueue(queue);
  std::optional<ScopedWindowServer> windowServerScope;
  if (gtkApplication != nullptr) {
    processWindowServer = new (windowServerStorage) GtkWindowServer(gtkApplication);
    windowServerScope.emplace(*processWindowServer);
  }

  int status = 0;
  {
    Application application;
    application.setTerminationHandler([&queue] { queue.stop(); });
    bool launched = false;
    if (processWindowServer != nullptr) {
      processWindowServer->setQuitHandler([&application] { application.terminate(); });
      // A later start's request. The start waits for its answer until the object is released.
      struct Context {
        Application* application;
        const UniversalLinks* links;
        bool* launched;
      };
      static Context context;
      context = Context{&application, &links, &launched};
      g_signal_connect(gtkApplication, "command-line",
                       signalHandler(+[](GApplication*, GApplicationCommandLine* commandLine, gpointer) -> int {
                         gint count = 0;
                         gchar** given = g_application_command_line_get_arguments(commandLine, &count);
                         std::vector<std::string> request(given + std::min(count, 1), given + count);
                         g_strfreev(given);
                         g_object_ref(commandLine);
                         // Behind the launch, on the main queue (this is its thread).
                         dispatch::mainQueue().async([commandLine, request = std::move(request)] {
                           int answer = 0;
                           if (*context.launched) {
                             answer = handleRequest(*context.application, *context.links, request,
                                                    [commandLine](const std::string& line) {
                                                      // To a terminal, as a D-Bus string (UTF-8 only).
                                                      const std::string shown = foundation::shownText(line);
                                                      g_application_command_line_printerr(commandLine, "%s\n",
                                                                                          shown.c_str());
                                                    });
                           }
                           g_application_command_line_set_exit_status(commandLine, answer);
                           g_object_unref(commandLine);
                         });
                         return 0;
                       }),
                       nullptr);
    }
    queue.async([&] {
      if (auto error = loadMainInterface(application, bundle->string())) {
        tellStandardError(*error);
        status = 1;
        application.terminate();
        return;
      }
      application.delegate()->applicationDidFinishLaunching(application);
      launched = true;
      if (!arguments.empty()) {
        handleRequest(application, links, arguments, tellStandardError);
      }
    });
    queue.run();
    if (gtkApplication != nullptr) g_signal_handlers_disconnect_matched(gtkApplication, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
  }
  windowServerScope.reset();
  return status;
}

}  // namespace platform::appkit
