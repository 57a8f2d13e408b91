/*
 * Keeps one process-wide proxy choice behind a mutex and hands out copies of it. The setters store
 * whatever type they are given; its range is judged when ForTrackers and ForPeers read it, so both
 * can answer nullopt while Type still returns the stored number. The tracker-only switch is
 * separate from the settings: SetProxy and SetAuthProxy leave it as it is.
 */
#include "kernel/net/proxy_settings.h"

#include <utility>

namespace vlk {

namespace {

std::string TextOrEmpty(const char* text) {
    // Constructing a std::string from null is undefined, so null becomes empty text here.
    return text ? std::string(text) : std::string();
}

ProxySettings MakeSettings(int type, const char* host, int port, const char* user,
                           const char* password, bool has_credentials) {
    ProxySettings settings;
    settings.type = type;
    settings.host = TextOrEmpty(host);
    settings.port = port;
    settings.user = TextOrEmpty(user);
    settings.password = TextOrEmpty(password);
    settings.has_credentials = has_credentials;
    return settings;
}

}  // namespace

ProxyConfig& ProxyConfig::Instance() {
    static ProxyConfig config;
    return config;
}

void ProxyConfig::SetOnlyTracker(int only_tracker) {
    std::lock_guard guard(lock_);
    only_tracker_ = only_tracker;
}

void ProxyConfig::SetType(int type) {
    std::lock_guard guard(lock_);
    // Setting type 0 and later 3 brings the earlier host and credentials back into use.
    settings_.type = type;
}

void ProxyConfig::SetProxy(int type, const char* host, int port) {
    // Built before the lock is taken, so the string copies do not hold up readers and the new
    // settings replace the old as one.
    ProxySettings settings = MakeSettings(type, host, port, nullptr, nullptr, false);
    std::lock_guard guard(lock_);
    settings_ = std::move(settings);
}

void ProxyConfig::SetAuthProxy(int type, const char* host, int port, const char* user,
                               const char* password) {
    ProxySettings settings = MakeSettings(type, host, port, user, password, true);
    std::lock_guard guard(lock_);
    settings_ = std::move(settings);
}

int ProxyConfig::Type() const {
    std::lock_guard guard(lock_);
    return settings_.type;
}

bool ProxyConfig::OnlyTracker() const {
    std::lock_guard guard(lock_);
    return only_tracker_ != 0;
}

std::optional<ProxySettings> ProxyConfig::ForTrackers() const {
    std::lock_guard guard(lock_);
    if (!SelectsProxy(settings_.type)) return std::nullopt;
    return settings_;
}

std::optional<ProxySettings> ProxyConfig::ForPeers() const {
    std::lock_guard guard(lock_);
    if (!SelectsProxy(settings_.type) || only_tracker_ != 0) return std::nullopt;
    return settings_;
}

void ProxyConfig::Clear() {
    std::lock_guard guard(lock_);
    settings_ = ProxySettings{};
    only_tracker_ = 0;
}

}  // namespace vlk
