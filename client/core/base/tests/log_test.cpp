#include "client/core/base/log.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "client/core/base/text.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndPicksMostSpecificTarget) {
  auto f = Filter::parse("warn,quillmarsh=debug,quillmarsh::file_xfer=error");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Debug, "quillmarsh"));
  EXPECT_TRUE(f->enabled(Level::Debug, "quillmarsh::audio_playback"));
  EXPECT_FALSE(f->enabled(Level::Warn, "quillmarsh::file_xfer"));
  EXPECT_TRUE(f->enabled(Level::Error, "quillmarsh::file_xfer::detail"));
  EXPECT_FALSE(f->enabled(Level::Info, "other"));
  EXPECT_TRUE(f->enabled(Level::Warn, "other"));
}

TEST(LogFilter, OneInvalidDirectiveRejectsTheWholeText) {
  for (const char* bad : {"info,quillmarsh=loud", "=info", "quill marsh", "a=b=c", "x[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  for (const char* good : {"", "info", " INFO , sdl = warn ", "quillmarsh", "off", "3"}) {
    EXPECT_TRUE(Filter::parse(good)) << good;
  }
}

TEST(LogFilter, BuiltinIsInfoWithLibrariesAtWarn) {
  auto f = Filter::builtin();
  EXPECT_TRUE(f.enabled(Level::Info, "quillmarsh_client_core"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quillmarsh"));
  EXPECT_FALSE(f.enabled(Level::Info, "sdl"));
  EXPECT_TRUE(f.enabled(Level::Warn, "sdl"));
  EXPECT_TRUE(Filter::builtin_text().starts_with("info,"));
}

TEST(LogLine, FormatsTimestampLevelTargetMessageAndFields) {
  Field fields[] = {Field("version", "1.0.2"), Field("n", 7), Field("ok", true), Field("raw", display("Some(x)")),
                    Field("ms", 1.5), Field("quote", "a\"b\n")};
  auto line = format_line(1'000'000'000'123'456ull, Level::Info, "quillmarsh", "hello", fields, 6);
  EXPECT_EQ(line,
            "2001-09-09T01:46:40.123456Z  INFO quillmarsh: hello version=\"1.0.2\" n=7 ok=true raw=Some(x) ms=1.5 "
            "quote=\"a\\\"b\\n\"");
  EXPECT_EQ(format_line(0, Level::Error, "t", "m", nullptr, 0), "1970-01-01T00:00:00.000000Z ERROR t: m");
}

// A peer's text of any size (a refusal reason, an error body) costs a line a few KiB,
// quoted or shown as it is, and the line says how long the text was.
TEST(LogLine, LongTextsKeepTheirFirstKiBsAndTheirLength) {
  const std::string mib(1 << 20, 'r');
  Field fields[] = {Field("reason", mib), Field("raw", display(mib)), Field("short", "kept")};
  const std::string line = format_line(0, Level::Error, "t", "m", fields, 3);
  EXPECT_LT(line.size(), 3 * kLoggedTextMaxBytes);
  const std::string kept(kLoggedTextMaxBytes, 'r');
  const std::string cut = kept + "\u2026 (1048576 bytes in all)";
  EXPECT_NE(line.find("reason=\"" + cut + "\" raw=" + cut + " short=\"kept\""), std::string::npos)
      << line.substr(line.size() - 200);
  // A library's message bridged into the log is bounded the same way.
  EXPECT_EQ(format_line(0, Level::Warn, "gl", mib, nullptr, 0), "1970-01-01T00:00:00.000000Z  WARN gl: " + cut);
}

TEST(LogCapture, FilteredEventsAreNotWritten) {
  capture_to_memory(true);
  set_filter(*Filter::parse("warn"));
  info("quillmarsh", "hidden");
  warn("quillmarsh", "shown", {{"k", 1}});
  panic_event("src/a.cpp:1:2", "boom");
  auto lines = captured_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" WARN quillmarsh: shown k=1"));
  EXPECT_TRUE(lines[1].ends_with("ERROR quillmarsh: client panic during startup/session runtime panic=panicked at "
                                 "src/a.cpp:1:2:\nboom"));
  set_filter(Filter::builtin());
  capture_to_memory(false);
}

// A clock the test moves by hand.
std::atomic<std::uint64_t> fake_micros{1'000'000};
std::uint64_t fake_clock() { return fake_micros.load(); }
void advance(std::chrono::milliseconds d) { fake_micros += static_cast<std::uint64_t>(d.count()) * 1000; }

std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l.substr(l.find(' ') + 1));
  }
  return out;
}

