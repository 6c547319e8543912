// The desktop window on GTK 3 + WebKitGTK: a frameless window with one web
// view showing the embedded pages from the "kelvo" scheme, the application's
// methods bound to the page, and its events delivered in order.
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "base/json.h"
#include "platform/platform.h"
#include "shell/instance.h"
#include "shell/pages.h"

namespace kelvo::shell {

namespace {

// The player window opens at 1130 x 675, already at the minimum height, so it can shrink only in
// width, by 106 pixels.
constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 675;
constexpr int kResizeBorder = 6;  // pixels along the edges that resize the window
// Delay between the first queued event and its delivery; 16 ms allows at most about 62 batches a
// second.
constexpr guint kEventBatchMs = 16;

struct WindowOptions {
  const char* title;
  int width;
  int height;
  bool maximised;
};

// The titles are string literals, so the pointer in the returned struct stays valid after this
// call.
WindowOptions optionsFor(const App& app) {
  if (app.isAdmin()) return {"Kelvo Admin", 1440, 900, true};
  return {"Kelvo Updater", 1130, 675, false};
}

// Runs `fn` on the main loop: at once when called there, otherwise queued.
void onMain(std::function<void()> fn) {
  // The closure moves to the heap because it may run long after this call has returned. The
  // destroy callback frees it once it has run, or when the source is dropped without running.
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// True only while the calling thread owns the default context, as the main thread does inside
// gtk_main.
bool onMainThread() {
  return g_main_context_is_owner(g_main_context_default());
}

// The answer of a page call as the bridge script reads it.
std::string callAnswer(const Result<std::string>& r) {
  // A result is already JSON text and goes in unquoted: 5 becomes {"result":5}. An error message
  // is plain text, so the writer has to quote and escape it.
  if (r) return "{\"result\":" + *r + "}";
  json::Writer w(false);
  w.beginObject();
  w.key("error");
  w.string(r.error().message());
  w.endObject();
  return w.take();
}

// A value a worker thread waits for while the main loop produces it. The
// window completes every open wait when it closes.
struct Wait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;

  // The first value wins. A dialog that answers after the window has closed cannot replace the
  // "closed" error the waiting thread may already be reading.
  void complete(Result<std::string> v) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  Result<std::string> get() {
    // The predicate covers a value that was set before the wait began as well as spurious wakeups.
    // The result is copied out under the lock and the stored value stays in place.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

const Error& errWindowClosed() {
  static const Error e("Окно программы закрыто");
  return e;
}

// Joins the application to the page. Calls arrive in onCall, run on a thread each and return their
// answers through the main loop; events go the other way, through a queue that drainEvents empties
// in batches. GTK and WebKit objects are used on the main thread, so the AppWindow methods pass
// their work through onMain, and those that need a result block in waitOnMain. Handlers hold a
// plain pointer to this object, which therefore has to outlive the window and every queued
// callback.
class Shell final : public AppWindow {
 public:
  Shell(App& app, bool automation)
      : app_(app), automation_(automation), methods_(boundMethodNames()) {}

  Status open();
  void run() { gtk_main(); }
  void finish();

  // ---- AppWindow: callable from any thread ----
  void event(std::string_view name, std::string_view payload) override;
  void minimise() override;
  void toggleMaximise() override;
  void quit() override;
  Result<std::string> chooseFolder(std::string_view title) override;
  Result<std::string> chooseFile(std::string_view title, std::string_view filterName,
                                 std::string_view pattern) override;
  Status openBrowser(std::string_view url) override;

 private:
  // Runs `start` on the main loop and waits until it completes the wait.
  Result<std::string> waitOnMain(std::function<void(std::shared_ptr<Wait>)> start);
  Result<std::string> pick(GtkFileChooserAction action, std::string title, std::string filterName,
                           std::string pattern);
  void drainSoon();
  void drainEvents();
  void closeWindow();
  // Tells the page whether the window has the keyboard focus ("focus").
  void tellFocus();

  // ---- GTK and WebKit handlers (main thread) ----
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onWindowMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType t, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer);
  static void onViewClose(WebKitWebView*, gpointer self);
  static gboolean onFocus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent load, gpointer self);
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* onAutomationView(WebKitAutomationSession*, gpointer self);

  // The window edge under a point of the window, if any.
  std::optional<GdkWindowEdge> edgeAt(double x, double y) const;

  App& app_;
  bool automation_;
  std::vector<std::string> methods_;
  // Null before open() and again as soon as closing begins. Code on the main loop tests it before
  // using the window or the view, since view_ itself is not cleared.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Set once, in finish(), and read from other threads, hence atomic.
  std::atomic<bool> closed_{false};

  // Guards events_ and drainScheduled_, which event() changes from any thread.
  std::mutex eventsMu_;
  std::deque<std::pair<std::string, std::string>> events_;
  // True from the first queued event until drainEvents takes the queue, so a burst of events
  // schedules one drain.
  bool drainScheduled_ = false;
  bool batchInFlight_ = false;  // main thread only

  // Guards waits_. waitOnMain also tests closed_ under it, so a new wait is either seen by
  // finish() or refused.
  std::mutex waitsMu_;
  std::set<std::shared_ptr<Wait>> waits_;

  // Page calls in progress, each on its own thread (main thread only).
  std::map<std::uint64_t, std::thread> workers_;
  // Key of the next call in workers_. It only counts up, so a late reply cannot pick up the thread
  // of a newer call.
  std::uint64_t nextWorker_ = 0;

  // The last primary press on the page, for moving the window from it.
  struct Press {
    double rootX = 0, rootY = 0;
    guint32 time = 0;
    bool valid = false;
  } press_;
  // Owned reference to the cursor last set for an edge; onMotion releases it before making the
  // next.
  GdkCursor* edgeCursor_ = nullptr;
  bool focused_ = false;  // main thread only
};

// ---- window ----

Status Shell::open() {
  WindowOptions opt = optionsFor(app_);

  // The web view keeps its data and cache in the data folder.
  std::string webData = app_.dataFolder() + "/WebView2";
  std::string webCache = webData + "/cache";
  // The context keeps its own reference to the data manager, so the local one is dropped right
  // after use. Both folders are fixed here, before any view uses the context.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webData.c_str(), "base-cache-directory", webCache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(kScheme);
  // The scheme has to be registered before the first load, or the start address would have no
  // handler.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Shell::onScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marks the scheme as secure, so pages served from it are treated like https pages and may use
  // features that browsers limit to secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&Shell::onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string callHandler(kCallHandler), windowHandler(kWindowHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, callHandler.c_str(), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, windowHandler.c_str(), nullptr);
  // The part after "::" is the signal detail. It must equal the registered handler name, so that
  // each handler receives only its own messages.
  g_signal_connect(content, ("script-message-with-reply-received::" + callHandler).c_str(),
                   G_CALLBACK(&Shell::onCall), this);
  g_signal_connect(content, ("script-message-with-reply-received::" + windowHandler).c_str(),
                   G_CALLBACK(&Shell::onWindowMessage), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Without a graphics device the accelerated path emulates the GPU in
  // software and composites the whole window on every animation frame, which
  // keeps both cores of a small machine busy for a page that merely idles;
  // drawing on the CPU repaints only what changed. WebKit's own
  // WEBKIT_FORCE_COMPOSITING_MODE still asks for the accelerated path.
  if (!platform::hasRenderDevice() && g_getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The context, content manager and settings are construction properties here. The view takes its
  // own references, which is why the local settings and content references are released just
  // below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // The same dark colour, 13, 13, 17, is set on the view and on the window, so no lighter area
  // shows before the page paints or while a resize is catching up.
  GdkRGBA background{13 / 255.0, 13 / 255.0, 17 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opt.title);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window_), opt.width, opt.height);
  // The minimum applies to the user's resizing too, including the edge drags started in onPress.
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(13, 13, 17); }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (opt.maximised) gtk_window_maximize(GTK_WINDOW(window_));

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view must receive motion and press events itself, because it fills the whole window and
  // the resize edges lie on top of it.
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::onDelete), this);
  // Both ways of closing end in "destroy": the one onDelete lets through and the one closeWindow
  // starts. Leaving the main loop here makes run() return in either case.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Shell::onPress), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&Shell::onMotion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Shell::onContextMenu), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Shell::onViewClose), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::onWebProcessGone), this);
  // The page rests while nobody attends it: it learns the window's focus
  // from here, once loaded and on every change.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&Shell::onFocus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Shell::onFocus), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::onLoadChanged), this);
  // The page shows every tooltip itself; the system's, raised from title
  // attributes, would stand beside them and partly outside the window.
  g_signal_connect(
      view_, "query-tooltip",
      G_CALLBACK(+[](GtkWidget* w, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
        // Stopping the emission keeps WebKit's own handler from running, and FALSE tells GTK that
        // there is no tooltip to show.
        g_signal_stop_emission_by_name(w, "query-tooltip");
        return FALSE;
      }),
      nullptr);

  // From here on the application may send events and use the window.
  app_.startup(this);

  std::string start(kStartAddress);
  // Loading starts after the handlers are connected and the application has started, so the page's
  // first calls meet a ready application.
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  return {};
}

