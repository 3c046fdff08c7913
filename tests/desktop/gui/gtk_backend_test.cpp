// The GTK backend's own pieces: the GB18030 <-> UTF-8 boundary, the settings file, and the
// widgets, timer and event source on a real display (the test runs under Xvfb).
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/event_loop.h"
#include "edit_box_gtk.h"
#include "event_source_gtk.h"
#include "label_gtk.h"
#include "settings_gtk.h"
#include "text_gtk.h"
#include "timer_gtk.h"
#include "ui/timer.h"

namespace tolvane::gtk {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// ---- text at the boundary ----

TEST(TextConvert, KnownTextsConvertBothWays) {
  struct Case {
    std::string gb;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii\r\n\t~", "plain ascii\r\n\t~"},
      {"\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7", "获取地址"},
      {"by\xA3\xBAMerrow", "by：Merrow"},
      {"\x94\x39\xFC\x36", "\xF0\x9F\x98\x80"},  // U+1F600, a four-byte GB18030 character
      {"\xAA\xA1", "\xEE\x80\x80"},              // U+E000, user-defined area
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(ByteText(c.gb)), c.utf8) << Hex(c.gb);
    EXPECT_EQ(FromUtf8(c.utf8).View(), c.gb) << c.utf8;
  }
}

TEST(TextConvert, InvalidBytesTravelAsRawBytePoints) {
  struct Case {
    std::string gb;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"\xFF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF
      {"a\x81", "a\xF4\x8F\xBE\x81"},    // lead byte at the end
      {"\x81 b", "\xF4\x8F\xBE\x81 b"},  // lead byte before a byte that cannot trail
      {"\x81\x30\x20",
       "\xF4\x8F\xBE\x81"
       "0 "},  // a four-byte form broken off
      // A valid character whose code point is one of the raw-byte points goes byte by byte.
      {"\xE3\x32\x8D\x38",
       "\xF4\x8F\xBF\xA3"
       "2\xF4\x8F\xBE\x8D"
       "8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(ByteText(c.gb)), c.utf8) << Hex(c.gb);
    EXPECT_EQ(FromUtf8(c.utf8).View(), c.gb) << Hex(c.gb);
  }
}

TEST(TextConvert, EveryByteStringRoundTrips) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    const int n = length(random);
    for (int j = 0; j < n; ++j) {
      // Mostly high bytes, so lead, trail and four-byte patterns meet often.
      int b = byte(random);
      if (b < 0x60) {
        b = 0x30 + b % 10;
      }
      bytes += static_cast<char>(b);
    }
    const std::string utf8 = ToUtf8(ByteText(bytes));
    ASSERT_TRUE(g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr))
        << Hex(bytes);
    ASSERT_EQ(FromUtf8(utf8).View(), bytes) << Hex(bytes);
  }
}

