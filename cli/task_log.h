#pragma once
// What a download task's log tells the host. The kernel names the log of a task
// (Stat_GetLogPathFileName); a task that failed wrote its reason there before it showed the
// failed state.

#include <string>

#include "pellago_downloader.h"

namespace pellago {

// The path of the task's log; empty when the task keeps none.
std::string TaskLogPath(VLK_HANDLE task);

// The failure reason the log at path tells: its lines of level 0 and the "Reason:" line that may
// follow one, joined by blanks, each said once. Empty when it tells none.
std::string FailureReason(const std::string& path);

}  // namespace pellago
