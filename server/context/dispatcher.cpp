// The dispatcher's lanes and workers.
#include "server/context/dispatcher.h"

#include <algorithm>
#include <system_error>

#include "common/base/process_log.h"

namespace pv::server {

Dispatcher::Dispatcher(std::size_t workers) : maxWorkers_(std::max<std::size_t>(workers, 1)) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::SetWorkers(std::size_t workers) {
  std::lock_guard lock(mu_);
  maxWorkers_ = std::max<std::size_t>(workers, 1);
}

std::size_t Dispatcher::Workers() const {
  std::lock_guard lock(mu_);
  return maxWorkers_;
}

bool Dispatcher::Submit(const std::string& lane, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // A new worker only when every running one is busy: idle threads are not made ahead of work.
  if (idleWorkers_ == 0 && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      Log(std::string("Unable to start a dispatch worker: ") + e.what());
      if (workers_.empty()) return false;
    }
  }
  auto [it, fresh] = lanes_.try_emplace(lane);
  // A lane is ready when it holds work and no task of it runs; one whose task runs (its queue
  // entry exists but is empty, or not empty and not listed) is put back by that task's worker.
  const bool idleLane = fresh;
  it->second.push_back(std::move(task));
  ++queued_;
  if (idleLane) {
    readyLanes_.push_back(lane);
    ready_.notify_one();
  }
  return true;
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idleWorkers_;
    ready_.wait(lock, [this] { return stopping_ || !readyLanes_.empty(); });
    --idleWorkers_;
    if (stopping_) return;
    const std::string lane = std::move(readyLanes_.front());
    readyLanes_.pop_front();
    auto it = lanes_.find(lane);
    std::function<void()> task = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
    --running_;
    if (stopping_) {  // Stop has dropped every lane
      if (running_ == 0) idle_.notify_all();
      continue;
    }
    it = lanes_.find(lane);
    if (it->second.empty()) {
      lanes_.erase(it);
    } else {
      readyLanes_.push_back(lane);  // behind the lanes already waiting, so no lane starves
      ready_.notify_one();
    }
    if (queued_ == 0 && running_ == 0) idle_.notify_all();
  }
}

void Dispatcher::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return (queued_ == 0 && running_ == 0) || (stopping_ && running_ == 0); });
}

void Dispatcher::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && queued_ > 0) Logf("Dispatcher stopping: %zu queued calls dropped", queued_);
    stopping_ = true;
    queued_ = 0;
    lanes_.clear();
    readyLanes_.clear();
    workers.swap(workers_);
    ready_.notify_all();
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(mu_);
  idle_.notify_all();
}

std::size_t Dispatcher::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t Dispatcher::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t Dispatcher::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace pv::server
