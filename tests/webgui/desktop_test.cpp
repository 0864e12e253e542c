// Display mode on a real X server (Xvfb): the tray icon and its menu, the
// error window, modal error boxes that block only their caller; and the
// browser window, which starts like every other child.
#include "webgui/desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/config.h"
#include "detect/tone_loader.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "support/captured_log.h"
#include "support/child_probe.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "webgui/gui_server.h"

// Last: the X headers' macros (None, Status, Bool) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace halvik {
namespace {

namespace fs = std::filesystem;

fs::path output_dir() {
  const char* configured = std::getenv("HALVIK_TEST_OUTPUT_DIR");
  fs::path dir = configured && *configured ? fs::path(configured) / "gui"
                                           : fs::current_path() / "test-output" / "gui";
  fs::create_directories(dir);
  return dir;
}

// The toolkit's open dialogs (run on its thread).
GtkWidget* find_dialog(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
      if (t && title == t) found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The states a window asked the window manager for (_NET_WM_STATE; with no
// window manager running, the toolkit's own request stays on the window).
std::vector<std::string> wm_states(GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  Display* x = GDK_WINDOW_XDISPLAY(own);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> states;
  if (XGetWindowProperty(x, GDK_WINDOW_XID(own), XInternAtom(x, "_NET_WM_STATE", False), 0, 64,
                         False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(x, atoms[i]);
      states.push_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return states;
}

void pump_toolkit() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void screenshot(const fs::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot) {
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
}

struct DesktopFixture : ::testing::Test {
  std::unique_ptr<Desktop> desktop;
  void SetUp() override {
    if (!test::x_server().ready()) GTEST_SKIP() << "no Xvfb";
    desktop = Desktop::open();
    ASSERT_NE(desktop, nullptr);
  }
  // Runs the toolkit on this thread and `body` on another, then ends.
  void with_toolkit(const std::function<void()>& body) {
    desktop->run([&] {
      body();
      desktop->quit();
    });
  }
  // Waits until the dialog titled `title` is shown; null on time-out.
  GtkWidget* wait_for_dialog(const std::string& title) {
    for (int i = 0; i < 400; ++i) {
      GtkWidget* dialog = nullptr;
      desktop->invoke([&] { dialog = find_dialog(title); });
      if (dialog) return dialog;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }
};

TEST_F(DesktopFixture, NoDisplayMeansNoDesktop) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(Desktop::open(), nullptr);
  setenv("DISPLAY", display.c_str(), 1);
}

TEST_F(DesktopFixture, TheTrayCarriesOneDefaultItemRenamedWithTheInstanceId) {
  std::atomic<int> opened{0};
  desktop->create_tray(tray_label(""), [&] { ++opened; }, {"/nonexistent/Halvik.ico"});
  with_toolkit([&] {
    desktop->show_tray();
    EXPECT_EQ(desktop->tray_title(), "Open Halvik GUI ");
    EXPECT_EQ(desktop->tray_items(), std::vector<std::string>{"Open Halvik GUI "});
    desktop->set_tray_label(tray_label("Engine 5"));
    EXPECT_EQ(desktop->tray_title(), "Open Halvik GUI Engine 5");
    EXPECT_EQ(desktop->tray_items(), std::vector<std::string>{"Open Halvik GUI Engine 5"});
    desktop->activate_tray_item();
    EXPECT_EQ(opened, 1);
  });
}

// A classic (XEmbed) system tray on the test's X server, run on the toolkit's
// thread: it owns the tray selection and embeds the icon that docks.
class ClassicTray {
 public:
  ClassicTray() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "classic tray");
    socket_ = gtk_socket_new();
    gtk_widget_set_size_request(socket_, 48, 48);
    gtk_container_add(GTK_CONTAINER(window_), socket_);
    gtk_widget_show_all(window_);
    GdkWindow* own = gtk_widget_get_window(window_);
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(own));
    opcode_ = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    XSetSelectionOwner(x, XInternAtom(x, selection.c_str(), False), GDK_WINDOW_XID(own),
                       CurrentTime);
    gdk_window_add_filter(own, on_event, this);
    XFlush(x);
  }
  ~ClassicTray() {
    gdk_window_remove_filter(gtk_widget_get_window(window_), on_event, this);
    gtk_widget_destroy(window_);
  }
  bool docked() const { return docked_; }
  // How many pixels of the docked icon are neither the tray's background nor
  // grey: the icon's drawn image.
  int coloured_pixels(const fs::path& shot) {
    GdkWindow* area = gtk_widget_get_window(socket_);
    const int width = gdk_window_get_width(area), height = gdk_window_get_height(area);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(area, 0, 0, width, height);
    if (!image) return 0;
    gdk_pixbuf_save(image, shot.c_str(), "png", nullptr, nullptr);
    int coloured = 0;
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    const int stride = gdk_pixbuf_get_rowstride(image), step = gdk_pixbuf_get_n_channels(image);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * step;
        if (p[0] > p[1] + 60 && p[0] > p[2] + 60) ++coloured;  // the icon's red
      }
    g_object_unref(image);
    return coloured;
  }

 private:
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* tray = static_cast<ClassicTray*>(data);
    const XEvent* event = static_cast<XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == tray->opcode_ &&
        event->xclient.data.l[1] == 0 /* dock request */) {
      gtk_socket_add_id(GTK_SOCKET(tray->socket_), event->xclient.data.l[2]);
      tray->docked_ = true;
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
  GtkWidget* window_ = nullptr;
  GtkWidget* socket_ = nullptr;
  Atom opcode_ = 0;
  bool docked_ = false;
};

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(entry.path(), dir).string());
  return names;
}