// Runs after the main loop has ended. The open waits are completed before the threads are joined:
// a call still blocked in a file dialog would otherwise never return, and the join would hang.
void Shell::finish() {
  // Set before the lock is taken. A thread that registers its wait first is completed below; one
  // that gets the lock later sees the flag and fails at once.
  closed_ = true;
  {
    std::lock_guard lock(waitsMu_);
    for (const auto& w : waits_)
      w->complete(fail(errWindowClosed()));
    waits_.clear();
  }
  // Calls still running finish on their threads; their replies have no page
  // to go to any more.
  for (auto& [id, t] : workers_)
    t.join();
  workers_.clear();
}

void Shell::closeWindow() {
  if (window_) {
    // The member is cleared before the destruction, so handlers that run during it already find no
    // window. gtk_widget_destroy does not raise "delete-event", so beforeClose is not asked again
    // here.
    GtkWidget* w = std::exchange(window_, nullptr);
    gtk_widget_destroy(w);
  }
}

// ---- AppWindow ----

void Shell::event(std::string_view name, std::string_view payload) {
  if (closed_) return;
  bool schedule = false;
  {
    std::lock_guard lock(eventsMu_);
    events_.emplace_back(std::string(name), std::string(payload));
    // exchange returns the old flag: the first event of a burst gets false and schedules the
    // drain, the following ones get true and only join the queue.
    schedule = !std::exchange(drainScheduled_, true);
  }
  if (schedule) onMain([this] { drainSoon(); });
}

