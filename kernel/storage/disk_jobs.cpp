/*
 * Runs work on pool threads and hands each non-empty result back through a mutex-guarded queue.
 * The submitting side keeps the job handles and prunes them while draining. Destruction waits for
 * them, because each queued lambda holds a raw this.
 */
#include "kernel/storage/disk_jobs.h"

#include <utility>

namespace vlk {

DiskJobs::DiskJobs(std::function<void()> wake) : wake_(std::move(wake)) {}

DiskJobs::~DiskJobs() {
    Finish();
}

bool DiskJobs::Submit(Work work) {
    JobHandle job = DiskPool().Submit([this, work = std::move(work)] {
        Done done = work();
        if (!done) return;
        {
            std::lock_guard<std::mutex> guard(done_mutex_);
            done_.push_back(std::move(done));
        }
        if (wake_) wake_();
    });
    if (!job.valid()) return false;
    jobs_.push_back(std::move(job));
    return true;
}

void DiskJobs::RunCompleted() {
    std::erase_if(jobs_, [](const JobHandle& job) { return job.Done(); });
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> guard(done_mutex_);
        // Swapping the queue out lets the steps run unlocked, so a step may call Submit and
        // workers can keep queueing.
        done.swap(done_);
    }
    for (Done& step : done) step();
}

void DiskJobs::Finish() {
    for (JobHandle& job : jobs_) job.Wait();
    jobs_.clear();
    std::lock_guard<std::mutex> guard(done_mutex_);
    done_.clear();
}

}  // namespace vlk
