#include "kernel/core/task_participant.h"

#include <algorithm>

namespace vlk {

void TaskParticipants::Register(TaskParticipant* participant) {
    if (participant == nullptr) return;
    std::lock_guard hold(lock_);
    if (std::find(participants_.begin(), participants_.end(), participant) == participants_.end())
        participants_.push_back(participant);
}

void TaskParticipants::Unregister(TaskParticipant* participant) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock hold(lock_);
    std::erase(participants_, participant);
    pass_ended_.wait(
        hold, [&] { return calling_thread_ == std::thread::id() || calling_thread_ == self; });
}

template <typename Call>
void TaskParticipants::ForEach(Call call) {
    std::unique_lock hold(lock_);
    const std::vector<TaskParticipant*> snapshot = participants_;
    calling_thread_ = std::this_thread::get_id();
    // Marks the calls as ended even if one throws, so no Unregister waits for ever.
    struct EndCalls {
        TaskParticipants* list;
        std::unique_lock<std::mutex>& hold;
        ~EndCalls() {
            if (!hold.owns_lock()) hold.lock();
            list->calling_thread_ = std::thread::id();
            list->pass_ended_.notify_all();
        }
    } end_calls{this, hold};
    for (TaskParticipant* participant : snapshot) {
        // One that a call before it unregistered is skipped.
        if (std::find(participants_.begin(), participants_.end(), participant) ==
            participants_.end())
            continue;
        hold.unlock();
        call(*participant);
        hold.lock();
    }
}

void TaskParticipants::ServiceAll(double now) {
    ForEach([now](TaskParticipant& participant) { participant.Service(now); });
}

void TaskParticipants::TellCompleted() {
    ForEach([](TaskParticipant& participant) { participant.DownloadCompleted(); });
}

size_t TaskParticipants::Count() const {
    std::lock_guard hold(lock_);
    return participants_.size();
}

}  // namespace vlk