// ---- the settings file ----

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_dir_make_tmp("tolvane-settings-XXXXXX", nullptr);
    path_ = std::string(dir_) + "/tolvane.ini";
  }
  void TearDown() override {
    g_remove(path_.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  void Write(const std::string& text) {
    g_file_set_contents(path_.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
  }

  gchar* dir_ = nullptr;
  std::string path_;
};

TEST_F(SettingsFile, LayersAndTheirErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> cipher;
    std::optional<std::string> key;
    bool complains;
  };
  const std::vector<Case> cases = {
      {"both", "[resolver]\ncipher=AB,CD,\nkey=K3y\n", "AB,CD,", "K3y", false},
      {"key only", "# note\n[resolver]\nkey=only\n", std::nullopt, "only", false},
      {"other section", "[other]\ncipher=AB\n", std::nullopt, std::nullopt, false},
      {"utf-8 key as GB18030", "[resolver]\nkey=密钥\n", std::nullopt, "\xC3\xDC\xD4\xBF", false},
      {"not a key file", "cipher=AB\n", std::nullopt, std::nullopt, true},
      {"not utf-8", "[resolver]\nkey=\xC3\xDC\n", std::nullopt, std::nullopt, true},
      // A cipher or a key without its other half deciphers to garbage: one bad value drops both.
      {"one of the pair not utf-8", "[resolver]\ncipher=AB,CD,\nkey=\xC3\xDC\n", std::nullopt,
       std::nullopt, true},
      {"binary", std::string("\x01\x02[\xFF\x00\n", 6), std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Write(c.text);
    ::testing::internal::CaptureStderr();
    const SettingsLayer layer = ReadSettingsFile(path_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(layer.cipher.has_value(), c.cipher.has_value()) << c.name;
    EXPECT_EQ(layer.key.has_value(), c.key.has_value()) << c.name;
    if (c.cipher && layer.cipher) {
      EXPECT_EQ(layer.cipher->View(), *c.cipher) << c.name;
    }
    if (c.key && layer.key) {
      EXPECT_EQ(layer.key->View(), *c.key) << c.name;
    }
    if (c.complains) {
      EXPECT_NE(err.find(path_), std::string::npos) << c.name;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

// A configuration home of this process's own, named in XDG_CONFIG_HOME before GLib first reads
// it and removed when the process ends.
const std::string& ProcessConfigHome() {
  static const struct Home {
    std::string path;
    Home() {
      gchar* made = g_dir_make_tmp("tolvane-config-XXXXXX", nullptr);
      path = made != nullptr ? made : "";
      g_free(made);
      ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    }
    ~Home() { g_rmdir(path.c_str()); }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
  } home;
  return home.path;
}

TEST_F(SettingsFile, MissingFileIsQuietAndTheEnvironmentWins) {
  ::testing::internal::CaptureStderr();
  const SettingsLayer missing = ReadSettingsFile(path_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(missing.cipher || missing.key);

  // GLib reads XDG_CONFIG_HOME once per process (g_get_user_config_dir caches it), so every
  // run of this test in one process (--gtest_repeat) must find the same folder there.
  const std::string userDir = ProcessConfigHome() + "/tolvane";
  g_mkdir_with_parents(userDir.c_str(), 0700);
  const std::string userFile = userDir + "/tolvane.ini";
  g_file_set_contents(userFile.c_str(), "[resolver]\ncipher=11,\nkey=file\n", -1, nullptr);
  ::setenv("TOLVANE_RESOLVER_KEY", "env", 1);
  ::unsetenv("TOLVANE_RESOLVER_CIPHER");
  const ResolverSettings settings = tolvane::LoadResolverSettings();
  ::unsetenv("TOLVANE_RESOLVER_KEY");
  g_remove(userFile.c_str());
  g_rmdir(userDir.c_str());
  EXPECT_EQ(settings.ResolverCipherText.View(), "11,");
  EXPECT_EQ(settings.ResolverKey.View(), "env");
}

// Only as the child of TheUsersFileWinsOverTheOneBesideTheProgram: says what the settings
// come to for the executable it runs as.
constexpr char kPrintSettingsEnv[] = "TOLVANE_TEST_PRINT_SETTINGS";

TEST(SettingsChild, PrintsWhatItLoads) {
  if (g_getenv(kPrintSettingsEnv) == nullptr) {
    GTEST_SKIP() << "run by TheUsersFileWinsOverTheOneBesideTheProgram";
  }
  const ResolverSettings settings = tolvane::LoadResolverSettings();
  std::printf("loaded cipher=%s key=%s\n", std::string(settings.ResolverCipherText.View()).c_str(),
              std::string(settings.ResolverKey.View()).c_str());
}

TEST_F(SettingsFile, TheUsersFileWinsOverTheOneBesideTheProgram) {
  // The file beside the program is the one beside the running executable, so a copy of this
  // test's own executable runs in dir_, with path_ beside it and the user's file under dir_.
  const std::string copy = std::string(dir_) + "/settings-child";
  const std::string configDir = std::string(dir_) + "/config";
  const std::string userDir = configDir + "/tolvane";
  const std::string userFile = userDir + "/tolvane.ini";
  struct Cleanup {
    const std::string& copy;
    const std::string& userFile;
    const std::string& userDir;
    const std::string& configDir;
    ~Cleanup() {
      g_remove(copy.c_str());
      g_remove(userFile.c_str());
      g_rmdir(userDir.c_str());
      g_rmdir(configDir.c_str());
    }
  } cleanup{copy, userFile, userDir, configDir};
  {
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    gchar* bytes = nullptr;
    gsize size = 0;
    const bool read = g_file_get_contents(self, &bytes, &size, nullptr);
    g_free(self);
    ASSERT_TRUE(read);
    const bool written =
        g_file_set_contents(copy.c_str(), bytes, static_cast<gssize>(size), nullptr);
    g_free(bytes);
    ASSERT_TRUE(written);
    ASSERT_EQ(g_chmod(copy.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents(userDir.c_str(), 0700), 0);
  }

  struct Case {
    const char* name;
    const char* user;  // null: no user file
    const char* want;
  };
  const Case cases[] = {
      {"beside only", nullptr, "loaded cipher=BE, key=beside\n"},
      {"both", "[resolver]\ncipher=0B,\nkey=user\n", "loaded cipher=0B, key=user\n"},
      {"user key only", "[resolver]\nkey=user\n", "loaded cipher=BE, key=user\n"},
  };
  Write("[resolver]\ncipher=BE,\nkey=beside\n");
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "TOLVANE_RESOLVER_CIPHER");
  env = g_environ_unsetenv(env, "TOLVANE_RESOLVER_KEY");
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", configDir.c_str(), TRUE);
  env = g_environ_setenv(env, kPrintSettingsEnv, "1", TRUE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user == nullptr) {
      g_remove(userFile.c_str());
    } else {
      g_file_set_contents(userFile.c_str(), c.user, -1, nullptr);
    }
    std::string filter = "--gtest_filter=SettingsChild.PrintsWhatItLoads";
    char* argv[] = {const_cast<char*>(copy.c_str()), filter.data(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                  &out, nullptr, &status, &error);
    EXPECT_TRUE(ran) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    const std::string said = out != nullptr ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << said;
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
  }
  g_strfreev(env);
}

// ---- widgets on a display ----

class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no display";
    }
  }
};

TEST_F(OnDisplay, EditBoxesReadBackWhatWasWrittenByteForByte) {
  WindowLife life;
  const std::vector<std::string> texts = {
      "",
      "http://v.example/a b?c=1",
      "\xCA\xD3\xC6\xB5 \xBB\xF1\xC8\xA1",
      "line\r\nends\nstay\r",
      "\xFF\x80\x81 \x81\x30 bad bytes",
      std::string(60000, 'x'),
  };
  for (const ControlId id : {ControlId::k编辑框1, ControlId::k编辑框3}) {
    NativeEditBox box(Control(id), life);
    EXPECT_EQ(box.Content().View(), "");
    for (const std::string& text : texts) {
      box.SetContent(ByteText(text));
      EXPECT_EQ(box.Content().View(), text) << Control(id).name << ": " << Hex(text.substr(0, 40));
    }
  }
  // GtkEntry holds at most 65534 characters and cuts a longer text there; the multi-line box
  // (which receives whole pages) has no limit of its own.
  const std::string huge(200000, 'y');
  NativeEditBox line(Control(ControlId::k编辑框2), life);
  line.SetContent(ByteText(huge));
  EXPECT_EQ(line.Content().View(), huge.substr(0, 65534));
  NativeEditBox page(Control(ControlId::k编辑框3), life);
  page.SetContent(ByteText(huge));
  EXPECT_EQ(page.Content().View(), huge);
}

void DispatchPending() {
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

std::string ScreenBytes(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  // A drawing area has a window of its own: its origin is the widget's top-left corner.
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, area.width, area.height);
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(pixels)),
                    gdk_pixbuf_get_byte_length(pixels));
  g_object_unref(pixels);
  return bytes;
}

TEST_F(OnDisplay, CaptionIsOnTheScreenBeforeTheWriteReturns) {
  WindowLife life;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(layout, 225, 218);
  gtk_container_add(GTK_CONTAINER(window), layout);
  const ControlDef& def = Control(ControlId::k透明标签1);
  NativeLabel label(def, life);
  gtk_layout_put(GTK_LAYOUT(layout), label.Widget(), def.left, def.top);
  gtk_widget_show_all(window);
  const gint64 until = g_get_monotonic_time() + 1000 * 1000;
  while (g_get_monotonic_time() < until) {
    DispatchPending();
    g_usleep(10 * 1000);
  }
  const std::string before = ScreenBytes(label.Widget());
  // No event is dispatched between the write and the look at the screen.
  label.SetCaption(ByteText("\xD7\xB4\xCC\xAC------\xD7\xB4\xCC\xAC"));
  const std::string longer = ScreenBytes(label.Widget());
  EXPECT_TRUE(longer != before) << "the new caption is not on the screen yet";
  label.SetCaption(ByteText("by\xA3\xBAMerrow"));
  // Nothing of the longer caption remains.
  EXPECT_TRUE(ScreenBytes(label.Widget()) == before) << "the screen differs from the first look";
  gtk_widget_destroy(window);
}

int ticks = 0;

TEST_F(OnDisplay, TimerTicksDoNotQueueUp) {
  ticks = 0;
  NativeTimer source([] { ++ticks; });
  PeriodicTimer timer(source);
  timer.SetPeriod(20);
  g_usleep(200 * 1000);  // busy for ten periods
  DispatchPending();
  EXPECT_EQ(ticks, 1);
  timer.SetPeriod(0);
  g_usleep(100 * 1000);
  DispatchPending();
  EXPECT_EQ(ticks, 1);
}

// Counts the iterations of the main context that a wait makes.
class CountingSource final : public EventSource {
 public:
  explicit CountingSource(const WindowLife& life) : inner_(life), life_(life) {}
  std::uint64_t NowMs() override { return inner_.NowMs(); }
  bool DispatchPending() override { return inner_.DispatchPending(); }
  void WaitAndDispatch(std::uint64_t deadlineMs) override {
    ++calls;
    inner_.WaitAndDispatch(deadlineMs);
  }
  bool WindowClosed() const override { return life_.closed; }
  int RunLoop() override { return inner_.RunLoop(); }
  int calls = 0;

 private:
  NativeEventSource inner_;
  const WindowLife& life_;
};

TEST_F(OnDisplay, WaitBlocksUntilItsDeadlineAndEndsWithTheWindow) {
  WindowLife life;
  CountingSource source(life);
  PumpingWait wait(source);
  const std::uint64_t start = source.NowMs();
  EXPECT_TRUE(wait.WaitPumpingEvents(300));
  EXPECT_GE(source.NowMs() - start, 300U);
  EXPECT_LE(source.calls, 5) << "the wait spins";

  // A close that arrives as an event during the wait ends it at once.
  GSource* closer = g_timeout_source_new(50);
  g_source_set_callback(
      closer,
      [](gpointer data) {
        static_cast<WindowLife*>(data)->closed = true;
        return G_SOURCE_REMOVE;
      },
      &life, nullptr);
  g_source_attach(closer, nullptr);
  g_source_unref(closer);
  const std::uint64_t before = source.NowMs();
  EXPECT_FALSE(wait.WaitPumpingEvents(10000));
  EXPECT_LT(source.NowMs() - before, 5000U);
  EXPECT_FALSE(wait.WaitPumpingEvents(10000));  // and every later wait returns at once
}

// Runs `body` once, `ms` from now, from the GLib main context.
void After(guint ms, std::function<void()> body) {
  auto* held = new std::function<void()>(std::move(body));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

TEST_F(OnDisplay, AnEventQueuedDuringANestedFetchIsDispatchedBeforeTheOuterRunGoesOn) {
  WindowLife life;
  NativeEventSource source(life);
  PumpingWait wait(source);
  std::vector<std::string> order;
  // A nested run inside the outer wait: it waits past the outer deadline, then blocks the
  // thread (its fetch) while an event becomes ready.
  After(20, [&] {
    EXPECT_TRUE(wait.WaitPumpingEvents(300));
    After(10, [&] { order.push_back("queued during the nested fetch"); });
    g_usleep(100 * 1000);
    order.push_back("nested fetch");
  });
  EXPECT_TRUE(wait.WaitPumpingEvents(200));
  order.push_back("outer fetch");
  EXPECT_EQ(order, (std::vector<std::string>{"nested fetch", "queued during the nested fetch",
                                             "outer fetch"}));
}

}  // namespace
}  // namespace tolvane::gtk
