#include "base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_probe.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::TempDir;

// While alive, the station's situation: SIGPIPE ignored, a file at number 7
// and a listening TCP socket at 100 or above, both without close-on-exec (as
// the GUI server's listening socket is opened).
class StationLikeProcess {
 public:
  StationLikeProcess() {
    old_ = signal(SIGPIPE, SIG_IGN);
    const int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 7);
    ::close(fd);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(socket, 4))
      throw std::runtime_error("no listening socket");
    listening_ = ::fcntl(socket, F_DUPFD, 100);
    ::close(socket);
  }
  ~StationLikeProcess() {
    ::close(listening_);
    ::close(7);
    signal(SIGPIPE, old_);
  }

 private:
  sighandler_t old_;
  int listening_ = -1;
};

// Every child (the commands, ffmpeg, the GUI's browser) holds no descriptor of
// the station's (a browser outliving the station would keep the GUI's
// listening port) and has SIGPIPE at its default.
TEST(EveryChild, StartsWithDefaultSigpipeAndNoInheritedDescriptors) {
  TempDir dir;
  StationLikeProcess station;
  const auto command = [&](const char* report) { return test::child_view_command(dir / report); };
  system_processes().start_shell(command("shell"));
  system_processes().start_detached({"sh", "-c", command("detached")});
  EXPECT_EQ(system_processes().run_and_wait({"sh", "-c", command("waited")}), 0);
  run_to_end(system_processes(), {"sh", "-c", command("read")});
  for (const char* report : {"shell", "detached", "waited", "read"}) {
    const auto child = test::wait_for_child_view(dir / report);
    ASSERT_TRUE(child) << report << ": the command did not run";
    EXPECT_EQ(child->descriptors, "") << report << ": " << child->line;
    EXPECT_FALSE(child->sigpipe_ignored) << report << ": " << child->line;
  }
  EXPECT_THROW(system_processes().start_detached({"halvik-no-such-program"}), ProcessError);
}

TEST(ShellCommand, ReturnsWithoutWaitingForTheCommand) {
  TempDir dir;
  // The command goes on only once the test let it: start_shell must have
  // returned before that.
  system_processes().start_shell("while [ ! -e '" + (dir / "go").string() +
                                 "' ]; do sleep 0.05; done; echo done > '" +
                                 (dir / "out").string() + "'");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  dir.write("go", "");
  EXPECT_EQ(test::wait_for_line(dir / "out"), "done\n");
}

// Reads the whole output of a child, in pieces of `piece` bytes.
std::string read_all(ChildOutput& child, size_t piece) {
  std::string all;
  std::string buf(piece, '\0');
  for (;;) {
    const size_t n = child.read(buf.data(), piece);
    all.append(buf.data(), n);
    if (n < piece) return all;
  }
}

