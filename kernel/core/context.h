#pragma once
// Context: the process-wide half of the kernel: the local peer identity, the one listening
// socket shared by all download tasks, and the thread that accepts incoming peers, waits for
// their handshake and hands each to the task registered for its info hash (GlobalVar).
//
// (Skeleton: the listener and its thread follow.)

#include <cstdint>
#include <string>

#include "kernel/platform/clock_source.h"

namespace vlk {

class GlobalVar;

class Context {
public:
    explicit Context(ClockSource clock = DefaultClock());
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The port peers are told; 9001 until a listener is set up.
    uint16_t ListenPort() const;
    // The address the listener is bound to; empty when bound to all interfaces.
    std::string BindIp() const;

private:
    ClockSource clock_;
    uint16_t listen_port_ = 9001;
    std::string bind_ip_;
};

// The process's context.
Context& TheContext();

}  // namespace vlk