const fs::path kShippedTrayImage = fs::path(HALVIK_SOURCE_DIR) / "gui" / "halvik-tray.png";

TEST_F(DesktopFixture, TheShippedImageIsVisibleInAClassicTray) {
  std::unique_ptr<ClassicTray> tray;
  desktop->invoke([&] { tray = std::make_unique<ClassicTray>(); });
  // The project's favicon.ico holds PNG-compressed images, which the
  // toolkit's loader refuses: the tray goes on to the shipped PNG.
  desktop->create_tray(tray_label(""), [] {},
                       {"/nonexistent/Halvik.ico",
                        fs::path(HALVIK_SOURCE_DIR) / "gui" / "favicon.ico", kShippedTrayImage});
  with_toolkit([&] {
    desktop->show_tray();
    bool docked = false;
    for (int i = 0; i < 200 && !docked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      desktop->invoke([&] { docked = tray->docked(); });
    }
    ASSERT_TRUE(docked) << "the icon docks into the classic tray";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
    int coloured = 0;
    desktop->invoke([&] {
      pump_toolkit();
      coloured = tray->coloured_pixels(output_dir() / "classic-tray.png");
      tray.reset();
    });
    EXPECT_GT(coloured, 200) << "the docked icon shows the image, not an empty square";
  });
}

