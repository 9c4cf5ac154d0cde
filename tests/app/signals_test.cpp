#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Sends `count` signals to the process, one at a time, each counted before the next goes out.
void send_and_count(SignalWatcher& signals, int number, int count) {
  for (int i = 0; i < count; ++i) {
    const int before = signals.count_for_testing();
    ::kill(::getpid(), number);
    EXPECT_EQ(signals.wait_for(before, 10s), before + 1);
  }
}

TEST(SignalWatcher, CountsEverySignalAndTheProcessLivesOn) {
  SignalWatcher signals;
  send_and_count(signals, SIGINT, 2);
  send_and_count(signals, SIGTERM, 2);
  EXPECT_EQ(signals.count_for_testing(), 4);
}

TEST(SignalWatcher, AThreadStartedBeforeItWithNothingBlockedTakesNoSignalToItsEnd) {
  // As WebKit's allocator does: a thread that exists before main() and blocks nothing, so the
  // kernel may hand it a signal meant for the process.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::atomic<bool> done{false};
  std::thread early([&] {
    while (!done.load()) ::usleep(1000);
  });
  {
    SignalWatcher signals;
    send_and_count(signals, SIGTERM, 20);
    send_and_count(signals, SIGINT, 20);
  }
  done.store(true);
  early.join();
}

}  // namespace
}  // namespace velmora::app