void Shell::tellFocus() {
  // Goes through the ordinary queue, so a focus change keeps its place among the application's
  // events.
  event("focus", focused_ ? "{\"focused\":true}" : "{\"focused\":false}");
}

void Shell::drainSoon() {
  // A short pause gathers the events of a busy moment into one batch.
  g_timeout_add(
      kEventBatchMs,
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->drainEvents();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::drainEvents() {
  // One batch at a time: while the page works through one, later events
  // gather into the next instead of piling up in front of it.
  if (batchInFlight_) return;
  // drainScheduled_ stays true on the early return above. That is harmless, because the completion
  // callback below looks at the queue itself and starts the next drain.
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(eventsMu_);
    // The swap empties the queue under the lock, and the slower JSON work happens outside it.
    // Clearing the flag in the same step makes the next event schedule a new drain.
    batch.swap(events_);
    drainScheduled_ = false;
  }
  // With the window gone the batch just taken is discarded. An empty batch occurs when two timers
  // were pending and the first took everything.
  if (batch.empty() || !view_ || !window_) return;
  json::Writer w(false);
  w.beginArray();
  for (const auto& [name, payload] : batch) {
    // Each event is a pair of strings, and the payload stays quoted text: a focus change is sent
    // as [["focus","{\"focused\":true}"]].
    w.beginArray();
    w.string(name);
    w.string(payload);
    w.endArray();
  }
  w.endArray();
  std::string text = w.take();
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The text travels as an argument named `batch`, not as part of the script, so no event content
  // can be read as code.
  g_variant_dict_insert(&args, "batch", "s", text.c_str());
  batchInFlight_ = true;
  // The existence test lets a document without the bridge take the batch without a script error;
  // the events in it have no effect there.
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.kelvo && window.kelvo.__events) window.kelvo.__events(batch);", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        auto* s = static_cast<Shell*>(self);
        // finish must be called for each started call. It returns null when the script failed, and
        // the flag is cleared all the same, so one failed batch does not stop later events.
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(v);
        s->batchInFlight_ = false;
        bool pending = false;
        {
          std::lock_guard lock(s->eventsMu_);
          pending = !s->events_.empty();
        }
        // Events that came in while the batch was running scheduled nothing that could deliver
        // them, so the next drain starts here, again after the short pause.
        if (pending) s->drainSoon();
      },
      this);
}