// While alive, the station's standard input is a pipe that holds a line, as
// a terminal would hold what the operator types.
class StationInputWithALine {
 public:
  StationInputWithALine() {
    int fd[2];
    if (::pipe(fd) != 0) throw std::runtime_error("no pipe");
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fd[0], STDIN_FILENO);
    ::close(fd[0]);
    if (::write(fd[1], "typed\n", 6) != 6) throw std::runtime_error("no write");
    writer_ = fd[1];
  }
  ~StationInputWithALine() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(writer_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(EveryChild, ReadsItsInputFromDevNullNeverTheStations) {
  TempDir dir;
  StationInputWithALine input;
  // What the child's descriptor 0 is, and whether it can read a line there.
  const std::string probe =
      "if read line; then got=\"$line\"; else got=EOF; fi; "
      "echo \"$(readlink /proc/$$/fd/0) $got\"";
  const std::string expected = "/dev/null EOF\n";

  EXPECT_EQ(system_processes().run_and_wait(
                {"sh", "-c", probe + " > '" + (dir / "waited").string() + "'"}),
            0);
  EXPECT_EQ(test::read_file(dir / "waited"), expected);

  system_processes().start_shell(probe + " > '" + (dir / "shell").string() + "'");
  EXPECT_EQ(test::wait_for_line(dir / "shell"), expected);

  auto child = system_processes().start_reading({"sh", "-c", probe});
  EXPECT_EQ(read_all(*child, 64), expected);

  system_processes().start_detached(
      {"sh", "-c", probe + " > '" + (dir / "detached").string() + "'"});
  EXPECT_EQ(test::wait_for_line(dir / "detached"), expected);
}

TEST(RunAndWait, GivesTheExitStatusOrMinusOneWhenItCannotStart) {
  EXPECT_EQ(system_processes().run_and_wait({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(system_processes().run_and_wait({"true"}), 0);
  EXPECT_EQ(system_processes().run_and_wait({"halvik-no-such-program"}), -1);
  EXPECT_EQ(system_processes().run_and_wait({"sh", "-c", "kill -9 $$"}), -1);
  EXPECT_EQ(system_processes().run_and_wait({}), -1);
}

TEST(RunAndWait, ChildSeesDefaultSigpipe) {
  StationLikeProcess station;
  // With SIGPIPE ignored the shell would go on and exit with 0.
  EXPECT_EQ(system_processes().run_and_wait({"sh", "-c", "kill -PIPE $$; exit 0"}), -1);
  auto child = system_processes().start_reading({"sh", "-c", "kill -PIPE $$; exit 0"});
  char buf[1];
  EXPECT_EQ(child->read(buf, 1), 0u);
  EXPECT_EQ(child->exit_status(), -1);
}

TEST(ReadingOutput, DeliversTheWholeOutputThenStatusAndMessages) {
  struct Case {
    const char* script;
    size_t piece;
    size_t bytes;
    int status;
    const char* messages;
  };
  const Case cases[] = {
      {"echo hello", 3, 6, 0, ""},
      // More than a pipe holds, on both outputs at once: nothing stalls.
      {"head -c 300000 /dev/zero; head -c 100000 /dev/zero >&2; echo bad >&2; exit 4", 65536,
       300000, 4, nullptr},
      {"printf half; echo broken >&2; kill -9 $$", 100, 4, -1, "broken\n"},
      {"exit 0", 10, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = system_processes().start_reading({"sh", "-c", c.script});
    EXPECT_EQ(read_all(*child, c.piece).size(), c.bytes);
    EXPECT_EQ(child->exit_status(), c.status);
    if (c.messages)
      EXPECT_EQ(child->messages(), c.messages);
    else
      EXPECT_LE(child->messages().size(), 4096u + 4096u);
  }
}

TEST(RunToEnd, KeepsTheStartOfTheOutputWhenAsked) {
  const std::vector<std::string> argv = {
      "sh", "-c", "echo said; head -c 10000 /dev/zero; echo why >&2; exit 3"};
  const ProgramEnd dropped = run_to_end(system_processes(), argv);
  EXPECT_EQ(dropped.status, 3);
  EXPECT_EQ(dropped.messages, "why\n");
  const ProgramEnd kept = run_to_end(system_processes(), argv, true);
  EXPECT_EQ(kept.status, 3);
  EXPECT_EQ(kept.messages, "said\n" + std::string(4096 - 5, '\0') + "why\n");
}

TEST(ReadingOutput, ChildReadsNothingFromTheStationsInput) {
  auto child = system_processes().start_reading({"sh", "-c", "cat; echo end"});
  EXPECT_EQ(read_all(*child, 64), "end\n");
}

TEST(ReadingOutput, GivingUpEarlyEndsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto child = system_processes().start_reading({"sh", "-c", "echo first; exec sleep 60"});
    char buf[6];
    EXPECT_EQ(child->read(buf, 6), 6u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST(ReadingOutput, AProgramThatIsNotThereCannotBeStarted) {
  try {
    system_processes().start_reading({"halvik-no-such-program"});
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

}  // namespace
}  // namespace halvik