struct RateLimitedTest : ::testing::Test {
  void SetUp() override {
    set_limit_clock(fake_clock);
    set_filter(*Filter::parse("debug"));
    capture_to_memory(true);
  }
  void TearDown() override {
    capture_to_memory(false);
    set_filter(Filter::builtin());
    set_limit_clock(nullptr);
  }
};

TEST_F(RateLimitedTest, ABurstPerWindowGoesThroughAndTheRestIsCountedOnTheNextLine) {
  static RateLimited frame_dropped(Level::Info, "quillmarsh", "frame dropped", 3, std::chrono::seconds(10));
  for (int i = 0; i < 1000; ++i) frame_dropped({{"n", i}});
  EXPECT_EQ(lines_with(captured_lines(), "frame dropped"),
            (std::vector<std::string>{" INFO quillmarsh: frame dropped n=0", " INFO quillmarsh: frame dropped n=1",
                                      " INFO quillmarsh: frame dropped n=2"}));
  // Still inside the window: nothing more.
  advance(std::chrono::milliseconds(9'999));
  frame_dropped({{"n", 1000}});
  EXPECT_EQ(lines_with(captured_lines(), "frame dropped").size(), 3u);
  // The next window's first line carries the count of the previous one.
  advance(std::chrono::milliseconds(1));
  frame_dropped({{"n", 1001}});
  frame_dropped({{"n", 1002}});
  const auto lines = lines_with(captured_lines(), "frame dropped");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], " INFO quillmarsh: frame dropped n=1001 suppressed=998");
  EXPECT_EQ(lines[4], " INFO quillmarsh: frame dropped n=1002");
}

TEST_F(RateLimitedTest, ACountNoLaterEventCarriesIsWrittenBeforeTheNextLineOfAnyKind) {
  static RateLimited chat(Level::Info, "quillmarsh", "chat arrived", 2, std::chrono::seconds(10));
  for (int i = 0; i < 50; ++i) chat();
  info("quillmarsh", "unrelated before the window ends");
  EXPECT_EQ(lines_with(captured_lines(), "suppressed").size(), 0u);
  advance(std::chrono::seconds(10));
  info("quillmarsh", "unrelated after");
  const auto lines = captured_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" INFO quillmarsh: chat arrived suppressed=48")) << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with("unrelated after"));
  // Counted once: the event's next window starts afresh.
  chat();
  EXPECT_TRUE(captured_lines().back().ends_with(" INFO quillmarsh: chat arrived")) << captured_lines().back();
  info("quillmarsh", "again");
  EXPECT_EQ(lines_with(captured_lines(), "suppressed").size(), 1u);
}

TEST_F(RateLimitedTest, AnEventTheFilterHidesIsNeitherWrittenNorCounted) {
  static RateLimited noisy(Level::Trace, "quillmarsh", "noisy", 1, std::chrono::seconds(1));
  for (int i = 0; i < 10; ++i) noisy();
  advance(std::chrono::seconds(2));
  info("quillmarsh", "after");
  EXPECT_EQ(lines_with(captured_lines(), "noisy").size(), 0u);
}

TEST_F(RateLimitedTest, ManyThreadsLoseNoCount) {
  static RateLimited racing(Level::Info, "quillmarsh", "racing", 5, std::chrono::seconds(10));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2500; ++i) racing();
    });
  }
  for (auto& t : threads) t.join();
  advance(std::chrono::seconds(10));
  info("quillmarsh", "after");
  const auto lines = lines_with(captured_lines(), "racing");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), " INFO quillmarsh: racing suppressed=9995");
}

