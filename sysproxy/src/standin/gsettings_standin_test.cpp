// The stand-in over the user's default store while another thread runs the default main loop,
// as the desktop's UI thread does: the store's file reloads must not undo writes made from a
// command's worker thread.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sysproxy/standin.h"
#include "sysproxy/sysproxy.h"

namespace {

// The "mode" the settings file on disk holds now, read as another program would.
std::string ModeOnDisk(const std::string& file) {
  GKeyFile* keyfile = g_key_file_new();
  std::string mode = "'none'";
  if (g_key_file_load_from_file(keyfile, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* value = g_key_file_get_value(keyfile, "system/proxy", "mode", nullptr)) {
      mode = value;
      g_free(value);
    }
  }
  g_key_file_free(keyfile);
  return mode;
}

// Runs in a child of its own: the default store and the user's folders are fixed at first use.
int SwitchRepeatedlyWhileTheMainLoopRuns(const std::string& config_home, int rounds) {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  // Never the machine's own settings: the folder must be the scratch one.
  if (g_get_user_config_dir() != config_home) return 3;
  sysproxy::standin::UseSettingsBackend(nullptr);
  const std::string file = config_home + "/glib-2.0/settings/keyfile";

  std::atomic<bool> stop{false};
  std::thread ui([&] {
    while (!stop.load()) g_main_context_iteration(nullptr, TRUE);
  });
  int lost = 0;
  for (int i = 0; i < rounds; ++i) {
    const bool on = i % 2 == 0;
    const sysproxy::Sysproxy value{"127.0.0.1", "localhost;127.*", 1081, on};
    if (!value.set_system_proxy()) return 2;
    sysproxy::FlushWrites();
    if (ModeOnDisk(file) != (on ? "'manual'" : "'none'")) ++lost;
  }
  stop = true;
  g_main_context_wakeup(nullptr);
  ui.join();
  return lost == 0 ? 0 : 1;
}

TEST(StandInDefaultStoreTest, WritesFromAWorkerSurviveTheMainLoopsReloads) {
  char dir[] = "/tmp/standin-keyfile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(SwitchRepeatedlyWhileTheMainLoopRuns(dir, 400));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a write was lost, 2: a write failed, 3: not the scratch folder";
}

}  // namespace