void Shell::minimise() {
  // The window is tested inside the closure because it may close between the call and its turn on
  // the main loop.
  onMain([this] {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void Shell::toggleMaximise() {
  onMain([this] {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  });
}

// beforeClose returns true to keep the window open. It is asked on the main loop, and only while
// there is still a window to close.
void Shell::quit() {
  onMain([this] {
    // The same question as for the system's close: stay while busy.
    if (window_ && !app_.beforeClose()) closeWindow();
  });
}

// Must not be called on the main thread: the wait would block the loop that has to complete it.
// `start` may finish at once or hand the Wait to a later callback, but some path has to complete
// it, or the caller waits until the window closes.
Result<std::string> Shell::waitOnMain(std::function<void(std::shared_ptr<Wait>)> start) {
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard lock(waitsMu_);
    if (closed_) return fail(errWindowClosed());
    waits_.insert(w);
  }
  onMain([start = std::move(start), w] { start(w); });
  Result<std::string> r = w->get();
  // Taken only after get() has released the Wait's own mutex. finish() locks waitsMu_ first and
  // the Wait second, so holding them here in the opposite order could deadlock. After finish() has
  // cleared the set, the erase does nothing.
  std::lock_guard lock(waitsMu_);
  waits_.erase(w);
  return r;
}

// Blocks the calling thread until the user answers. Cancelling is not an error: the result is then
// an empty string, which callers must tell apart from a path.
Result<std::string> Shell::pick(GtkFileChooserAction action, std::string title,
                                std::string filterName, std::string pattern) {
  if (onMainThread()) return fail("Выбор файла недоступен из главного потока окна");
  return waitOnMain([this, action, title = std::move(title), filterName = std::move(filterName),
                     pattern = std::move(pattern)](std::shared_ptr<Wait> w) {
    // The window may have closed while this closure was queued, and the dialog needs it as its
    // parent.
    if (!window_) return w->complete(fail(errWindowClosed()));
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // chooseFolder passes an empty pattern and so gets no filter.
    if (!pattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filterName.c_str());
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // The system's names are case-sensitive; accept the upper-case form too.
      gchar* upper = g_utf8_strup(pattern.c_str(), -1);
      // "*.zip" also gets "*.ZIP", while a pattern without letters, such as "*", is unchanged and
      // added once. Mixed forms such as "*.Zip" are not covered.
      if (pattern != upper) gtk_file_filter_add_pattern(filter, upper);
      g_free(upper);
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // A signal handler carries only a plain pointer, so a heap copy of the shared_ptr keeps the
    // Wait alive until the user responds.
    auto* held = new std::shared_ptr<Wait>(std::move(w));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          // Takes the heap copy back, so it is freed however the handler ends. This works for one
          // response per dialog, and the handler also gives up the dialog's reference for that
          // reason.
          std::unique_ptr<std::shared_ptr<Wait>> wait(static_cast<std::shared_ptr<Wait>*>(p));
          std::string chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              // The returned name belongs to the caller, so it is copied and then freed.
              chosen = f;
              g_free(f);
            }
          }
          (*wait)->complete(std::move(chosen));
          g_object_unref(d);
        }),
        held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

Result<std::string> Shell::chooseFolder(std::string_view title) {
  return pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), {}, {});
}

Result<std::string> Shell::chooseFile(std::string_view title, std::string_view filterName,
                                      std::string_view pattern) {
  return pick(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), std::string(filterName),
              std::string(pattern));
}

Status Shell::openBrowser(std::string_view url) {
  // Holds its own copy of the address, because the view may not outlive the trip to the main loop.
  // The empty string stands for success; the caller looks only at the error.
  auto launch = [u = std::string(url)]() -> Result<std::string> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
      Error e(strf("Не удалось открыть ссылку в браузере: %s", error ? error->message : ""));
      g_clear_error(&error);
      return fail(e);
    }
    return std::string();
  };
  Result<std::string> r =
      onMainThread() ? launch()
                     : waitOnMain([launch](std::shared_ptr<Wait> w) { w->complete(launch()); });
  if (!r) return fail(r.error());
  return {};
}

