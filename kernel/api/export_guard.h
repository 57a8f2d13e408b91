#pragma once
// Every export body runs inside GuardedCall: a failure inside the kernel becomes the export's
// failure value instead of an exception crossing the C boundary. What was caught is written at
// level 0 to the process log (stderr while none is open), naming the export, for example
//
//   VLK_Downloader_Init caught std::bad_alloc: std::bad_alloc
//
// so a host that sees a failure value can find its cause.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "kernel/config/log_file.h"

namespace vlk {

// Logs the exception being handled; call only from inside a catch block.
inline void ReportCaughtException(const char* export_name) noexcept {
    try {
        std::string type = "an unknown type";
        if (const std::type_info* info = abi::__cxa_current_exception_type()) {
            int status = 0;
            const std::unique_ptr<char, decltype(&std::free)> readable(
                abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
            type = status == 0 && readable ? readable.get() : info->name();
        }
        std::string what = "no description";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        WriteProcessLog(0, "%s caught %s: %s", export_name, type.c_str(), what.c_str());
    } catch (...) {
        // Nothing more can be said; the export still returns its failure value.
    }
}

template <typename Result, typename Body>
Result GuardedCall(const char* export_name, Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        ReportCaughtException(export_name);
        return failure;
    }
}

template <typename Body>
void GuardedCall(const char* export_name, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        ReportCaughtException(export_name);
    }
}

}  // namespace vlk
