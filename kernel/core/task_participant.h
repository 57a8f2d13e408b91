#pragma once
// TaskParticipant: a component that the pass of a download task drives (the connection manager
// services its peers, the announce managers learn of the completion). TaskParticipants is the
// list a task keeps of them.
//
// A pass calls Service(now) on every registered participant, in the order they registered, with
// one clock reading for the whole pass; DownloadCompleted() is called once per run of the task,
// in the pass that first finds every byte present.
//
// Only the task's owner touches the list (the thread of the task's passes; before and after
// them, the start-up and releasing threads, serialised with the hand-over to the loop), so it
// takes no lock: once Unregister returns the participant is never called again and may go away.
// A participant may register or unregister participants (itself included)
// from inside its own call: a participant unregistered during a pass is not called later in that
// pass, one registered during a pass is first called in the next one.

#include <cstddef>
#include <thread>
#include <vector>

#include "kernel/platform/lock.h"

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
    // Removes participant (nothing when it is not registered).
    void Unregister(TaskParticipant* participant);

    // Calls Service(now) on every participant.
    void ServiceAll(double now);
    // Calls DownloadCompleted() on every participant.
    void TellCompleted();

    size_t Count() const;
    // The thread that owns the list from now on (default id: none).
    void BindOwner(std::thread::id owner) { owner_.Bind(owner); }

private:
    template <typename Call>
    void ForEach(Call call);

    OwnerThread owner_;
    std::vector<TaskParticipant*> participants_;
};

}  // namespace vlk
