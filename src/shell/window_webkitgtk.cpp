// The Linux window: a frameless GTK window holding a WebKitGTK 4.1 web view.
//
// GTK is single-threaded: Run owns the GTK main loop on the calling thread,
// and every operation from another thread is handed to that loop (and waited
// for when it returns a value). Closing the window only hides it; quitting
// is the page's (through the facade) or Quit().
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/format.h"
#include "shell/window.h"

namespace tev::shell {
namespace {

// Any thread may call the Window methods except Run: post queues work on the GTK loop with
// g_idle_add, ask also waits for the result, and both do nothing while running_ is false.
class WebKitWindow final : public Window {
 public:
  explicit WebKitWindow(const WindowOptions& options) : options_(options) {}

  // Builds the widgets on the calling thread, then blocks in gtk_main until gtk_main_quit runs,
  // either from onDelete or from a task posted by Quit.
  Status Run(const std::string& url, const std::function<void()>& ready) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), options_.frameless ? FALSE : TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.size.width, options_.size.height);
    gtk_widget_set_size_request(window_, options_.minSize.width, options_.minSize.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // onDelete decides what the close button does; returning TRUE there keeps GTK from destroying
    // window_.
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

    view_ = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    if (options_.disableGpu) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    applyBackground(options_.background);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
    gtk_widget_show(view_);
    // With startHidden the window stays unmapped until Show is called.
    if (!options_.startHidden) gtk_widget_show(window_);

    {
      // running_ is set before ready is called, so calls made from ready are queued instead of
      // dropped. A Quit that came earlier is seen under the same lock, and Run returns without
      // entering the loop.
      std::lock_guard lock(mu_);
      running_ = true;
      if (quitEarly_) return {};
    }
    // Tasks that ready posts run only once gtk_main starts below.
    if (ready) ready();
    gtk_main();
    // Once the loop has ended, running_ goes false, so later post and ask calls do nothing.
    std::lock_guard lock(mu_);
    running_ = false;
    return {};
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    // A Quit that arrives before Run takes its lock is only recorded; Run then checks quitEarly_
    // and returns at once.
    if (!running_) {
      quitEarly_ = true;
      return;
    }
    // gtk_main_quit must run on the loop's thread, so it is posted like any other task.
    post([] { gtk_main_quit(); });
  }

  void Show() override {
    post([this] {
      gtk_widget_show(window_);
      // gtk_window_present also raises and focuses a window that is already shown.
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    post([this] { gtk_widget_hide(window_); });
  }
  void Minimise() override {
    post([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  void ToggleMaximise() override {
    post([this] {
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
      } else {
        gtk_window_maximize(GTK_WINDOW(window_));
      }
    });
  }
  void Unmaximise() override {
    post([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  bool IsMaximised() override {
    // Gives false when the loop is not running or does not answer in time.
    return ask<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
  }
  Size GetSize() override {
    return ask<Size>([this] {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return Size{w, h};
    });
  }
  void SetSize(Size size) override {
    post([this, size] { gtk_window_resize(GTK_WINDOW(window_), size.width, size.height); });
  }
  void SetMinSize(Size size) override {
    post([this, size] { gtk_widget_set_size_request(window_, size.width, size.height); });
  }
  void Centre() override {
    post([this] {
      GdkRectangle area{};
      // If GDK finds no monitor for the window, the task returns and the window is not moved.
      GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                              gtk_widget_get_window(window_));
      if (monitor == nullptr) return;
      gdk_monitor_get_workarea(monitor, &area);
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      // Places the window in the middle of the work area. For example, area x 0 with width 1920
      // and a window width of 800 gives x = 0 + (1920 - 800) / 2 = 560.
      gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2,
                      area.y + (area.height - h) / 2);
    });
  }
  void SetBackgroundColour(Rgba colour) override {
    post([this, colour] { applyBackground(colour); });
  }
  void SetDarkTheme(bool dark) override {
    // This sets the default GtkSettings, so the change is not limited to this window.
    post([dark] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   dark ? TRUE : FALSE, nullptr);
    });
  }

 private:
  // Either hides the window and keeps the loop running (hideOnClose), or ends gtk_main. In both
  // cases it returns TRUE, so the widgets stay alive.
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    if (static_cast<WebKitWindow*>(self)->options_.hideOnClose) {
      gtk_widget_hide(widget);
      return TRUE;
    }
    gtk_main_quit();
    return TRUE;
  }

  void applyBackground(Rgba c) {
    // Scales each 0–255 channel to GDK's 0.0–1.0 range; for example, 51 becomes 0.2.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &rgba);
  }

  // Runs `fn` on the GTK thread; dropped when the loop is not running.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      // Only the check is made under the lock; g_idle_add itself may be called from any thread.
      if (!running_) return;
    }
    // The heap copy belongs to the idle callback, which deletes it after running it once.
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          (*f)();
          delete f;
          // G_SOURCE_REMOVE makes GLib drop the source, so each task runs exactly once.
          return G_SOURCE_REMOVE;
        },
        task);
  }

  // Runs `fn` on the GTK thread and waits for its answer (a default value
  // when the loop is not running).
  template <typename T>
  T ask(std::function<T()> fn) {
    // The promise is shared with the task because the task can still run after ask has timed out
    // and returned.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    {
      std::lock_guard lock(mu_);
      if (!running_) return T{};
    }
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    // After 2 seconds without an answer, ask gives T{}. The posted task may still run later and
    // set a value that nobody reads.
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return T{};
    return answer.get();
  }

  // A copy made at construction; both Run and onDelete read it on the GTK thread.
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // GTK thread only
  GtkWidget* view_ = nullptr;    // GTK thread only
  std::mutex mu_;                // guards running_ and quitEarly_
  bool running_ = false;
  bool quitEarly_ = false;
};

}  // namespace

Result<std::unique_ptr<Window>> NewPlatformWindow(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("no display for a window");
  return std::unique_ptr<Window>(std::make_unique<WebKitWindow>(options));
}

}  // namespace tev::shell
