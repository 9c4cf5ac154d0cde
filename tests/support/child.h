// Child processes of tests: a program started from its argument list with an environment made
// from the test's own, its standard streams on files, pipes or /dev/null, its lines read and its
// end awaited with deadlines. A Child never outlives its owner: what still runs is killed and
// reaped when it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace velmora::testing {

// The environment of a child: the test's own, or only named variables of it, with variables set
// or removed on top. A variable set here replaces the test's variable of that name.
class Environment {
 public:
  // Everything the test has (sanitizer options included).
  static Environment inherited() { return Environment({}); }
  // Only those of `names` that the test has set.
  static Environment only(std::vector<std::string> names) {
    return Environment(std::optional(std::move(names)));
  }

  // Sets `name` to `value` (the last value set wins).
  Environment& set(const std::string& name, const std::string& value) {
    std::erase_if(set_, [&](const auto& each) { return each.first == name; });
    set_.emplace_back(name, value);
    return *this;
  }
  // Leaves `name` out, whether the test has it or it was set here.
  Environment& remove(const std::string& name) {
    std::erase_if(set_, [&](const auto& each) { return each.first == name; });
    removed_.push_back(name);
    return *this;
  }

  // The "NAME=value" entries: those set here in the order set, then the test's own that are kept.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::vector<std::string> taken = removed_;
    for (const auto& [name, value] : set_) {
      out.push_back(name + "=" + value);
      taken.push_back(name);
    }
    const auto left_out = [&](const std::string& name) {
      return std::ranges::find(taken, name) != taken.end();
    };
    if (only_) {
      for (const std::string& name : *only_) {
        const char* value = std::getenv(name.c_str());
        if (value != nullptr && !left_out(name)) out.push_back(name + "=" + value);
      }
    } else {
      for (char** item = environ; *item != nullptr; ++item) {
        const std::string entry = *item;
        if (!left_out(entry.substr(0, entry.find('=')))) out.push_back(entry);
      }
    }
    return out;
  }

 private:
  explicit Environment(std::optional<std::vector<std::string>> only) : only_(std::move(only)) {}

  std::optional<std::vector<std::string>> only_;  // absent: the whole environment
  std::vector<std::pair<std::string, std::string>> set_;
  std::vector<std::string> removed_;
};

// Where one standard stream of a child goes.
class Stream {
 public:
  enum class Kind { Inherit, Null, Pipe, File };

  // The test's own stream.
  static Stream inherit() { return Stream(Kind::Inherit, {}); }
  // /dev/null.
  static Stream null() { return Stream(Kind::Null, {}); }
  // A pipe the test reads (standard output and error only).
  static Stream pipe() { return Stream(Kind::Pipe, {}); }
  // Standard input read from `path`; an output written to `path` from its start (created 0600).
  static Stream file(std::filesystem::path path) { return Stream(Kind::File, std::move(path)); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Stream(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
};

// The three standard streams of a child; each is the test's own unless given.
struct Streams {
  Stream in = Stream::inherit();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
};

// The piped outputs of a child.
enum class Output { Out, Err };

// One started program. Its exit status reads as a shell gives it: the exit code, or 128 + the
// signal that ended it.
class Child {
 public:
  // Starts `argv` (argv[0] a path, or a name looked up in PATH) with `env` and `streams`. A program
  // that cannot start fails the calling test; the Child then counts as ended, with status -1.
  Child(const std::vector<std::string>& argv, const Environment& env, const Streams& streams = {}) {
    std::vector<std::string> variables = env.entries();
    std::vector<char*> envp;
    for (auto& each : variables) envp.push_back(each.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& each : args) arg_pointers.push_back(each.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int child_ends[3] = {-1, -1, -1};  // the pipes' write ends, closed here once started
    const Stream* const of_fd[3] = {&streams.in, &streams.out, &streams.err};
    for (int fd = 0; fd < 3; ++fd) {
      const Stream& stream = *of_fd[fd];
      switch (stream.kind()) {
        case Stream::Kind::Inherit:
          break;
        case Stream::Kind::Null:
          posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                           0);
          break;
        case Stream::Kind::File:
          posix_spawn_file_actions_addopen(&actions, fd, stream.path().c_str(),
                                           fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
          break;
        case Stream::Kind::Pipe: {
          if (fd == 0) {
            ADD_FAILURE() << "standard input is read from a file, not piped";
            break;
          }
          int ends[2];
          EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          // dup2 clears close-on-exec on the child's copy only.
          posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
          child_ends[fd] = ends[1];
          (fd == 1 ? out_ : err_) = ends[0];
          break;
        }
      }
    }
    const int failed =
        posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (const int fd : child_ends) {
      if (fd >= 0) ::close(fd);
    }
    if (failed != 0) pid_ = -1;
    EXPECT_EQ(failed, 0) << "cannot start " << args[0];
  }
  ~Child() {
    if (pid_ > 0 && !raw_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close_output(Output::Out);
    close_output(Output::Err);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends `number` to the child, unless it has been reaped already.
  void signal(int number) const {
    if (pid_ > 0 && !raw_) ::kill(pid_, number);
  }

  // Waits for the end; gives the exit status (-1 for a child that never started).
  int wait() {
    if (pid_ > 0 && !raw_) {
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      raw_ = raw;
    }
    return status();
  }
  // The exit status once the child ends within `limit`, else absent (it still runs).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ended()) return status();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // True once the child has ended (reaping it), or when it never started.
  bool ended() {
    if (pid_ <= 0 || raw_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    raw_ = raw;
    return true;
  }
  // True when the ended child was ended by a signal.
  bool signalled() const { return raw_ && WIFSIGNALED(*raw_); }

  // The next line of a piped output, without its '\n' (the last text before the end of the
  // stream counts as a line); absent when the stream ends with nothing or `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit,
                                       Output which = Output::Out) {
    const int fd = fd_of(which);
    std::string& buffer = which == Output::Out ? out_buffer_ : err_buffer_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      const int polled = fd < 0 ? -1 : ::poll(&ready, 1, std::max<int>(0, left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return std::nullopt;  // the deadline passed
      const ssize_t n = polled < 0 ? 0 : read_some(fd, buffer);
      if (n <= 0) {
        if (buffer.empty()) return std::nullopt;
        return std::exchange(buffer, {});
      }
    }
  }
  // Everything a piped output holds until the child closes it.
  std::string read_all(Output which = Output::Out) {
    const int fd = fd_of(which);
    std::string& buffer = which == Output::Out ? out_buffer_ : err_buffer_;
    while (fd >= 0 && read_some(fd, buffer) > 0) {
    }
    return std::exchange(buffer, {});
  }
  // Closes the test's end of a piped output: what the child writes there after this fails.
  void close_output(Output which) {
    int& fd = which == Output::Out ? out_ : err_;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int status() const {
    if (!raw_) return -1;
    return WIFEXITED(*raw_) ? WEXITSTATUS(*raw_) : 128 + WTERMSIG(*raw_);
  }
  int fd_of(Output which) const {
    const int fd = which == Output::Out ? out_ : err_;
    EXPECT_GE(fd, 0) << "that output is not piped (or was closed)";
    return fd;
  }
  // Appends what one read gives; its count, 0 at the end of the stream.
  static ssize_t read_some(int fd, std::string& buffer) {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    return n;
  }

  pid_t pid_ = -1;
  std::optional<int> raw_;  // the wait status, once reaped
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace velmora::testing