TEST_F(DesktopFixture, StatusNotifierHostsGetTheImageByNameInItsFolderAndNoFileIsWritten) {
  test::TempDir runtime, own;
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string before = saved_runtime ? saved_runtime : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  setenv("TMPDIR", runtime.path().c_str(), 1);
  desktop->create_tray(tray_label(""), [] {}, {kShippedTrayImage});
  EXPECT_EQ(desktop->tray_icon(), "halvik-tray");
  EXPECT_EQ(fs::path(desktop->tray_icon_folder()), kShippedTrayImage.parent_path());
  EXPECT_EQ(files_in(runtime.path()), std::vector<std::string>{})
      << "the tray writes no file of its own";
  // An image of another kind goes by its full path.
  fs::copy_file(kShippedTrayImage, own.path() / "Halvik.ico");
  auto second = Desktop::open();
  second->create_tray(tray_label(""), [] {}, {own.path() / "Halvik.ico", kShippedTrayImage});
  EXPECT_EQ(desktop->tray_icon(), "halvik-tray");
  EXPECT_EQ(second->tray_icon(), (own.path() / "Halvik.ico").string());
  EXPECT_EQ(files_in(runtime.path()), std::vector<std::string>{});
  unsetenv("TMPDIR");
  if (saved_runtime)
    setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(DesktopFixture, TheErrorWindowShowsTitleAndTextWhileTheCallerPauses) {
  with_toolkit([&] {
    std::thread caller([&] {
      desktop->display_error("Audio Device Error", "No audio input devices found.", 1.0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    bool shown = false;
    desktop->invoke([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == "Audio Device Error" &&
            gtk_widget_get_visible(GTK_WIDGET(w->data)))
          shown = true;
      }
      g_list_free(windows);
      screenshot(output_dir() / "error-window.png");
    });
    EXPECT_TRUE(shown);
    caller.join();
  });
}

TEST_F(DesktopFixture, AnErrorBoxBlocksOnlyItsCaller) {
  desktop->create_tray(tray_label(""), [] {}, {});
  with_toolkit([&] {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      desktop->error_box("Decryption Error", "Error Decrypting File - Please Check Key");
      returned = true;
    });
    GtkWidget* box = wait_for_dialog("Decryption Error");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(returned) << "the caller waits for the user";
    // Modal for the station's windows, not kept above every other program's.
    desktop->invoke([&] {
      const auto states = wm_states(box);
      EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end());
      EXPECT_EQ(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
    });
    // Meanwhile the toolkit serves the tray and a second box.
    desktop->set_tray_label(tray_label("Unit 2"));
    EXPECT_EQ(desktop->tray_title(), "Open Halvik GUI Unit 2");
    std::thread second([&] { desktop->error_box("tones.cfg warning", "second"); });
    GtkWidget* other = wait_for_dialog("tones.cfg warning");
    ASSERT_NE(other, nullptr);
    desktop->invoke([&] { gtk_dialog_response(GTK_DIALOG(other), GTK_RESPONSE_OK); });
    second.join();
    EXPECT_FALSE(returned) << "closing another box does not release this caller";
    desktop->invoke([&] {
      EXPECT_EQ(dialog_text(box), "Error Decrypting File - Please Check Key");
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    caller.join();
    EXPECT_TRUE(returned);
  });
}

TEST_F(DesktopFixture, TheDuplicateDescriptionWarningIsAModalBoxInDisplayMode) {
  test::TempDir dir;
  test::CapturedLog log;
  dir.write("tones.cfg",
            "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 700\n\n"
            "[Tone2]\nDescription = Engine 1\nAtone = 800\nBtone = 900\n");
  Station station(dir.path());
  station.display_mode = true;
  station.set_error_box_hook(
      [&](const std::string& title, const std::string& text) { desktop->error_box(title, text); });
  readtones(station);
  with_toolkit([&] {
    std::thread startup([&] { warn_duplicate_descriptions(station); });
    GtkWidget* box = wait_for_dialog("tones.cfg warning");
    ASSERT_NE(box, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn
    desktop->invoke([&] {
      EXPECT_EQ(dialog_text(box),
                "One or more duplicate Descriptions was found in tones.cfg.  Please fix tones.cfg "
                "file and ensure each tone set has a different Description");
      screenshot(output_dir() / "duplicate-description-box.png");
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    startup.join();
  });
  EXPECT_EQ(log.text().find("tones.cfg warning - "), std::string::npos)
      << "in display mode the box replaces the printed line";
}

// The GUI's browser window starts like every other child: it holds no
// descriptor of the station's, the GUI server's listening socket included (a
// browser outliving the station would keep the port and move the next
// start's GUI to another one), and has SIGPIPE at its default.
TEST(AppWindow, TheBrowserHoldsNoDescriptorOfTheStation) {
  test::TempDir dir;
  GuiServerOptions options;
  options.gui_dir = dir.path();
  options.audio_dir = dir.path();
  options.port = 0;
  GuiServer gui(options, std::make_shared<GuiOperationTable>());
  gui.start();
  const auto old_sigpipe = signal(SIGPIPE, SIG_IGN);  // as the station has it
  // A stand-in browser that turns into the probe; the shell's own descriptor
  // of this script closes on that exec.
  dir.write("probe", test::child_view_command(dir / "report"));
  dir.write("browser",
            "#!/bin/sh\nexec /bin/sh -c \"$(cat '" + (dir / "probe").string() + "')\"\n");
  fs::permissions(dir / "browser", fs::perms::owner_all);
  const bool started = open_app_window((dir / "browser").string(),
                                       "http://127.0.0.1:" + std::to_string(gui.port()) + "/");
  signal(SIGPIPE, old_sigpipe);
  ASSERT_TRUE(started);
  const auto browser = test::wait_for_child_view(dir / "report");
  ASSERT_TRUE(browser) << "the browser did not run";
  EXPECT_EQ(browser->descriptors, "") << browser->line;
  EXPECT_FALSE(browser->sigpipe_ignored) << browser->line;
}

}  // namespace
}  // namespace halvik
