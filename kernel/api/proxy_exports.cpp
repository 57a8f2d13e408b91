// Proxy family: the process-wide proxy settings that later HTTP tracker announces and outgoing
// peer connections copy. The setters' results carry no meaning.

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/net/proxy_settings.h"

// Forwards each call to the one ProxyConfig instance of the process, so there is no handle and a
// change is seen by all tasks that read the settings later. The setters return 1 once the call has
// come back, whatever the configuration made of the values, and 0 when the guard stopped a
// failure.
extern "C" VLK_EXPORT int32_t VLK_Proxy_SetOnlyTracker(int only_tracker) {
    return vlk::GuardedCall(__func__, int32_t{0}, [&] {
        vlk::ProxyConfig::Instance().SetOnlyTracker(only_tracker);
        return int32_t{1};
    });
}

extern "C" VLK_EXPORT int32_t VLK_Proxy_SetType(int type) {
    return vlk::GuardedCall(__func__, int32_t{0}, [&] {
        vlk::ProxyConfig::Instance().SetType(type);
        return int32_t{1};
    });
}

extern "C" VLK_EXPORT int32_t VLK_Proxy_SetProxy(int type, const char* host, int port) {
    return vlk::GuardedCall(__func__, int32_t{0}, [&] {
        vlk::ProxyConfig::Instance().SetProxy(type, host, port);
        return int32_t{1};
    });
}

extern "C" VLK_EXPORT int32_t VLK_Proxy_SetAuthProxy(int type, const char* host, int port,
                                                     const char* user, const char* password) {
    return vlk::GuardedCall(__func__, int32_t{0}, [&] {
        vlk::ProxyConfig::Instance().SetAuthProxy(type, host, port, user, password);
        return int32_t{1};
    });
}

extern "C" VLK_EXPORT int VLK_Proxy_GetProxyType(void) {
    // The fallback 0 is also the number of the direct type, so a failed read looks like no proxy.
    return vlk::GuardedCall(__func__, 0, [] { return vlk::ProxyConfig::Instance().Type(); });
}
