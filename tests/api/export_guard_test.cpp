#include "kernel/api/export_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>

#include "kernel/config/log_file.h"
#include "support/temp_dir.h"

namespace {

// Exports built like the kernel's: the body runs inside GuardedCall, and here it throws.
int VLK_Test_ThrowsRuntimeError(int argument) {
    return vlk::GuardedCall(__func__, -1, [&]() -> int {
        if (argument > 0) throw std::runtime_error("disk on fire");
        return argument;
    });
}
void* VLK_Test_ThrowsBadAlloc(void) {
    return vlk::GuardedCall<void*>(__func__, nullptr, []() -> void* { throw std::bad_alloc(); });
}
void VLK_Test_ThrowsNumber(void) {
    vlk::GuardedCall(__func__, [] { throw 7; });
}

// A caught exception becomes the failure value and one level-0 line naming the export, the
// exception's type and its text, on stderr or in the process log when one is open.
TEST(ExportGuard, LogsWhatItCaughtAndReturnsTheFailureValue) {
    struct Row {
        const char* export_name;
        std::function<bool()> call;  // true when the export returned its failure value
        const char* text;
    };
    const Row rows[] = {
        {"VLK_Test_ThrowsRuntimeError", [] { return VLK_Test_ThrowsRuntimeError(1) == -1; },
         "VLK_Test_ThrowsRuntimeError caught std::runtime_error: disk on fire"},
        {"VLK_Test_ThrowsBadAlloc", [] { return VLK_Test_ThrowsBadAlloc() == nullptr; },
         "VLK_Test_ThrowsBadAlloc caught std::bad_alloc: std::bad_alloc"},
        {"VLK_Test_ThrowsNumber",
         [] {
             VLK_Test_ThrowsNumber();
             return true;
         },
         "VLK_Test_ThrowsNumber caught int: no description"},
    };
    vlk::test::TempDir dir;
    setenv("VELKOR_LOG_DIR", dir.path().c_str(), 1);
    vlk::LogFile log;
    log.SetName("Context", false);
    for (const bool with_log : {false, true}) {
        if (with_log) {
            ASSERT_TRUE(log.Open());
            vlk::SetProcessLog(&log);
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.export_name) + (with_log ? " with a log" : ""));
            const std::string before = with_log ? vlk::test::ReadFile(log.Path()) : "";
            testing::internal::CaptureStderr();
            EXPECT_TRUE(row.call());
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string out =
                with_log ? vlk::test::ReadFile(log.Path()).substr(before.size()) : err;
            const std::regex line(std::string("0\t[0-9]{17}\t") + row.text + "<\n");
            EXPECT_TRUE(std::regex_match(out, line)) << out;
            if (with_log) {
                EXPECT_EQ("", err);
            }
        }
    }
    vlk::SetProcessLog(nullptr);
    unsetenv("VELKOR_LOG_DIR");
    // Without an exception nothing is written and the body's value comes back.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, VLK_Test_ThrowsRuntimeError(0));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
