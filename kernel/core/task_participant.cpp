#include "kernel/core/task_participant.h"

#include <algorithm>

namespace vlk {

void TaskParticipants::Register(TaskParticipant* participant) {
    owner_.Check();
    if (participant == nullptr) return;
    if (std::find(participants_.begin(), participants_.end(), participant) == participants_.end())
        participants_.push_back(participant);
}

void TaskParticipants::Unregister(TaskParticipant* participant) {
    owner_.Check();
    std::erase(participants_, participant);
}

template <typename Call>
void TaskParticipants::ForEach(Call call) {
    owner_.Check();
    // The pass calls those registered when it began; a call may change the list meanwhile.
    const std::vector<TaskParticipant*> snapshot = participants_;
    for (TaskParticipant* participant : snapshot) {
        // One that a call before it unregistered is skipped.
        if (std::find(participants_.begin(), participants_.end(), participant) ==
            participants_.end())
            continue;
        call(*participant);
    }
}

void TaskParticipants::ServiceAll(double now) {
    ForEach([now](TaskParticipant& participant) { participant.Service(now); });
}

void TaskParticipants::TellCompleted() {
    ForEach([](TaskParticipant& participant) { participant.DownloadCompleted(); });
}

size_t TaskParticipants::Count() const {
    owner_.Check();
    return participants_.size();
}

}  // namespace vlk
