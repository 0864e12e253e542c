#include "webgui/desktop.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/logger.h"
#include "base/process.h"

namespace halvik {

namespace fs = std::filesystem;

std::string tray_label(const std::string& instance_id) {
  return "Open Halvik GUI " + instance_id;
}

namespace {

// Work handed to the toolkit's thread, and its completion.
struct Handover {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
};

}  // namespace

struct Desktop::Impl {
  std::thread::id gtk_thread;
  GtkWidget* error_window = nullptr;
  GtkWidget* error_label = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* item = nullptr;
  std::function<void()> on_open;

  // Handovers waiting for the toolkit's thread, oldest first. They pass
  // through this queue under its own lock rather than as the idle call's
  // data, so that a handover is ordered by a lock of ours and not only by
  // GLib's internal one, which thread checkers cannot see.
  std::mutex pending_mutex;
  std::deque<Handover*> pending;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }
};

namespace {

void pump_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// On the toolkit's thread: one idle call per handover queued.
gboolean run_handover(gpointer data) {
  auto& d = *static_cast<Desktop::Impl*>(data);
  Handover* handover = nullptr;
  {
    std::lock_guard lock(d.pending_mutex);
    handover = d.pending.front();
    d.pending.pop_front();
  }
  handover->work();
  std::lock_guard lock(handover->mutex);
  handover->done = true;
  handover->done_signal.notify_all();
  return G_SOURCE_REMOVE;
}

// Spawns `argv` without waiting; a thread of its own reaps it.
// The browser and xdg-open start like every other child: no descriptor of
// the station's (a browser outliving the station would keep the GUI's port),
// default signal dispositions, input from /dev/null.
bool spawn_detached(const std::vector<std::string>& argv) {
  try {
    system_processes().start_detached(argv);
    return true;
  } catch (const ProcessError&) {
    return false;
  }
}

}  // namespace

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}

Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::open() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::unique_ptr<Desktop> desktop(new Desktop());
  Impl& d = *desktop->impl_;
  d.gtk_thread = std::this_thread::get_id();
  // The error window: one label in row 0, column 0 of a grid; hidden.
  d.error_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.error_window), "Halvik");
  gtk_window_set_default_size(GTK_WINDOW(d.error_window), 520, 160);
  gtk_container_set_border_width(GTK_CONTAINER(d.error_window), 18);
  GtkWidget* grid = gtk_grid_new();
  d.error_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(d.error_label), TRUE);
  gtk_grid_attach(GTK_GRID(grid), d.error_label, 0, 0, 1, 1);
  gtk_container_add(GTK_CONTAINER(d.error_window), grid);
  gtk_widget_show_all(grid);
  // Closing it only hides it again.
  g_signal_connect(d.error_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return desktop;
}

void Desktop::invoke(const std::function<void()>& work) {
  if (impl_->on_gtk_thread()) {
    work();
    return;
  }
  Handover handover;
  handover.work = work;
  {
    std::lock_guard lock(impl_->pending_mutex);
    impl_->pending.push_back(&handover);
  }
  gdk_threads_add_idle(run_handover, impl_.get());
  std::unique_lock lock(handover.mutex);
  handover.done_signal.wait(lock, [&] { return handover.done; });
}

void Desktop::display_error(const std::string& title, const std::string& text, double seconds) {
  invoke([&] {
    gtk_label_set_text(GTK_LABEL(impl_->error_label), text.c_str());
    gtk_window_set_title(GTK_WINDOW(impl_->error_window), title.c_str());
    pump_events();
    gtk_widget_show(impl_->error_window);
    gtk_window_present(GTK_WINDOW(impl_->error_window));
    pump_events();
  });
  // The window stays visible while the caller pauses; on the toolkit's own
  // thread it keeps drawing meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (impl_->on_gtk_thread()) pump_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Modal for the station's own windows only: not kept above every other
// program's windows, which would cover the operator's browser (and the GUI
// in it) until someone answers the box.
GtkWidget* make_error_box(const std::string& title, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  return box;
}

struct BoxWait {
  std::mutex mutex;
  std::condition_variable closed_signal;
  bool closed = false;
};

void on_box_response(GtkDialog* box, gint, gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(box));
  auto* wait = static_cast<BoxWait*>(data);
  std::lock_guard lock(wait->mutex);
  wait->closed = true;
  wait->closed_signal.notify_all();
}

}  // namespace

void Desktop::error_box(const std::string& title, const std::string& text) {
  if (impl_->on_gtk_thread()) {
    GtkWidget* box = make_error_box(title, text);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    pump_events();
    return;
  }
  // From another thread: the toolkit's thread shows the box and goes on; this
  // caller waits for the answer.
  BoxWait wait;
  invoke([&] {
    GtkWidget* box = make_error_box(title, text);
    g_signal_connect(box, "response", G_CALLBACK(on_box_response), &wait);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
  });
  std::unique_lock lock(wait.mutex);
  wait.closed_signal.wait(lock, [&] { return wait.closed; });
}

