#pragma once
// TaskParticipant: a component that the pass of a download task drives (the connection manager
// services its peers, the announce managers learn of the completion). TaskParticipants is the
// list a task keeps of them.
//
// A pass calls Service(now) on every registered participant, in the order they registered, with
// one clock reading for the whole pass; DownloadCompleted() is called once per run of the task,
// in the pass that first finds every byte present.
//
// Registration may happen on any thread. Unregister waits for a pass that is calling
// participants on another thread to finish, so once it returns the participant is never called
// again and may go away. A participant may register or unregister participants (itself included)
// from inside its own call: a participant unregistered during a pass is not called later in that
// pass, one registered during a pass is first called in the next one.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vlk {

class TaskParticipant {
public:
    virtual ~TaskParticipant() = default;
    // One step of work, once per pass, on the thread of the task's passes. now: seconds of the
    // task's clock.
    virtual void Service(double now) = 0;
    // Every byte of the torrent is present; called on the thread of the task's passes.
    virtual void DownloadCompleted() {}
};

class TaskParticipants {
public:
    TaskParticipants() = default;
    TaskParticipants(const TaskParticipants&) = delete;
    TaskParticipants& operator=(const TaskParticipants&) = delete;

    // Adds participant; a null or already registered participant is ignored.
    void Register(TaskParticipant* participant);
    // Removes participant (nothing when it is not registered) and waits for a pass that is
    // calling participants on another thread. The caller must not hold a lock that a
    // participant's call needs.
    void Unregister(TaskParticipant* participant);

    // Calls Service(now) on every participant.
    void ServiceAll(double now);
    // Calls DownloadCompleted() on every participant.
    void TellCompleted();

    size_t Count() const;

private:
    template <typename Call>
    void ForEach(Call call);

    mutable std::mutex lock_;
    std::condition_variable pass_ended_;
    std::vector<TaskParticipant*> participants_;
    // The thread calling participants now; a default id while no pass is calling them.
    std::thread::id calling_thread_;
};

}  // namespace vlk
