/*
 * Runs submitted jobs on a bounded set of threads and hands each outcome back through a shared
 * JobState. Submit puts the state in the queue and gives the same state to the handle; ThreadMain
 * pops it, moves its stage from queued to running to ended, and wakes the waiter. The pool mutex
 * guards the queue and the thread bookkeeping, while each state's own mutex settles whether a
 * cancel or a thread gets the job first.
 */
#include "kernel/platform/worker_pool.h"

#include <algorithm>
#include <utility>

namespace vlk {

namespace {

using Stage = worker_pool_detail::JobState::Stage;

// What Wait() gives for a handle without a job.
const JobResult kNotQueued{};

}  // namespace

JobResult RunCaught(const std::function<void()>& job) noexcept {
    JobResult result;
    result.ran = true;
    try {
        job();
    } catch (const std::exception& e) {
        result.exception = std::current_exception();
        try {
            result.error = e.what();
        } catch (...) {
            // Memory is short: the exception itself still tells that the job failed.
        }
    } catch (...) {
        result.exception = std::current_exception();
    }
    return result;
}

JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
    if (this != &other) {
        // The job held until now is cancelled or waited for before its state is replaced, so
        // assignment can block.
        Release();
        state_ = std::move(other.state_);
    }
    return *this;
}

JobHandle::~JobHandle() {
    Release();
}

void JobHandle::Release() noexcept {
    if (!state_) return;
    // Cancel comes first, so Wait returns at once for a job still queued and blocks only for a
    // running one.
    Cancel();
    Wait();
    state_.reset();
}

bool JobHandle::Done() const noexcept {
    if (!state_) return true;
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->stage == Stage::kEnded;
}

bool JobHandle::Cancel() noexcept {
    if (!state_) return true;
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Only the stage changes; the state stays in the queue until a thread pops it and skips it.
    if (state_->stage == Stage::kQueued) state_->stage = Stage::kEnded;
    // A running job also has ran == false, since its result is stored only at the end, so the
    // stage must be checked too.
    return !state_->result.ran && state_->stage == Stage::kEnded;
}

const JobResult& JobHandle::Wait() noexcept {
    if (!state_) return kNotQueued;
    std::unique_lock<std::mutex> guard(state_->mutex);
    state_->ended.wait(guard, [&] { return state_->stage == Stage::kEnded; });
    return state_->result;
}

WorkerPool::WorkerPool(unsigned size) : size_(std::max(1u, size)) {}

WorkerPool::~WorkerPool() {
    std::deque<std::shared_ptr<JobState>> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        // Taking the whole queue leaves the threads nothing to pop, so each one returns after its
        // current job.
        dropped.swap(queue_);
    }
    work_ready_.notify_all();
    for (const auto& state : dropped) {
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->stage = Stage::kEnded;
        }
        state->ended.notify_all();
    }
    // No thread is added once stopping_ is set, so threads_ is no longer written.
    for (std::thread& thread : threads_) thread.join();
}

unsigned WorkerPool::started_threads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<unsigned>(threads_.size());
}

JobHandle WorkerPool::Submit(std::function<void()> job) noexcept {
    try {
        auto state = std::make_shared<JobState>();
        state->job = std::move(job);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return {};
            // idle_ drops only once a woken thread gets the mutex, so the queue length is compared
            // with it: with one idle thread, a first job gives 1 > 1 and starts none, a second one
            // before it wakes gives 2 > 1 and starts another.
            queue_.push_back(state);
            // Every idle thread will take one queued job; start another for the rest.
            if (queue_.size() > idle_ && threads_.size() < size_) {
                try {
                    threads_.reserve(size_);
                    threads_.emplace_back([this] { ThreadMain(); });
                } catch (...) {
                    // Fewer threads than wanted only make the jobs wait longer.
                }
            }
            if (threads_.empty()) {
                queue_.pop_back();  // no thread would ever take it
                return {};
            }
        }
        work_ready_.notify_one();
        return JobHandle(std::move(state));
    } catch (...) {
        return {};
    }
}

void WorkerPool::ThreadMain() {
    for (;;) {
        std::shared_ptr<JobState> state;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            ++idle_;
            work_ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // stopping
            state = std::move(queue_.front());
            queue_.pop_front();
        }
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (state->stage != Stage::kQueued) continue;  // cancelled by its handle
            state->stage = Stage::kRunning;
        }
        // No lock is held here, so Done and Cancel can answer while the job runs.
        JobResult result = RunCaught(state->job);
        state->job = nullptr;  // what the job captured goes before its handle hears of the end
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->result = std::move(result);
            state->stage = Stage::kEnded;
        }
        state->ended.notify_all();
    }
}

WorkerPool& HashingPool() {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 2; 16 gives 4.
    static WorkerPool pool(
        std::clamp(std::thread::hardware_concurrency(), 2u, kHashingPoolMaxThreads));
    return pool;
}

WorkerPool& DiskPool() {
    static WorkerPool pool(kDiskPoolThreads);
    return pool;
}

}  // namespace vlk
