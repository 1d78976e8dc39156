// The log folder and file of a start: where they go, how they are opened, and what
// refuses to be a log file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <set>

#include "client/native/app/startup_log.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

// Passes made-up environments in, so the machine's own variables play no part. The fields of `env`
// are tried in order, override, XDG state folder, HOME, then the temporary folder, and
// `shared_temp` is expected only where that last step supplied the folder.
TEST(LogFolder, ChosenFromTheEnvironment) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    LogDirEnv env;
    std::string dir;
    bool shared_temp;
  };
  // `O()` is a variable that is not set and `O("")` one set to nothing. The two differ for the
  // override, where the empty string is itself the answer, while an empty HOME is passed over like
  // a missing one. The trailing slash of "/home/u/" must not end up doubled.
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
  // Quotes inside the path come out escaped, so the logged text shows where the path ends.
  EXPECT_EQ(log_path_debug(std::string("/a \"b\"")), "Some(\"/a \\\"b\\\"\")");
}

TEST(LogFile, CreatedPrivatelyAndAppendedByTwoStartsInOneSecond) {
  test::TempDir tmp;
  std::string dir = tmp.sub("state/Quillmarsh/logs");
  auto first = open_startup_log({dir, false}, 42);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, dir + "/quillmarsh-client-startup-42.log");
  ::write(first->fd, "one\n", 4);
  // The name holds only the second, so the same number leads to the same file while the first
  // descriptor is still open. The second open must neither fail nor truncate, and its write must
  // land after "one".
  auto second = open_startup_log({dir, false}, 42);
  ASSERT_TRUE(second.has_value());
  ::write(second->fd, "two\n", 4);
  // Each result hands its caller two descriptors to close, the file's and its folder's. The loop
  // copies only the numbers, so `first->path` stays usable below.
  for (const auto& o : {*first, *second}) {
    ::close(o.fd);
    ::close(o.dirfd);
  }
  EXPECT_EQ(test::read_file(first->path), "one\ntwo\n");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.sub("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "every folder created on the way is private";
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // Masks out the owner's bits: only group and others must have no access.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(LogFile, RefusesWhatIsNotOurRegularFile) {
  test::TempDir tmp;
  // Each obstacle below gets a folder of its own and this exact name, so that the open for start 7
  // runs straight into it.
  std::string name = startup_log_file_name(7);

  std::string link_dir = tmp.sub("link");
  std::filesystem::create_directory(link_dir);
  tmp.write("victim", "keep");
  ::symlink(tmp.sub("victim").c_str(), (link_dir + "/" + name).c_str());
  EXPECT_FALSE(open_startup_log({link_dir, false}, 7).has_value()) << "a link at the file name is not followed";
  // The refusal alone would not show that the link's target was left untruncated.
  EXPECT_EQ(test::read_file(tmp.sub("victim")), "keep");

  std::string fifo_dir = tmp.sub("fifo");
  std::filesystem::create_directory(fifo_dir);
  ::mkfifo((fifo_dir + "/" + name).c_str(), 0600);
  // Opening a FIFO just for writing blocks until a reader appears, and none ever does here.
  EXPECT_FALSE(open_startup_log({fifo_dir, false}, 7).has_value()) << "a FIFO neither hangs nor becomes the log";

  std::string shared = tmp.sub("shared");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  // The same folder is tried twice with only the flag changed, so the flag and not the mode alone
  // decides.
  EXPECT_FALSE(open_startup_log({shared, true}, 7).has_value()) << "a shared temporary folder others can write";
  EXPECT_TRUE(open_startup_log({shared, false}, 7).has_value()) << "a folder the user named is taken as it is";

  // A regular file stands where a parent folder is needed, so creating "logs" below it has to
  // fail.
  std::string file_in_way = tmp.write("plainfile", "x");
  EXPECT_FALSE(open_startup_log({file_in_way + "/logs", false}, 7).has_value()) << "a folder that cannot exist";
}

TEST(LogFile, AnEmptyFolderMeansTheWorkingDirectory) {
  test::TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto opened = open_startup_log({"", false}, 9);
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which would return from the test and leave later tests in the temporary folder.
  std::filesystem::current_path(old);
  ASSERT_TRUE(opened.has_value());
  ::close(opened->fd);
  ::close(opened->dirfd);
  EXPECT_EQ(opened->path, "quillmarsh-client-startup-9.log");
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("quillmarsh-client-startup-9.log")));
}

// Old starts' logs go by count; nothing but this client's own regular files by their
// exact names is ever touched, and no link is followed.
TEST(LogFile, PrunesTheLogsOfOldStartsAndNothingElse) {
  test::TempDir tmp;
  // Fifteen starts, 100 to 114; those divisible by three (102, 105, 108, 111, 114) have a rotated
  // ".1" file too.
  for (int secs = 100; secs < 115; ++secs) {
    tmp.write(startup_log_file_name(secs), "x");
    if (secs % 3 == 0) tmp.write(startup_log_file_name(secs) + ".1", "x");
  }
  // Not ours, or not ours to remove: every one stays.
  const std::vector<std::string> others = {
      "quillmarsh-client-startup-099.log",   // a leading zero: not a name the client writes
      "quillmarsh-client-startup-1.log.2",   // not a rotation the client makes
      "quillmarsh-client-startup-.log",      "quillmarsh-client-startup-12x.log",
      "QUILLMARSH-client-startup-1.log",     "notes.txt",
      "quillmarsh-client-startup-98.log.1.bak"};
  for (const auto& name : others) tmp.write(name, "keep");
  tmp.write("victim", "keep");
  ::symlink(tmp.sub("victim").c_str(), tmp.sub(startup_log_file_name(1)).c_str());
  // The link and this folder bear valid names with the lowest numbers, so judged by name and age
  // they would go first. They must stay because neither is a regular file.
  std::filesystem::create_directory(tmp.sub(startup_log_file_name(2)));

  // This start's number is older than the others (a clock set back): it stays anyway.
  const std::string current = tmp.write(startup_log_file_name(50), "now");
  const int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // The limit of 4 includes the current start: 50 stays, then the newest three, 112 to 114. A
  // rotated file shares its start's place, so 114 and its ".1" count once.
  const std::size_t removed = prune_start_logs(dirfd, 50, 4);
  ::close(dirfd);

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
  std::set<std::string> expected(others.begin(), others.end());
  for (const char* n : {"victim", "quillmarsh-client-startup-1.log", "quillmarsh-client-startup-2.log",
                        "quillmarsh-client-startup-50.log", "quillmarsh-client-startup-112.log",
                        "quillmarsh-client-startup-113.log", "quillmarsh-client-startup-114.log",
                        "quillmarsh-client-startup-114.log.1"}) {
    expected.insert(n);
  }
  // Comparing whole sets catches a file wrongly removed as well as one wrongly left.
  EXPECT_EQ(left, expected);
  EXPECT_EQ(removed, 12u + 4u);  // 100..111 and the ".1" of 102, 105, 108, 111
  EXPECT_EQ(test::read_file(tmp.sub("victim")), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.sub(startup_log_file_name(1))));
}

}  // namespace
}  // namespace qm::native
