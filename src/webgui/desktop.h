#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvik {

// The title and item label of the tray icon: "Open Halvik GUI " and the
// instance id (with the trailing blank when it is empty).
std::string tray_label(const std::string& instance_id);

// The desktop side of display mode, through GTK: the hidden error window,
// modal error boxes and the tray icon. GTK runs on the thread that opened
// the desktop (the start-up thread); other threads hand their work to it.
class Desktop {
 public:
  // Opens the toolkit and creates the hidden error window. Nothing when there
  // is no desktop display: the station then runs in no-display mode.
  static std::unique_ptr<Desktop> open();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Shows the error window with `title` and `text`, then pauses the calling
  // thread for `seconds` with the window visible. From any thread.
  void display_error(const std::string& title, const std::string& text, double seconds = 2);

  // A modal error box with an OK button; returns when the user closed it.
  // Blocks only its caller: from another thread the box is handed to the
  // toolkit's thread, which goes on serving the tray and other boxes.
  void error_box(const std::string& title, const std::string& text);

  // Creates the tray icon "mon": one default item labelled `label` whose
  // action is `on_open`, the same text as title, and as image the first of
  // `icon_files` that loads (none when none does). Hidden until show_tray().
  void create_tray(const std::string& label, std::function<void()> on_open,
                   const std::vector<std::filesystem::path>& icon_files);
  // The tray's image as handed to the tray hosts: a file, or a name in the
  // icon folder (empty for none).
  std::string tray_icon();
  std::string tray_icon_folder();
  void show_tray();
  // Replaces the item's label and the title (from any thread).
  void set_tray_label(const std::string& label);
  void stop_tray();
  // The tray's title and the labels of its menu items (for checks).
  std::string tray_title();
  std::vector<std::string> tray_items();
  // Activates the tray's default item, as a click on the icon does.
  void activate_tray_item();

  // Runs the toolkit's event loop on this thread; once it runs, `setup` is
  // started on a thread of its own. Returns after quit().
  void run(std::function<void()> setup);
  void quit();

  // Runs `work` on the toolkit's thread and waits for it.
  void invoke(const std::function<void()>& work);

  struct Impl;

 private:
  Desktop();
  std::unique_ptr<Impl> impl_;
};

// The browsers that open an app window (`--app=URL`): chromium, then Google
// Chrome, found through the search path. Empty when there is none.
std::string find_app_browser();
// Starts `browser` with an app window on `url`; does not wait. False when it
// cannot be started.
bool open_app_window(const std::string& browser, const std::string& url);
// Opens `url` in the desktop's default browser (xdg-open); does not wait.
void open_default_browser(const std::string& url);

}  // namespace halvik