TEST(LogFile, RotatesAtTheCapKeepingOnePredecessor) {
  native::test::TempDir tmp;
  const int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  const std::string name = "quillmarsh-client-startup-5.log";
  const int fd = open_log_file(dirfd, name);
  ASSERT_GE(fd, 0);
  const std::uint64_t before = written_bytes();
  set_log_file({fd, dirfd, name, 4096});
  const std::string pad(100, 'x');
  for (int i = 0; i < 200; ++i) info("quillmarsh", "filler", {{"i", i}, {"pad", pad}});
  set_writer_fd(-1);

  const std::string current = native::test::read_file(tmp.sub(name));
  const std::string previous = native::test::read_file(tmp.sub(name + ".1"));
  EXPECT_LE(current.size(), 4096u);
  EXPECT_LE(previous.size(), 4096u);
  EXPECT_GT(previous.size(), 3000u);
  // Nothing else was left in the folder: one predecessor only.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 2);
  // Each file starts with the note and the newest line is in the current one.
  EXPECT_NE(current.find("log file full; continued in a new one previous=\"" + name + ".1\" cap_bytes=4096"),
            std::string::npos);
  EXPECT_NE(current.find("filler i=199 "), std::string::npos);
  EXPECT_NE(previous.find("log file full"), std::string::npos);
  // Every byte handed over was counted, the rotated ones too.
  EXPECT_GT(written_bytes() - before, 200u * 150u);
}

TEST(LogFile, ALinkPlantedUnderTheNameIsNeverWrittenThrough) {
  native::test::TempDir tmp;
  const int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name = "quillmarsh-client-startup-6.log";
  const int fd = open_log_file(dirfd, name);
  ASSERT_GE(fd, 0);
  set_log_file({fd, dirfd, name, 2048});
  // Someone swaps the file for a link to a file of theirs.
  std::ofstream(tmp.sub("victim")) << "keep";
  std::filesystem::remove(tmp.sub(name));
  std::filesystem::create_symlink(tmp.sub("victim"), tmp.sub(name));
  for (int i = 0; i < 20; ++i) info("quillmarsh", "filler", {{"pad", std::string(100, 'y')}});  // one rotation
  set_writer_fd(-1);
  EXPECT_EQ(native::test::read_file(tmp.sub("victim")), "keep");
  // The link was moved aside, not followed; the log went on in a file of its own.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.sub(name + ".1")));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp.sub(name))));
  const int again = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(open_log_file(again, name + ".1"), -1) << "a link is not a log file";
  ::close(again);
}

// The number after `key` in `line` ("i=12 " gives 12), or -1.
long number_after(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(text.substr(from, nl - from));
  EXPECT_EQ(from, text.size()) << "a line was left without its end";
  return out;
}

// Several threads at once: every line whole, each thread's lines all there and in its order.
TEST(LogFile, LinesOfManyThreadsAreWholeAndInTheirWritersOrder) {
  native::test::TempDir tmp;
  const int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name = "quillmarsh-client-startup-7.log";
  const int fd = open_log_file(dirfd, name);
  ASSERT_GE(fd, 0);
  set_log_file({fd, dirfd, name});
  constexpr int kThreads = 4, kLines = 400;  // within the buffer: a healthy file drops nothing
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) info("quillmarsh", "racing", {{"t", t}, {"i", i}, {"pad", std::string(40, 'p')}});
    });
  }
  for (auto& t : threads) t.join();
  set_writer_fd(-1);  // returns once the buffer is in the file
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : split_lines(native::test::read_file(tmp.sub(name)))) {
    const long t = number_after(line, " t="), i = number_after(line, " i=");
    ASSERT_TRUE(t >= 0 && t < kThreads && line.ends_with(" pad=\"" + std::string(40, 'p') + "\"")) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// A file that stops taking data (here a full pipe nobody reads) holds up no log call: what does
// not fit in the buffer is dropped and counted, and once the file takes lines again the
// count is written where the lines went missing.
TEST(LogFile, AFileThatStopsTakingDataHoldsUpNoCallAndTheDroppedLinesAreCounted) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The pipe is full before the first line: the writer's first write waits.
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string junk(4096, 'j');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(pipe_fds[1], junk.data(), junk.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);
  const std::uint64_t dropped_before = dropped_lines();
  set_log_file({pipe_fds[1], -1, "", kLogFileCapBytes, 4096});
  // Far more than the buffer holds: the calls return all the same.
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) info("quillmarsh", "filler", {{"i", i}, {"pad", std::string(60, 'f')}});
  EXPECT_FALSE(flush(std::chrono::milliseconds(50))) << "the writer is held up by the pipe";
  const std::uint64_t dropped = dropped_lines() - dropped_before;
  EXPECT_GT(dropped, 0u);

  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  info("quillmarsh", "after");
  set_writer_fd(-1);  // closes the pipe once "after" is in it
  reader.join();
  ::close(pipe_fds[0]);

  // The lines in order, each whole; where lines went missing, one line counts them.
  ASSERT_GE(text.size(), filled);
  EXPECT_EQ(text.find_first_not_of('j'), filled);
  const std::vector<std::string> lines = split_lines(text.substr(filled));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" INFO quillmarsh: after"));
  const std::regex count(R"(.* WARN quillmarsh: log: (\d+) lines were dropped while the log file did not take them)");
  long next = 0;
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, count)) {
      next += std::stol(m[1]);
      counted += std::stoull(m[1]);
      continue;
    }
    ASSERT_TRUE(lines[i].ends_with(" INFO quillmarsh: filler i=" + std::to_string(next) + " pad=\"" + std::string(60, 'f') + "\""))
        << lines[i];
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(counted, dropped);
}

