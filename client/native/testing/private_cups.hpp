/*
 * Brings up three child processes in order of need (message bus, printer, scheduler), waiting for
 * each to answer before the next step, then sets up the queue with the CUPS command line tools. A
 * submitted document goes through the scheduler to the printer, whose command leaves a document
 * file and an attribute file in the "out" folder; these are parsed afresh at each query. A setup
 * step that fails ends the constructor early with the ready flag unset, so callers check that flag
 * first. The suite class at the end holds one such instance for all its tests.
 */
#pragma once
// A CUPS scheduler of the test's own, never the machine's: cupsd in a private folder
// listening only on a Unix socket there (the client finds it through CUPS_SERVER), with
// one queue "Desk" that forwards to an ippeveprinter: a two-sided IPP Everywhere printer
// whose print command records each document and its job attributes.
//
// The queue passes PDF through unchanged, so the recorded document is byte for byte what
// the client submitted. ippeveprinter needs a D-Bus bus for its service announcements;
// it gets a private one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/core/testing/eventually.hpp"
#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/temp_dir.hpp"


namespace qm::testing {

// One document with the IPP_ environment variables its print command saw. An attribute that was
// not sent reads as an empty string.
struct RecordedPrint {
  std::string document;
  std::map<std::string, std::string> attributes;  // IPP_SIDES=..., IPP_MEDIA_COL=..., ...
  std::string sides() const { return value("IPP_SIDES"); }
  std::string job_name() const { return value("IPP_JOB_NAME"); }
  // The media size as "{x}x{y}" in hundredths of millimetres, e.g. "21590x27940".
  std::string media_size() const {
    const std::string col = value("IPP_MEDIA_COL");
    // Takes the digits after "key=": from "x-dimension=21590 y-dimension=27940" the key
    // x-dimension gives "21590". A missing key gives an empty string, so without a media size the
    // result is just "x".
    auto num = [&](const std::string& key) {
      const auto at = col.find(key + "=");
      if (at == std::string::npos) return std::string();
      const auto start = at + key.size() + 1;
      return col.substr(start, col.find_first_not_of("0123456789", start) - start);
    };
    return num("x-dimension") + "x" + num("y-dimension");
  }
  std::string value(const std::string& k) const {
    auto it = attributes.find(k);
    return it == attributes.end() ? std::string() : it->second;
  }
};

class PrivateCups {
 public:
  // Each early return leaves ready_ false and the processes not yet started at -1, which the
  // destructor skips.
  PrivateCups() {
    if (tmp_.path().empty()) return;
    for (const char* sub : {"spool", "tmp", "cache", "state", "log", "ipp", "out", "ppd"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    // Set explicitly because the modes of newly created directories are narrowed by the umask.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    for (const char* sub : {"spool", "tmp", "out", "ipp"}) std::filesystem::permissions(dir_ / sub, std::filesystem::perms::all);
    // The order of the script's steps matters: the copy has the extension .part, the attributes
    // are written next, and only the final rename gives the name that printed() looks for. A .doc
    // file therefore has its whole content and its .env beside it. The nanosecond stamp in the
    // name also gives the order of arrival.
    write(dir_ / "record.sh",
          "#!/bin/sh\n"
          "n=$(date +%s%N)\n"
          "cp \"$1\" \"" + (dir_ / "out").string() + "/$n.doc.part\"\n"
          "env | grep '^IPP_' > \"" + (dir_ / "out").string() + "/$n.env\"\n"
          "mv \"" + (dir_ / "out").string() + "/$n.doc.part\" \"" + (dir_ / "out").string() + "/$n.doc\"\n");
    std::filesystem::permissions(dir_ / "record.sh", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
    socket_ = (dir_ / "cups.sock").string();
    // Administration is open without authentication, so that lpadmin and cupsreject can run with
    // no password prompt.
    write(dir_ / "cupsd.conf", "Listen " + socket_ +
                                   "\nLogLevel warn\nBrowsing Off\nDefaultAuthType None\nWebInterface No\n"
                                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                   "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n</Policy>\n");
    const std::string d = dir_.string();
    write(dir_ / "cups-files.conf", "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nCacheDir " + d +
                                        "/cache\nStateDir " + d + "/state\nErrorLog " + d + "/log/error_log\nAccessLog " + d +
                                        "/log/access_log\nPageLog " + d + "/log/page_log\nPrintcap " + d +
                                        "/printcap\nSystemGroup root\nSandboxing Relaxed\n");

    // A private D-Bus bus for ippeveprinter.
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, dir_ / "bus.addr");
    std::string bus;
    // The daemon prints its address to standard output, which spawn() sends to bus.addr. The
    // newline shows that the address is complete; until then the file may be absent or half
    // written.
    if (!eventually([&] { bus = read(dir_ / "bus.addr"); return bus.find('\n') != std::string::npos; })) return;
    // Standard error goes to the same file, so only the first line is taken.
    bus = bus.substr(0, bus.find('\n'));

    port_ = free_port();
    // The private bus is given as the system bus, through the environment of this one process.
    ipp_ = spawn({"ippeveprinter", "-p", std::to_string(port_), "-2", "-f", "application/pdf", "-c",
                  (dir_ / "record.sh").string(), "-d", (dir_ / "ipp").string(), "-r", "off", "-n", "localhost", "Desk Printer"},
                 {"DBUS_SYSTEM_BUS_ADDRESS=" + bus}, dir_ / "log/ipp.log");
    // The printer must answer before the queue is made, since "-m everywhere" asks it for its
    // capabilities.
    if (!eventually([&] { return can_connect_tcp(port_); })) return;
    cupsd_ = spawn({"cupsd", "-f", "-c", (dir_ / "cupsd.conf").string(), "-s", (dir_ / "cups-files.conf").string()}, {},
                   dir_ / "log/cupsd.log");
    if (!eventually([&] { return can_connect_unix(socket_); })) return;

    const std::vector<std::string> env = {"CUPS_SERVER=" + socket_};
    if (run({"lpadmin", "-p", "Desk", "-E", "-v", "ipp://localhost:" + std::to_string(port_) + "/ipp/print", "-m", "everywhere"}, env) != 0) return;
    // Let PDF through untouched instead of through a conversion filter this machine may lack.
    std::string ppd;
    // Both marks are required, the header and the end of the Duplex option, so a PPD still being
    // written is not taken. add_one_sided_queue() later cuts out that same Duplex block.
    if (!eventually([&] { ppd = read(dir_ / "ppd/Desk.ppd"); return ppd.rfind("*PPD-Adobe", 0) == 0 && ppd.find("*CloseUI: *Duplex") != std::string::npos; })) return;
    const std::string from = "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 10 -\"";
    // The "-" in the filter line means that no program is run. Naming application/pdf as the
    // source type lets the submitted file match directly, without first being converted to
    // application/vnd.cups-pdf. A PPD without the expected line is kept as it is.
    if (auto at = ppd.find(from); at != std::string::npos) ppd.replace(at, from.size(), "*cupsFilter2: \"application/pdf application/pdf 0 -\"");
    write(dir_ / "desk.ppd", ppd);
    if (run({"lpadmin", "-p", "Desk", "-P", (dir_ / "desk.ppd").string()}, env) != 0) return;
    if (run({"lpadmin", "-d", "Desk"}, env) != 0) return;
    ready_ = true;
  }

  ~PrivateCups() {
    // Users go before what they use: the scheduler sends to the printer, and the printer talks to
    // the bus.
    for (pid_t p : {cupsd_, ipp_, dbus_}) stop(p);
  }

  // Stops the scheduler, as when CUPS is not running; the printer stays.
  void stop_scheduler() {
    stop(cupsd_);
    // The process has been reaped and its id may be given to another, so the destructor must not
    // signal it again.
    cupsd_ = -1;
  }

  bool ready() const { return ready_; }
  const std::string& server() const { return socket_; }
  std::filesystem::path folder() const { return dir_; }
  std::string log() const { return read(dir_ / "log/error_log") + read(dir_ / "log/cupsd.log") + read(dir_ / "log/ipp.log") + read(dir_ / "log/admin.log"); }

  // Adds a one-sided queue "Plain" on the same printer, without the two-sided option.
  bool add_one_sided_queue() {
    // Reads the PPD the constructor saved in its last steps, so the instance has to be ready.
    std::string ppd = read(dir_ / "desk.ppd");
    const auto open = ppd.find("*OpenUI *Duplex");
    const auto close = ppd.find("*CloseUI: *Duplex");
    if (open == std::string::npos || close == std::string::npos) return false;
    // The closing mark goes too: with open at 100 and close at 300, its 17 characters make the
    // erased length 217.
    ppd.erase(open, close + std::string("*CloseUI: *Duplex").size() - open);
    write(dir_ / "plain.ppd", ppd);
    // The device address is that of "Desk", so prints from both queues land in the same "out"
    // folder.
    return run({"lpadmin", "-p", "Plain", "-E", "-v", "ipp://localhost:" + std::to_string(port_) + "/ipp/print", "-P",
                (dir_ / "plain.ppd").string()},
               {"CUPS_SERVER=" + socket_}) == 0;
  }

  // Makes the queue refuse new jobs, as "cupsreject" does.
  bool reject_jobs(const std::string& queue) { return run({"cupsreject", queue}, {"CUPS_SERVER=" + socket_}) == 0; }

  // Documents the printer received so far, oldest first.
  std::vector<RecordedPrint> printed() const {
    std::vector<std::filesystem::path> docs;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "out")) {
      if (e.path().extension() == ".doc") docs.push_back(e.path());
    }
    // The names are nanosecond stamps with equal numbers of digits, so sorting them as text sorts
    // them by time.
    std::sort(docs.begin(), docs.end());
    std::vector<RecordedPrint> out;
    for (const auto& p : docs) {
      RecordedPrint r;
      r.document = read(p);
      std::istringstream env(read(std::filesystem::path(p).replace_extension(".env")));
      for (std::string line; std::getline(env, line);) {
        // Splits at the first "=" only, because a value such as IPP_MEDIA_COL contains more of
        // them.
        const auto eq = line.find('=');
        if (eq != std::string::npos) r.attributes[line.substr(0, eq)] = line.substr(eq + 1);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits (generously) until at least `n` documents arrived.
  bool wait_printed(std::size_t n) const {
    return eventually([&] { return printed().size() >= n; }, std::chrono::seconds(90));
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A file that cannot be opened reads as empty text, which the polling in the constructor and
  // log() rely on.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void stop(pid_t p) {
    // Besides skipping what never started, this keeps -1 from kill(), where it would mean every
    // process the user may signal.
    if (p <= 0) return;
    ::kill(p, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to ten seconds, then kills and waits, so the child is also reaped.
    while (::waitpid(p, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(p, SIGKILL);
        ::waitpid(p, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Binding to port 0 makes the kernel choose a port, which getsockname() then reads. The socket
  // is closed before the return, so the number is not reserved.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  static bool can_connect_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  static bool can_connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has to fit in sun_path, 108 bytes on Linux with the terminating null; a longer one
    // is cut.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Started with an argument list; ends with the test process if that dies first, so a
  // crashed test leaves no scheduler behind.
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                     const std::filesystem::path& output) {
    std::map<std::string, std::string> env;
    for (const auto& kv : extra_env) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Prepared before the fork: in a process with several threads, the child may call only
    // async-signal-safe functions until it executes the program.
    const native::test::ChildExec child(argv, env);
    const pid_t pid = ::fork();
    // The parent returns here, with -1 if the fork failed.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending lets successive run() calls collect their output in one admin.log.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    child.exec();
  }
  // Waits for the command and gives its exit status, or -1 if it could not be forked or was ended
  // by a signal, so only 0 means success.
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
    const pid_t p = spawn(argv, env, dir_ / "log/admin.log");
    if (p <= 0) return -1;
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  native::test::TempDir tmp_;  // removed after the servers have ended
  // Must stay below tmp_, since members are initialised in declaration order and this one reads
  // its path.
  std::filesystem::path dir_{tmp_.path()};
  std::string socket_;
  std::uint16_t port_ = 0;
  pid_t dbus_ = -1;
  pid_t ipp_ = -1;
  pid_t cupsd_ = -1;
  bool ready_ = false;
};

// A test suite that shares one private CUPS, with CUPS_SERVER pointing at it.
class PrivateCupsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = new PrivateCups();
    // A failure returns from here with the servers' logs in the message, before CUPS_SERVER is
    // changed.
    ASSERT_TRUE(cups_->ready()) << cups_->log();
    ::setenv("CUPS_SERVER", cups_->server().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  // Static, so tests of the suite reuse one set of servers; it is reset to null at teardown, and
  // the next suite starts its own.
  static inline PrivateCups* cups_ = nullptr;
};

}  // namespace qm::testing