// ---- handlers ----

void Shell::onScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // The answer must stay in scope while `bytes` is used, as that view may point into its generated
  // text.
  PageAnswer a =
      answerPage(embeddedPages(), s->methods_, webkit_uri_scheme_request_get_uri(request));
  std::string_view bytes = a.bytes();
  // Generated text dies with this function and is copied. Stored bytes are compiled in or kept in
  // a static, so they are wrapped without a copy.
  GBytes* body = a.isGenerated ? g_bytes_new(bytes.data(), bytes.size())
                               : g_bytes_new_static(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  g_object_unref(stream);
  // Errors take the same path as pages, so a 404 also carries the policy and the other headers.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
  std::string type(a.contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Starts one thread per call, so a slow method does not hold up the window or other calls, and
// answers may arrive in a different order than the calls. TRUE tells WebKit that the reply will
// come, here after this handler has returned.
gboolean Shell::onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Anything but a string becomes an empty request, which the thread answers with an error, so the
  // page's promise still settles.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string request = text ? text : "";
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  // The thread and the closure it posts use both objects after this handler has returned. These
  // references keep them alive and are released in that closure.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);

  std::uint64_t id = s->nextWorker_++;
  s->workers_.emplace(id, std::thread([s, id, request = std::move(request), js, reply] {
                        Result<std::string> r =
                            request.empty() ? Result<std::string>(fail("Некорректный вызов"))
                                            : callBoundRequest(s->app_, request);
                        std::string answer = callAnswer(r);
                        // The thread only carries the JavaScript pointers along; the value is
                        // created and the reply given in the posted closure.
                        onMain([s, id, answer = std::move(answer), js, reply] {
                          if (!s->closed_) {
                            JSCValue* v = jsc_value_new_string(js, answer.c_str());
                            webkit_script_message_reply_return_value(reply, v);
                            g_object_unref(v);
                          }
                          webkit_script_message_reply_unref(reply);
                          g_object_unref(js);
                          // Posting this closure was the thread's last step, so the join has
                          // almost nothing to wait for. A thread object destroyed without a join
                          // would end the process.
                          auto node = s->workers_.extract(id);
                          if (node) node.mapped().join();
                        });
                      }));
  return TRUE;
}

gboolean Shell::onWindowMessage(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // Clearing `valid` lets each press start at most one move; a second "drag" message for the same
  // press is ignored.
  if (message == "drag" && s->window_ && s->press_.valid) {
    s->press_.valid = false;
    gtk_window_begin_move_drag(GTK_WINDOW(s->window_), 1, static_cast<gint>(s->press_.rootX),
                               static_cast<gint>(s->press_.rootY), s->press_.time);
  }
  // The page gets a null answer for every message, known or not, so its promise never stays open.
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

gboolean Shell::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // TRUE keeps the window: the system's close does nothing while busy.
  if (s->app_.beforeClose()) return TRUE;
  // Cleared before GTK's default handler destroys the window, so closures still in the queue find
  // no window to use.
  s->window_ = nullptr;
  return FALSE;
}

std::optional<GdkWindowEdge> Shell::edgeAt(double x, double y) const {
  // A maximised window has no edges to drag, so the page gets the pointer right up to the border.
  if (!window_ || gtk_window_is_maximized(GTK_WINDOW(window_))) return std::nullopt;
  int w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  // With a width of 1130, x from 0 up to but not including 6 is the left edge and x from 1124 on
  // is the right one.
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  // Corners come first because a point there also lies on two sides: (3, 3) is both top and left
  // and has to give the north-west corner.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean Shell::onPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Double and triple clicks arrive as extra events of other types; only the plain press may start
  // a resize or be remembered for a move.
  if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return FALSE;
  if (auto edge = s->edgeAt(e->x, e->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(s->window_), *edge, static_cast<gint>(e->button),
                                 static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                 e->time);
    // TRUE keeps the press from the page, so a control under the border is not clicked by a
    // resize.
    return TRUE;
  }
  // The page decides whether this press starts a move (see the bridge).
  s->press_ = {e->x_root, e->y_root, e->time, true};
  return FALSE;
}

gboolean Shell::onMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  auto edge = s->edgeAt(e->x, e->y);
  if (!edge) return FALSE;
  // Indexed by GdkWindowEdge, so the order must follow that enum: north-west is 0, north 1,
  // north-east 2, west 3, east 4 and so on to south-east, 7.
  static const char* const names[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                      "e-resize",  "sw-resize", "s-resize",  "se-resize"};
  int index = static_cast<int>(*edge);
  if (s->edgeCursor_) g_object_unref(s->edgeCursor_);
  s->edgeCursor_ = gdk_cursor_new_from_name(gtk_widget_get_display(widget), names[index]);
  // The GDK window takes its own reference to the cursor. If the theme lacks the name, the cursor
  // is null and the parent's cursor applies.
  gdk_window_set_cursor(gtk_widget_get_window(widget), s->edgeCursor_);
  return TRUE;  // the page does not see the pointer on the edges
}

