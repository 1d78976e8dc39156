// The log folder and file of a start: where they go, how they are opened, and what
// refuses to be a log file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/native/app/startup_log.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

TEST(LogFolder, ChosenFromTheEnvironment) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    LogDirEnv env;
    std::string dir;
    bool shared_temp;
  };
  const std::vector<Case> cases = {
      {"the override wins, unchanged", {O(" /var/x "), O("/s"), O("/h"), O()}, " /var/x ", false},
      {"an empty override means the working directory", {O(""), O("/s"), O("/h"), O()}, "", false},
      {"the XDG state folder", {O(), O("/s/state"), O("/h"), O()}, "/s/state/Quillmarsh/logs", false},
      {"a relative XDG state folder is ignored", {O(), O("rel"), O("/h"), O()}, "/h/.local/state/Quillmarsh/logs", false},
      {"its default under HOME", {O(), O(), O("/home/u/"), O()}, "/home/u/.local/state/Quillmarsh/logs", false},
      {"the temporary folder last", {O(), O(), O(), O("/var/tmp")}, "/var/tmp/Quillmarsh/logs", true},
      {"/tmp without TMPDIR", {O(), O(), O(""), O()}, "/tmp/Quillmarsh/logs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_log_dir(c.env);
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.shared_temp, c.shared_temp);
  }
  EXPECT_EQ(startup_log_file_name(0), "quillmarsh-client-startup-0.log");
  EXPECT_EQ(startup_log_file_name(1765932000), "quillmarsh-client-startup-1765932000.log");
  EXPECT_EQ(log_path_debug(std::nullopt), "None");
  EXPECT_EQ(log_path_debug(std::string("/a \"b\"")), "Some(\"/a \\\"b\\\"\")");
}

TEST(LogFile, CreatedPrivatelyAndAppendedByTwoStartsInOneSecond) {
  test::TempDir tmp;
  std::string dir = tmp.sub("state/Quillmarsh/logs");
  auto first = open_startup_log({dir, false}, 42);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, dir + "/quillmarsh-client-startup-42.log");
  ::write(first->fd, "one\n", 4);
  auto second = open_startup_log({dir, false}, 42);
  ASSERT_TRUE(second.has_value());
  ::write(second->fd, "two\n", 4);
  ::close(first->fd);
  ::close(second->fd);
  EXPECT_EQ(test::read_file(first->path), "one\ntwo\n");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.sub("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "every folder created on the way is private";
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(LogFile, RefusesWhatIsNotOurRegularFile) {
  test::TempDir tmp;
  std::string name = startup_log_file_name(7);

  std::string link_dir = tmp.sub("link");
  std::filesystem::create_directory(link_dir);
  tmp.write("victim", "keep");
  ::symlink(tmp.sub("victim").c_str(), (link_dir + "/" + name).c_str());
  EXPECT_FALSE(open_startup_log({link_dir, false}, 7).has_value()) << "a link at the file name is not followed";
  EXPECT_EQ(test::read_file(tmp.sub("victim")), "keep");

  std::string fifo_dir = tmp.sub("fifo");
  std::filesystem::create_directory(fifo_dir);
  ::mkfifo((fifo_dir + "/" + name).c_str(), 0600);
  EXPECT_FALSE(open_startup_log({fifo_dir, false}, 7).has_value()) << "a FIFO neither hangs nor becomes the log";

  std::string shared = tmp.sub("shared");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  EXPECT_FALSE(open_startup_log({shared, true}, 7).has_value()) << "a shared temporary folder others can write";
  EXPECT_TRUE(open_startup_log({shared, false}, 7).has_value()) << "a folder the user named is taken as it is";

  std::string file_in_way = tmp.write("plainfile", "x");
  EXPECT_FALSE(open_startup_log({file_in_way + "/logs", false}, 7).has_value()) << "a folder that cannot exist";
}

TEST(LogFile, AnEmptyFolderMeansTheWorkingDirectory) {
  test::TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto opened = open_startup_log({"", false}, 9);
  std::filesystem::current_path(old);
  ASSERT_TRUE(opened.has_value());
  ::close(opened->fd);
  EXPECT_EQ(opened->path, "quillmarsh-client-startup-9.log");
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("quillmarsh-client-startup-9.log")));
}

}  // namespace
}  // namespace qm::native
