// The dispatcher: a bounded pool of worker threads that runs the calls to agents. Work is queued
// by lane (an agent's ID): the tasks of one lane run one after another in the order they came,
// those of different lanes at the same time, at most `workers` at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pv::server {

inline constexpr std::size_t kDefaultDispatchWorkers = 32;
inline constexpr std::size_t kMaxDispatchWorkers = 256;

class Dispatcher {
 public:
  // Workers are started as work comes, up to `workers` (at least 1), and kept until Stop.
  explicit Dispatcher(std::size_t workers = kDefaultDispatchWorkers);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();  // Stop()

  // Changes the bound (at least 1); workers already started stay. Start-up, before the first task.
  void SetWorkers(std::size_t workers);
  std::size_t Workers() const;

  // Queues `task` behind every earlier task of `lane`. False, and the task dropped, after Stop or
  // when no worker exists and none can be started. Thread-safe; never blocks on a task.
  bool Submit(const std::string& lane, std::function<void()> task);

  // Blocks until no task is queued or running (tests and benchmarks).
  void WaitIdle();

  // Refuses new tasks, drops the queued ones, waits for the running ones and joins the workers.
  // Idempotent; not to be called from a task.
  void Stop();

  // Tasks queued (not yet running) and running now; threads started so far.
  std::size_t Queued() const;
  std::size_t Running() const;
  std::size_t Threads() const;

 private:
  void work();

  std::size_t maxWorkers_;  // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a lane became ready, or stopping
  std::condition_variable idle_;   // nothing queued or running
  // Guarded by mu_: each lane's queue; the lanes that have work and no task running, in the
  // order they became ready; whether stopping.
  std::map<std::string, std::deque<std::function<void()>>> lanes_;
  std::deque<std::string> readyLanes_;
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  std::size_t idleWorkers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pv::server