gboolean Shell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                               gpointer) {
  // FALSE leaves the decision to WebKit. This test must precede the cast below, because a response
  // decision is not a navigation decision.
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The page never leaves the embedded tree and never opens windows.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string prefix = std::string(kScheme) + "://app/";
  // The type is part of the test, so a request for a new window is ignored even when it names a
  // page of the tree.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, prefix.c_str()))
    return FALSE;
  if (uri && g_str_equal(uri, "about:blank")) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean Shell::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                              WebKitHitTestResult* hit, gpointer) {
  // Only text fields keep their menu (cut, copy, paste).
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void Shell::onViewClose(WebKitWebView*, gpointer self) {
  // A script's window.close() arrives here. It goes through quit(), so a busy application can
  // refuse it as it can the system's close.
  static_cast<Shell*>(self)->quit();
}

gboolean Shell::onFocus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  bool in = e->in != 0;
  // Only a real change is reported; a repeated focus event of the same kind adds nothing to the
  // queue.
  if (in != s->focused_) {
    s->focused_ = in;
    s->tellFocus();
  }
  return FALSE;  // GTK and WebKit handle focus as usual
}

void Shell::onLoadChanged(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
  // A freshly loaded document knows nothing of the focus, so it is told even when the state has
  // not changed. This also covers the reload after a lost web process.
  if (load == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(self)->tellFocus();
}

void Shell::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                             gpointer) {
  // A page process that crashed or ran out of memory would leave an empty view, so the page is
  // loaded again. A termination the program asked for is left alone.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void Shell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                gpointer self) {
  auto* s = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, optionsFor(s->app_).title);
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference to the information, so the local one can go.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::onAutomationView), self);
}

WebKitWebView* Shell::onAutomationView(WebKitAutomationSession*, gpointer self) {
  // The session drives the one page the window already shows.
  return static_cast<Shell*>(self)->view_;
}

}  // namespace

Status runWindow(App& app, int argc, char** argv, bool allowAutomation) {
  // Copied before gtk_init_check, which may remove the options it knows from argc and argv. The
  // running instance is thus sent the full command line.
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (args[static_cast<std::size_t>(i)] == "--automation") automation = allowAutomation;

  // One window per user and edition; a later start hands over and leaves.
  std::optional<SingleInstance> instance;
  if (auto folder = privateRuntimeFolder()) {
    // The kind is part of the id, so windows of different kinds take different locks and can run
    // side by side.
    auto got = SingleInstance::acquire(*folder, "kelvo-own-launcher-" + app.kind(), args);
    if (!got) return fail(got.error());
    // A later start ends here with success and before GTK is initialised, so it needs no display.
    if (got->role() == SingleInstance::Role::Second) return {};
    // Moved into the outer optional so that the lock lasts until this function returns, after the
    // window has closed and its threads are joined.
    instance.emplace(std::move(*got));
  } else {
    return fail(folder.error());
  }

  if (!gtk_init_check(&argc, &argv)) return fail("Не удалось открыть окно: нет доступа к экрану");

  // The shell lives as long as the process: the application may still hold
  // it from one of its own threads after the window has closed.
  static Shell* shell = nullptr;
  // The pointer is never cleared, so one process opens at most one window, even after the first
  // has closed.
  if (shell) return fail("Окно уже открыто");
  shell = new Shell(app, automation);
  TRY(shell->open());
  shell->run();
  shell->finish();
  // Let WebKit finish with the closed view before the process goes on.
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
  return {};
}

}  // namespace kelvo::shell
