// The settings file: where it lives, what loads (and what loads as the defaults), the
// exact text a save writes, and the write-then-rename.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "client/native/settings/settings.hpp"
#include "client/native/testing/stalling_folder.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

// Sets or unsets XDG_CONFIG_HOME and HOME for one test and puts them back afterwards.
class EnvScope {
 public:
  // A nullopt unsets the variable, which is not the same as setting it to an empty string. The
  // environment belongs to the whole process, so a saver's worker must have ended before the scope
  // does, or it could look up another path.
  EnvScope(std::optional<std::string> xdg, std::optional<std::string> home) {
    save("XDG_CONFIG_HOME", xdg);
    save("HOME", home);
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const char* name, const std::optional<std::string>& v) {
    const char* old = ::getenv(name);
    // Copied, because the setenv or unsetenv below may invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SettingsFile, Location) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O xdg, home, want;
  };
  // O() unsets a variable and O("") sets it to nothing. The second row rests on that difference:
  // path_append adds no slash to an empty base, so the result is relative.
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME wins over HOME", O("/x/cfg"), O("/home/u"), O("/x/cfg/quillmarsh/settings.json")},
      {"an empty XDG_CONFIG_HOME is relative", O(""), O("/home/u"), O("quillmarsh/settings.json")},
      {"HOME's .config", O(), O("/home/u"), O("/home/u/.config/quillmarsh/settings.json")},
      {"a trailing separator is not doubled", O("/x/"), O(), O("/x/quillmarsh/settings.json")},
      {"neither: no settings file", O(), O(), O()},
      {"a value that is not UTF-8 counts as unset", O("/bad\xFF"), O("/home/u"), O("/home/u/.config/quillmarsh/settings.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(c.xdg, c.home);
    EXPECT_EQ(settings_path(), c.want);
  }
}

TEST(SettingsFile, WhatLoads) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string text;
    PersistedSettings want;
  };
  const PersistedSettings defaults;
  // One fault drops the whole record, so several rows pair it with a true flag that would show if
  // the good field were kept. Array rows follow json_record's field order, and a short array
  // leaves the remaining fields at their defaults.
  const std::vector<Case> cases = {
      {"the file a save writes", "{\n  \"downloads_dir\": \"/d\",\n  \"suppress_v1_features_on_startup\": true\n}",
       {O("/d"), true}},
      {"members in any order, whitespace around", " \t{\"suppress_v1_features_on_startup\":true,\"downloads_dir\":null}\r\n",
       {O(), true}},
      {"the older key name of the flag", R"({"suppress_v2_features_on_startup":true})", {O(), true}},
      {"both names of the flag are one key given twice",
       R"({"suppress_v1_features_on_startup":true,"suppress_v2_features_on_startup":true})", defaults},
      {"a key given twice", R"({"downloads_dir":"/a","downloads_dir":"/b"})", defaults},
      {"a bad value loses the other field too", R"({"downloads_dir":5,"suppress_v1_features_on_startup":true})",
       defaults},
      {"a flag that is not a boolean", R"({"suppress_v1_features_on_startup":"yes"})", defaults},
      {"unknown members are skipped", R"({"zoom":3,"downloads_dir":"","extra":{"a":[1]}})", {O(""), false}},
      {"a folder that does not exist loads unchanged", R"({"downloads_dir":"/no/such/dir"})", {O("/no/such/dir"), false}},
      {"an array by position", "[null, true]", {O(), true}},
      {"an array with one element", R"(["/d"])", {O("/d"), false}},
      {"an empty array", "[]", defaults},
      {"an array with a third element", "[null, true, 1]", defaults},
      {"an empty file", "", defaults},
      {"only whitespace", " \n\t ", defaults},
      {"a second value after the first", "{} {}", defaults},
      {"a byte-order mark", "\xEF\xBB\xBF{\"suppress_v1_features_on_startup\":true}", defaults},
      {"not UTF-8", "{\"downloads_dir\":\"\xFF\"}", defaults},
      {"a number", "7", defaults},
      {"a syntax error", "{\"downloads_dir\":", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_settings(c.text), c.want);
  }
}

