#include "kernel/core/context.h"

namespace vlk {

Context::Context(ClockSource clock) : clock_(std::move(clock)) {}
Context::~Context() = default;

uint16_t Context::ListenPort() const {
    return listen_port_;
}

std::string Context::BindIp() const {
    return bind_ip_;
}

Context& TheContext() {
    static Context context;
    return context;
}

}  // namespace vlk