// A folder on a small filesystem of its own that fills (a tmpfs), as a log folder on a full
// disk does. It is mounted on a private folder and at once detached from the tree, so that
// it lives only as long as the descriptors on it (`dirfd`, the log's) and nothing of it is
// left behind, whatever the test does; files are reached through `dirfd`.
struct FillingFolder {
  static constexpr std::size_t kSize = 256u << 10;
  FillingFolder() {
    const std::string at = tmp.sub("disk");
    std::filesystem::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + std::to_string(kSize)).c_str()) != 0) {
      error = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    dirfd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::umount2(at.c_str(), MNT_DETACH);
    if (dirfd < 0) error = std::string("opening the tmpfs: ") + std::strerror(errno);
  }
  ~FillingFolder() {
    if (dirfd >= 0) ::close(dirfd);
  }
  // A second descriptor on the folder, for the logger to own.
  int dup_dirfd() const { return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0); }

  // Fills the filesystem with a file of its own but for `free_pages` pages.
  bool fill_leaving(std::size_t free_pages) {
    const int fd = ::openat(dirfd, "filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(1 << 16, 'z');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    const long page = ::sysconf(_SC_PAGESIZE);
    const bool cut = ::ftruncate(fd, (size / page - static_cast<off_t>(free_pages)) * page) == 0;
    ::close(fd);
    return cut;
  }
  void free_filler() const { ::unlinkat(dirfd, "filler", 0); }

  std::string read(const std::string& name) const {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }
  bool exists(const std::string& name) const { return ::faccessat(dirfd, name.c_str(), F_OK, 0) == 0; }

  native::test::TempDir tmp;
  int dirfd = -1;
  std::string error;
};

const std::string kPad(100, 'f');
const std::regex kCount(R"(.* WARN quillmarsh: log: (\d+) lines were dropped while the log file did not take them)");

// The lines of `text`: fillers from 0 on, in order, each whole, where a count line stands
// for as many fillers as it counts. `next` gives the filler expected next, `counted` the
// lines counted, `others` the lines that are neither.
struct Read {
  long next = 0;
  std::uint64_t counted = 0;
  std::vector<std::string> others;
};
Read read_fillers(const std::string& text, Read r = {}) {
  for (const std::string& line : split_lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kCount)) {
      r.next += std::stol(m[1]);
      r.counted += std::stoull(m[1]);
    } else if (line.find(" INFO quillmarsh: filler i=") != std::string::npos) {
      EXPECT_TRUE(line.ends_with(" INFO quillmarsh: filler i=" + std::to_string(r.next) + " pad=\"" + kPad + "\""))
          << line;
      ++r.next;
    } else {
      r.others.push_back(line);
    }
  }
  return r;
}