TEST(SettingsFile, SaveWritesFourLinesAndSurvivesARestart) {
  test::TempDir tmp;
  // Neither cfg nor quillmarsh exists yet, so the first save has to make both.
  EnvScope env(tmp.sub("cfg"), std::nullopt);
  EXPECT_EQ(load_settings(), PersistedSettings{}) << "no file yet";

  ASSERT_TRUE(save_settings(PersistedSettings{}).ok());
  std::string path = tmp.sub("cfg/quillmarsh/settings.json");
  EXPECT_EQ(test::read_file(path), "{\n  \"downloads_dir\": null,\n  \"suppress_v1_features_on_startup\": false\n}");
  EXPECT_EQ(load_settings(), PersistedSettings{});

  // Quotes and a backslash must come out escaped and read back as the same string.
  PersistedSettings s{std::string("/home/u/Down \"loads\"\\x"), true};
  ASSERT_TRUE(save_settings(s).ok());
  EXPECT_EQ(test::read_file(path),
            "{\n  \"downloads_dir\": \"/home/u/Down \\\"loads\\\"\\\\x\",\n  \"suppress_v1_features_on_startup\": true\n}");
  EXPECT_EQ(load_settings(), s);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "the temporary file became settings.json";

  // A file with an unknown member and the old key: loads, and the next save drops both.
  tmp.write("cfg/quillmarsh/settings.json", R"({"suppress_v2_features_on_startup":true,"zoom":2})");
  // The flag is loaded as true through its old name, so an update that sets only the folder writes
  // it back under the new name.
  ASSERT_TRUE(update_settings([](PersistedSettings& p) { p.downloads_dir = "/d"; }).ok());
  EXPECT_EQ(test::read_file(path), "{\n  \"downloads_dir\": \"/d\",\n  \"suppress_v1_features_on_startup\": true\n}");
}

TEST(SettingsFile, FailuresAndNoLocation) {
  test::TempDir tmp;
  {
    EnvScope env(std::nullopt, std::nullopt);
    EXPECT_TRUE(save_settings(PersistedSettings{std::string("/d"), true}).ok()) << "no location: success, nothing written";
    EXPECT_EQ(load_settings(), PersistedSettings{});
  }
  {
    EnvScope env(tmp.sub("cfg"), std::nullopt);
    // The byte 0xFF never occurs in UTF-8. save_settings finds it after create_parents has run,
    // which is why the folder is there and the file is not.
    auto bad = save_settings(PersistedSettings{std::string("/d\xFF"), false});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("cfg/quillmarsh"))) << "the folder stays";
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("cfg/quillmarsh/settings.json")));

    // "settings.json" is a folder: the rename fails, the temporary file stays beside it.
    std::filesystem::create_directories(tmp.sub("cfg/quillmarsh/settings.json/inner"));
    // Writing and syncing the temporary file succeed; only the rename fails, as a file cannot
    // replace a directory, so the whole new text is left to be read below.
    auto blocked = save_settings(PersistedSettings{std::string("/d"), true});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(test::read_file(tmp.sub("cfg/quillmarsh/settings.json.tmp")),
              "{\n  \"downloads_dir\": \"/d\",\n  \"suppress_v1_features_on_startup\": true\n}");
    EXPECT_EQ(load_settings(), PersistedSettings{}) << "a folder in its place loads as the defaults";
  }
  {
    // A regular file stands where the base folder should be: mkdir on it gives EEXIST, which
    // create_parents passes over, and the next mkdir, for quillmarsh inside it, fails.
    std::string file_as_base = tmp.write("plain", "x");
    EnvScope env(file_as_base, std::nullopt);
    EXPECT_FALSE(save_settings(PersistedSettings{}).ok()) << "the folder cannot be created";
  }
}

