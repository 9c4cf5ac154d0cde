/*
 * Turns SIGINT and SIGTERM into a counter that other threads can wait on. The handler writes one
 * byte to a pipe, the watcher thread drains the pipe and raises count_ under mutex_, and wait_for
 * sleeps until the count passes what its caller has seen. The destructor joins that thread before
 * it takes the handlers and the pipe away.
 */
#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::app {
namespace {

// The write end of the live watcher's pipe, for the handler; -1 when there is none.
std::atomic<int> g_signal_pipe{-1};

void on_signal_arrived(int) {
  // The interrupted code may be about to read errno, which write() can change.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int count)> on_signal) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "signal pipe");
  }
  pipe_read_ = core::Fd(ends[0]);
  pipe_write_ = core::Fd(ends[1]);
  // Set before the handlers go in, so that their first run already finds the pipe.
  g_signal_pipe.store(pipe_write_.get());
  struct sigaction action {};
  action.sa_handler = on_signal_arrived;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' system calls carry on
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);

  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  watcher_ = std::thread([this, on_signal = std::move(on_signal)] {
    // Of our threads, only this one takes the signals.
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    while (!done_.load()) {
      // The 100 ms limit lets the loop notice done_ without a signal, which bounds the
      // destructor's join.
      pollfd ready{pipe_read_.get(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      char bytes[64];
      int received = 0;
      // The read end is non-blocking, so an empty pipe ends this loop; three bytes waiting become
      // three separate counts.
      for (ssize_t n; (n = ::read(pipe_read_.get(), bytes, sizeof bytes)) > 0;) {
        received += static_cast<int>(n);
      }
      for (int i = 0; i < received; ++i) {
        int count = 0;
        {
          std::lock_guard lock(mutex_);
          // Copied so that on_signal runs without the lock and may call wait_for itself.
          count = ++count_;
        }
        arrived_.notify_all();
        if (on_signal) on_signal(count);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  done_.store(true);
  watcher_.join();
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
  g_signal_pipe.store(-1);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  pipe_read_.close();
  pipe_write_.close();
}

int SignalWatcher::count_for_testing() const {
  std::lock_guard lock(mutex_);
  return count_;
}

int SignalWatcher::wait_for(int seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping: with seen 0 and count_ already 1, this returns at
  // once.
  arrived_.wait_for(lock, timeout, [&] { return count_ > seen; });
  return count_;
}

}  // namespace velmora::app