// A log folder whose disk fills: the file never ends inside a line (the line the disk took
// in part is cut off again), the lines it refused are counted with the dropped ones, and
// once the disk has room again one line counts them, in their place, before what comes
// after.
TEST(LogFile, AFolderThatFillsKeepsWholeLinesAndCountsTheLinesItRefused) {
  FillingFolder folder;
  ASSERT_TRUE(folder.error.empty()) << folder.error;
  ASSERT_TRUE(folder.fill_leaving(2));
  const std::string name = "quillmarsh-client-startup-8.log";
  const int fd = open_log_file(folder.dirfd, name);
  ASSERT_GE(fd, 0);
  const std::uint64_t dropped_before = dropped_lines();
  set_log_file({fd, folder.dup_dirfd(), name});
  constexpr int kLines = 400;  // some 60 KiB, within the buffer; two pages take some 50 lines
  for (int i = 0; i < kLines; ++i) info("quillmarsh", "filler", {{"i", i}, {"pad", kPad}});
  // Every line is either in the file or counted.
  long in_file = 0;
  ASSERT_TRUE(qm::testing::eventually([&] {
    const std::string text = folder.read(name);
    in_file = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    return static_cast<std::uint64_t>(in_file) + (dropped_lines() - dropped_before) == kLines;
  })) << in_file << " lines in the file, " << dropped_lines() - dropped_before << " counted";
  const std::string full = folder.read(name);
  EXPECT_TRUE(full.ends_with("\n")) << "the file ends inside a line: ..." << full.substr(full.size() - 80);
  const Read before = read_fillers(full);
  EXPECT_EQ(before.next, in_file);
  EXPECT_EQ(before.counted, 0u);
  EXPECT_GT(in_file, 10);
  EXPECT_LT(in_file, kLines);

  // Room again: the count comes in the refused lines' place, then what is logged after.
  folder.free_filler();
  ASSERT_TRUE(qm::testing::eventually([&] { return read_fillers(folder.read(name)).counted > 0; }))
      << "the count never came";
  info("quillmarsh", "after");
  set_writer_fd(-1);
  const Read after = read_fillers(folder.read(name));
  EXPECT_EQ(after.next, kLines);
  EXPECT_EQ(after.counted, dropped_lines() - dropped_before);
  ASSERT_EQ(after.others.size(), 1u);
  EXPECT_TRUE(after.others[0].ends_with(" INFO quillmarsh: after"));
}

// The cap counts what the file took: a disk that refused most of a flood of lines does
// not make the writer rotate a file that is far from full (and, at the next rotation,
// put a near-empty one in place of the one before); once it has room the file goes on to
// the cap and rotates there, keeping all of it as the one before.
TEST(LogFile, AFolderThatFillsRotatesOnWhatTheFileTook) {
  FillingFolder folder;
  ASSERT_TRUE(folder.error.empty()) << folder.error;
  ASSERT_TRUE(folder.fill_leaving(2));
  const std::string name = "quillmarsh-client-startup-9.log";
  const int fd = open_log_file(folder.dirfd, name);
  ASSERT_GE(fd, 0);
  constexpr std::uint64_t kCap = 16u << 10;  // twice what the disk takes at first
  set_log_file({fd, folder.dup_dirfd(), name, kCap});
  const std::uint64_t dropped_before = dropped_lines();
  for (int i = 0; i < 400; ++i) info("quillmarsh", "filler", {{"i", i}, {"pad", kPad}});
  ASSERT_TRUE(qm::testing::eventually([&] { return dropped_lines() > dropped_before; }));
  ASSERT_TRUE(qm::testing::eventually([&] {
    const std::string text = folder.read(name);
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + dropped_lines() -
               dropped_before ==
           400;
  }));
  EXPECT_FALSE(folder.exists(name + ".1")) << "rotated on lines the disk refused";

  folder.free_filler();
  ASSERT_TRUE(qm::testing::eventually([&] { return read_fillers(folder.read(name)).counted > 0; }))
      << "the count never came";
  // Some 11 KiB more: past the cap once.
  for (int i = 400; i < 470; ++i) info("quillmarsh", "filler", {{"i", i}, {"pad", kPad}});
  set_writer_fd(-1);
  ASSERT_TRUE(folder.exists(name + ".1"));
  const std::string previous = folder.read(name + ".1");
  EXPECT_LE(previous.size(), kCap);
  EXPECT_GT(previous.size(), kCap - 300) << "the file before was not full";
  // The one before starts where the log began and the current one goes on from its end.
  const Read first = read_fillers(previous);
  EXPECT_TRUE(first.others.empty()) << first.others.front();
  const Read second = read_fillers(folder.read(name), first);
  EXPECT_EQ(second.next, 470);
  ASSERT_EQ(second.others.size(), 1u);
  EXPECT_NE(second.others[0].find("log file full; continued in a new one"), std::string::npos);
}

}  // namespace
}  // namespace qm::log