TEST(SettingsFile, AnEmptyConfigHomeIsTheWorkingDirectory) {
  test::TempDir tmp;
  auto old = std::filesystem::current_path();
  // The settings path is relative here, so the process's working directory decides where the file
  // goes and has to be put back afterwards.
  std::filesystem::current_path(tmp.path());
  {
    // HOME is set too, so the check at the end tells that the empty XDG_CONFIG_HOME was used and
    // not HOME.
    EnvScope env(std::string(""), std::string("/nonexistent-home"));
    EXPECT_TRUE(save_settings(PersistedSettings{std::nullopt, true}).ok());
    EXPECT_TRUE(load_settings().suppress_v1_features_on_startup);
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("quillmarsh/settings.json")));
}

// A settings folder whose fsync hangs: the saver's caller goes on at once, the old file
// stays whole meanwhile, and once the disk answers the file holds the latest choice and
// the downloads folder the chooser set meanwhile on a thread of its own.
TEST(SettingsSaver, AFolderWhoseFsyncHangsHoldsUpNoCallerAndTheLatestChoiceIsSavedWhole) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  EnvScope env(tmp.sub("cfg"), std::nullopt);
  std::filesystem::create_directories(tmp.sub("cfg/quillmarsh"));
  test::StallingFolder folder(tmp.sub("cfg/quillmarsh"));
  ASSERT_TRUE(folder.mounted()) << folder.error();
  const std::string path = tmp.sub("cfg/quillmarsh/settings.json");
  ASSERT_TRUE(save_settings(PersistedSettings{std::string("/old"), false}).ok());

  folder.stall_fsyncs();
  std::atomic<int> failures{0};
  auto choose = [&](SettingsSaver& saver, bool v) {
    saver.save([v](PersistedSettings& s) { s.suppress_v1_features_on_startup = v; }, [&](const IoError&) { ++failures; });
  };
  // Declared after env, folder and failures, so it is destroyed before them and its worker is
  // joined while they still exist.
  SettingsSaver saver;
  choose(saver, true);
  // Once held in fsync, the worker has emptied the slot and holds update_mutex. Without this wait
  // the next choice could replace the first before the worker took it.
  ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.fsyncs_waiting == 1; }, 20s));
  choose(saver, false);
  choose(saver, true);  // the latest
  // update_settings has to wait for update_mutex, which the worker holds, so it gets its own
  // thread and leaves this one free to release the fsyncs.
  std::thread chooser([] { EXPECT_TRUE(update_settings([](PersistedSettings& s) { s.downloads_dir = "/new"; }).ok()); });
  EXPECT_FALSE(saver.wait_saved(50ms)) << "a save waiting for the disk is given up on";
  // The rename comes after the fsync, so the path still names the old file.
  EXPECT_EQ(test::read_file(path), settings_text(PersistedSettings{std::string("/old"), false}));

  folder.release_fsyncs();
  // The chooser and the saver's second update may go in either order: each reloads the file under
  // the lock and sets one field, so both orders end with "/new" and true.
  chooser.join();
  ASSERT_TRUE(saver.wait_saved(20s));
  EXPECT_EQ(test::read_file(path), settings_text(PersistedSettings{std::string("/new"), true}));
  EXPECT_EQ(failures.load(), 0);
}

TEST(SettingsSaver, AFailedSaveGoesToTheCallersHandler) {
  test::TempDir tmp;
  EnvScope env(tmp.write("plain", "x"), std::nullopt);  // the folder cannot be created
  SettingsSaver saver;
  std::mutex mutex;
  std::vector<std::string> failures;
  saver.save([](PersistedSettings& s) { s.suppress_v1_features_on_startup = true; },
             [&](const IoError& e) {
               // The handler runs on the saver's worker, and this thread reads the same list
               // below.
               std::lock_guard lock(mutex);
               failures.push_back(e.message());
             });
  // True although the save failed, as nothing waits or runs any more. The handler returns before
  // saving_ is cleared, so its entry is already in the list.
  ASSERT_TRUE(saver.wait_saved(std::chrono::seconds(20)));
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_FALSE(failures[0].empty());
}

}  // namespace
}  // namespace qm::native
