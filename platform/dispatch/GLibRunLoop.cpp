#include "platform/dispatch/GLibRunLoop.h"

#include <glib-unix.h>
#include <glib.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch/TimerHeap.h"

namespace platform::dispatch {

// The queue's tasks are one GSource of the default main context: ready when the earliest task
// is due, with the main loop's poll timed to the earliest deadline.
struct GLibRunLoop::State {
  struct TaskSource {
    GSource source;
    State* state;
  };

  std::mutex mutex;  // guards timers
  TimerHeap timers;
  // A task is running (main thread only). A task that iterates the main context itself (a
  // modal dialog's loop) lets the toolkit's events through, but no other task: tasks run one
  // at a time, never inside another.
  bool running = false;
  std::thread::id thread = std::this_thread::get_id();
  GMainContext* context = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  GSource* tasks = nullptr;

  struct Watch {
    State* state;
    WatchId id;
    WatchCallback callback;
  };
  std::map<WatchId, guint> watches;  // main thread only: the GLib source of each watch
  WatchId nextWatch = 1;

  // How long until the earliest task is due: 0 when one is, -1 when there is none.
  int millisecondsToDue() {
    std::lock_guard lock(mutex);
    if (timers.empty()) return -1;
    auto left = timers.earliest() - Clock::now();
    if (left <= Duration::zero()) return 0;
    // Rounded up: woken a little late, never early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > G_MAXINT ? G_MAXINT : static_cast<int>(ms);
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    State* state = reinterpret_cast<TaskSource*>(source)->state;
    *timeout = state->running ? -1 : state->millisecondsToDue();
    return *timeout == 0;
  }
  static gboolean check(GSource* source) {
    State* state = reinterpret_cast<TaskSource*>(source)->state;
    return !state->running && state->millisecondsToDue() == 0;
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    State* state = reinterpret_cast<TaskSource*>(source)->state;
    // What is due now, and no more: tasks that keep posting tasks leave the toolkit its turn.
    const TimePoint now = Clock::now();
    for (;;) {
      Task task;
      {
        std::lock_guard lock(state->mutex);
        if (!state->timers.popDue(now, task)) break;
      }
      state->running = true;
      runContained(task);
      state->running = false;
    }
    return G_SOURCE_CONTINUE;
  }
  static GSourceFuncs* funcs() {
    static GSourceFuncs table{prepare, check, dispatch, nullptr, nullptr, nullptr};
    return &table;
  }

  State() {
    tasks = g_source_new(funcs(), sizeof(TaskSource));
    reinterpret_cast<TaskSource*>(tasks)->state = this;
    g_source_set_name(tasks, "main queue");
    g_source_attach(tasks, context);
  }
  ~State() {
    while (!watches.empty()) g_source_remove(watches.begin()->second);  // each erases its entry
    g_source_destroy(tasks);
    g_source_unref(tasks);
    g_main_loop_unref(loop);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

GLibRunLoop::GLibRunLoop() : state_(std::make_unique<State>()) {}

GLibRunLoop::~GLibRunLoop() = default;

void GLibRunLoop::async(Task task) { asyncAfter(now(), std::move(task)); }

void GLibRunLoop::asyncAfter(TimePoint deadline, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.push(deadline, std::move(task));
  }
  // The main context recomputes its poll's time-out from the heap when it wakes.
  if (std::this_thread::get_id() != state_->thread) g_main_context_wakeup(state_->context);
}

bool GLibRunLoop::isCurrent() const { return std::this_thread::get_id() == state_->thread; }

RunLoop::WatchId GLibRunLoop::watchFileDescriptor(int fd, short events, WatchCallback callback) {
  const WatchId id = state_->nextWatch++;
  auto* watch = new State::Watch{state_.get(), id, std::move(callback)};
  guint source = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(events),
      [](gint, GIOCondition condition, gpointer data) -> gboolean {
        auto* watch = static_cast<State::Watch*>(data);
        WatchCallback callback = watch->callback;  // the callback may end its own watch
        bool keep = true;
        Task call = [&] { keep = callback(static_cast<short>(condition)); };
        // A watch's callback is one of the queue's tasks: none runs inside it.
        State& state = *watch->state;
        const bool nested = state.running;
        state.running = true;
        runContained(call);
        state.running = nested;
        return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      watch,
      [](gpointer data) {
        auto* watch = static_cast<State::Watch*>(data);
        watch->state->watches.erase(watch->id);
        delete watch;
      });
  state_->watches[id] = source;
  return id;
}

void GLibRunLoop::cancelWatch(WatchId id) {
  auto found = state_->watches.find(id);
  if (found == state_->watches.end()) return;
  g_source_remove(found->second);  // its destroy function erases the entry
}

void GLibRunLoop::run() { g_main_loop_run(state_->loop); }

void GLibRunLoop::stop() { g_main_loop_quit(state_->loop); }

}  // namespace platform::dispatch