namespace {

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  if (impl->on_open) impl->on_open();
}

// Gives the tray a new menu of one item labelled `label`, which is also the
// default: activating the icon itself runs it.
void set_tray_menu(Desktop::Impl& d, const std::string& label) {
  d.menu = gtk_menu_new();
  d.item = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect(d.item, "activate", G_CALLBACK(on_tray_item), &d);
  gtk_menu_shell_append(GTK_MENU_SHELL(d.menu), d.item);
  gtk_widget_show_all(d.menu);
  app_indicator_set_menu(d.indicator, GTK_MENU(d.menu));
  app_indicator_set_secondary_activate_target(d.indicator, d.item);
  app_indicator_set_title(d.indicator, label.c_str());
}

// The first of `candidates` the image loader reads, or none. Its own file is
// handed to the tray: converting it would leave a file behind at each start.
fs::path tray_image(const std::vector<fs::path>& candidates) {
  for (const auto& file : candidates) {
    if (file.empty()) continue;
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (error) g_error_free(error);
    if (!image) continue;
    g_object_unref(image);
    return fs::absolute(file).lexically_normal();
  }
  return {};
}

// Gives the tray `image`. A PNG or SVG goes by its name in its folder, as
// StatusNotifier hosts look icons up (the classic tray's fallback adds that
// folder to its icon search path); other kinds by their full path.
void set_tray_image(Desktop::Impl& d, const fs::path& image) {
  if (image.empty()) return;
  const std::string kind = image.extension().string();
  if (kind == ".png" || kind == ".svg") {
    app_indicator_set_icon_theme_path(d.indicator, image.parent_path().c_str());
    app_indicator_set_icon_full(d.indicator, image.stem().c_str(), "Halvik");
  } else {
    app_indicator_set_icon_full(d.indicator, image.c_str(), "Halvik");
  }
}

}  // namespace

void Desktop::create_tray(const std::string& label, std::function<void()> on_open,
                          const std::vector<fs::path>& icon_files) {
  invoke([&] {
    Impl& d = *impl_;
    d.on_open = std::move(on_open);
    d.indicator = app_indicator_new("mon", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    set_tray_image(d, tray_image(icon_files));
    set_tray_menu(d, label);
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_PASSIVE);
  });
}

void Desktop::show_tray() {
  invoke([&] {
    if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
}

void Desktop::set_tray_label(const std::string& label) {
  invoke([&] {
    Impl& d = *impl_;
    if (!d.indicator) return;
    set_tray_menu(d, label);
  });
}

void Desktop::stop_tray() {
  invoke([&] {
    if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  });
}

std::string Desktop::tray_title() {
  std::string title;
  invoke([&] {
    if (impl_->indicator) {
      const gchar* t = app_indicator_get_title(impl_->indicator);
      title = t ? t : "";
    }
  });
  return title;
}

std::string Desktop::tray_icon() {
  std::string icon;
  invoke([&] {
    const gchar* name = impl_->indicator ? app_indicator_get_icon(impl_->indicator) : nullptr;
    icon = name ? name : "";
  });
  return icon;
}

std::string Desktop::tray_icon_folder() {
  std::string folder;
  invoke([&] {
    const gchar* path =
        impl_->indicator ? app_indicator_get_icon_theme_path(impl_->indicator) : nullptr;
    folder = path ? path : "";
  });
  return folder;
}

std::vector<std::string> Desktop::tray_items() {
  std::vector<std::string> labels;
  invoke([&] {
    if (!impl_->indicator) return;
    GtkMenu* menu = app_indicator_get_menu(impl_->indicator);
    if (!menu) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next)
      labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
  });
  return labels;
}

void Desktop::activate_tray_item() {
  invoke([&] {
    if (impl_->item) gtk_menu_item_activate(GTK_MENU_ITEM(impl_->item));
  });
}

void Desktop::run(std::function<void()> setup) {
  struct Start {
    std::function<void()> setup;
  };
  auto* start = new Start{std::move(setup)};
  gdk_threads_add_idle(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        std::thread(std::move(s->setup)).detach();
        delete s;
        return G_SOURCE_REMOVE;
      },
      start);
  gtk_main();
}

void Desktop::quit() {
  gdk_threads_add_idle(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::string find_app_browser() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "";
}

bool open_app_window(const std::string& browser, const std::string& url) {
  return spawn_detached({browser, "--app=" + url});
}

void open_default_browser(const std::string& url) {
  spawn_detached({"xdg-open", url});
}

}  // namespace halvik
