// Display mode on a real X server (Xvfb): the tray icon and its menu, the
// error window, and modal error boxes that block only their caller.
#include "webgui/desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/config.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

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
  desktop->create_tray(
      tray_label(""), [&] { ++opened; }, "/nonexistent/Halvik.ico");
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
  desktop->create_tray(
      tray_label(""), [] {}, "");
  with_toolkit([&] {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      desktop->error_box("Decryption Error", "Error Decrypting File - Please Check Key");
      returned = true;
    });
    GtkWidget* box = wait_for_dialog("Decryption Error");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(returned) << "the caller waits for the user";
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

}  // namespace
}  // namespace halvik
