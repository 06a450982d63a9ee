#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include "core/cores.hpp"
#include "core/log.hpp"

namespace marlow::core {
namespace {
constexpr unsigned ANSWER_THREADS = 4;
constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::runtime";
}  // namespace

struct Runtime::Threads {
  struct Entry {
    std::uint64_t id = 0;
    std::string name;
    AtQuit at_quit = AtQuit::wait;
    bool done = false;
    std::jthread thread;
  };
  std::mutex mu;
  std::condition_variable ended;
  std::list<Entry> live;
  std::uint64_t next_id = 0;
  bool closed = false;

  // Takes out the entries whose body has returned; the caller joins them outside the lock (each
  // has only its return left to do).
  std::list<Entry> take_done() {
    std::list<Entry> done;
    for (auto it = live.begin(); it != live.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), live, it);
      it = next;
    }
    return done;
  }
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads, std::chrono::steady_clock::duration quit_wait)
    : guard_(asio::make_work_guard(io_)),
      workers_(workers),
      blocking_(blocking_threads),
      answers_(ANSWER_THREADS),
      fetches_(FETCH_LANES),
      fetch_queue_(std::make_shared<FetchQueue>()),
      worker_count_(workers),
      blocking_count_(blocking_threads),
      quit_wait_(quit_wait),
      threads_(std::make_shared<Threads>()) {
  for (unsigned i = 0; i < worker_count_; ++i) asio::post(workers_, [this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { asio::post(blocking_, std::move(work)); }

void Runtime::spawn_answer(std::function<void()> work) { asio::post(answers_, std::move(work)); }

struct Runtime::FetchQueue {
  struct Waiting {
    std::optional<std::string> share;
    std::function<void()> work;
  };
  std::mutex mu;
  std::deque<Waiting> waiting;
  unsigned running = 0;
  std::map<std::string, unsigned, std::less<>> by_share;
};

void Runtime::spawn_fetch(std::function<void()> work, std::optional<std::string> share) {
  {
    std::lock_guard lock(fetch_queue_->mu);
    fetch_queue_->waiting.push_back({std::move(share), std::move(work)});
  }
  start_fetches();
}

// Hands the pool no more than it has lanes, so nothing ever waits inside it: the first waiting
// fetch whose share has room goes.
void Runtime::start_fetches() {
  std::vector<FetchQueue::Waiting> go;
  {
    std::lock_guard lock(fetch_queue_->mu);
    FetchQueue& q = *fetch_queue_;
    for (auto it = q.waiting.begin(); it != q.waiting.end() && q.running < FETCH_LANES;) {
      if (it->share && q.by_share[*it->share] >= FETCH_SHARE) {
        ++it;
        continue;
      }
      ++q.running;
      if (it->share) ++q.by_share[*it->share];
      go.push_back(std::move(*it));
      it = q.waiting.erase(it);
    }
    for (auto it = q.by_share.begin(); it != q.by_share.end();) it = it->second == 0 ? q.by_share.erase(it) : ++it;
  }
  for (auto& f : go) {
    asio::post(fetches_, [this, queue = fetch_queue_, f = std::move(f)]() mutable {
      struct Done {
        Runtime* rt;
        FetchQueue& q;
        const std::optional<std::string>& share;
        ~Done() {
          {
            std::lock_guard lock(q.mu);
            --q.running;
            if (share) {
              if (auto at = q.by_share.find(*share); at != q.by_share.end() && --at->second == 0) q.by_share.erase(at);
            }
          }
          rt->start_fetches();
        }
      } done{this, *queue, f.share};
      f.work();
    });
  }
}

bool Runtime::spawn_thread(std::string name, std::function<void(std::stop_token)> body, AtQuit at_quit) {
  // The kernel keeps 15 bytes of a thread's name and refuses a longer one whole.
  if (name.size() > 15) name.resize(15);
  std::list<Threads::Entry> finished;
  bool started = false;
  {
    std::lock_guard lock(threads_->mu);
    finished = threads_->take_done();
    if (threads_->closed) {
      log(LOG_TARGET, Level::Warn, "runtime: {} not started, the program is quitting", name);
    } else if (threads_->live.size() >= MAX_LIVE_THREADS) {
      log(LOG_TARGET, Level::Warn, "runtime: {} not started, {} long-lived threads already run", name,
          MAX_LIVE_THREADS);
    } else {
      const std::uint64_t id = threads_->next_id++;
      auto& entry = threads_->live.emplace_back();
      entry.id = id;
      entry.name = name;
      entry.at_quit = at_quit;
      try {
        // The wrapper holds the list, not the runtime: a thread the quit left behind may end
        // after the runtime is gone.
        entry.thread = std::jthread([threads = threads_, id, name, body = std::move(body)](std::stop_token stop) {
          try {
            body(std::move(stop));
          } catch (const std::exception& e) {
            log(LOG_TARGET, Level::Error, "runtime: {} ended with an error: {}", name, e.what());
          } catch (...) {
            log(LOG_TARGET, Level::Error, "runtime: {} ended with an unknown error", name);
          }
          std::lock_guard done_lock(threads->mu);
          for (auto& e : threads->live)
            if (e.id == id) e.done = true;
          threads->ended.notify_all();
        });
        ::pthread_setname_np(entry.thread.native_handle(), name.c_str());
        started = true;
      } catch (const std::system_error& e) {
        threads_->live.pop_back();
        log(LOG_TARGET, Level::Error, "runtime: {} not started: {}", name, e.what());
      }
    }
  }
  for (auto& e : finished) e.thread.join();
  return started;
}

std::vector<std::string> Runtime::live_threads() {
  std::lock_guard lock(threads_->mu);
  std::vector<std::string> names;
  for (const auto& e : threads_->live)
    if (!e.done) names.push_back(e.name);
  return names;
}

std::vector<std::string> Runtime::shutdown() {
  std::vector<std::string> left;
  {
    // The long-lived threads may still hand work to the pools: they end first. Nothing starts
    // once the list is closed; the stops are requested outside the lock, since a stop callback
    // may start or wake something of its own.
    std::vector<std::stop_source> stops;
    {
      std::lock_guard lock(threads_->mu);
      threads_->closed = true;
      for (auto& e : threads_->live) stops.push_back(e.thread.get_stop_source());
    }
    for (auto& s : stops) s.request_stop();
    std::list<Threads::Entry> all;
    {
      std::unique_lock lock(threads_->mu);
      threads_->ended.wait_for(lock, quit_wait_, [&] {
        return std::none_of(threads_->live.begin(), threads_->live.end(),
                            [](const Threads::Entry& e) { return e.at_quit == AtQuit::wait && !e.done; });
      });
      all.swap(threads_->live);
    }
    for (auto& e : all) {
      if (e.done) {
        e.thread.join();
      } else {
        // Waiting longer would let a stuck body hang the quit: the thread is let go (its wrapper
        // keeps the list it reports to alive) and the program ends around it.
        if (e.at_quit == AtQuit::wait) {
          log(LOG_TARGET, Level::Warn, "runtime: {} did not end within the quit wait; left running", e.name);
          left.push_back(e.name);
        }
        e.thread.detach();
      }
    }
  }
  if (stopped_) return left;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  workers_.join();
  blocking_.join();
  answers_.join();
  fetches_.join();
  return left;
}

bool pause_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration period) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

Runtime& runtime() {
  static Runtime* rt = [] {
    const unsigned cores = usable_cores();
    // Blocking work is mostly waiting on children and disks; give it headroom beyond the cores.
    return new Runtime(cores, std::max(8u, cores * 2));
  }();
  return *rt;
}

}  // namespace marlow::core
