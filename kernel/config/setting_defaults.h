#pragma once
// The names of all kernel settings and the default each reader uses when the key is absent or
// has another type. Every component reads a setting through these constants, so one key always
// has one default everywhere. The shipped config/config.ini overrides several of them.

#include <cstdint>

namespace vlk {

// Typed sections of the configuration file.
inline constexpr const char kIntSection[] = "Settings_IntType";
inline constexpr const char kFloatSection[] = "Settings_FloatType";
inline constexpr const char kStringSection[] = "Settings_StrType";
inline constexpr const char kBinarySection[] = "Settings_BinType";

struct IntSetting {
    const char* key;
    int64_t fallback;
};
struct FloatSetting {
    const char* key;
    double fallback;
};
struct StringSetting {
    const char* key;
    const char* fallback;
};

// Float settings (seconds unless noted; rates in bytes per second, 0 or less = unlimited).
inline constexpr FloatSetting kKeepaliveInterval{"keepalive_interval", 120.0};
inline constexpr FloatSetting kTimeout{"timeout", 300.0};
inline constexpr FloatSetting kTimeoutCheckInterval{"timeout_check_interval", 120.0};
inline constexpr FloatSetting kMaxRatePeriod{"max_rate_period", 20.0};
inline constexpr FloatSetting kUploadRateFudge{"upload_rate_fudge", 5.0};
inline constexpr FloatSetting kSnubTime{"snub_time", 30.0};
inline constexpr FloatSetting kRerequestInterval{"rerequest_interval", 0.0};
inline constexpr FloatSetting kSocketTimeout{"socket_timeout", 2.0};
inline constexpr FloatSetting kMaxUploadRate{"max_upload_rate", 0.0};
inline constexpr FloatSetting kMaxDownloadRate{"max_download_rate", 0.0};
inline constexpr FloatSetting kKillLazypeerTime{"kill_lazypeer_time", 1200.0};
// Seconds of a peer's measured rate that its request pipeline covers (request_backlog blocks
// at least); 0 keeps the fixed request_backlog.
inline constexpr FloatSetting kRequestPipelineSeconds{"request_pipeline_seconds", 2.0};
// Seconds a connection may idle without being of use before a newcomer may take its place when
// the incoming limit is reached.
inline constexpr FloatSetting kPeerReplaceGrace{"peer_replace_grace", 10.0};

// Integer settings (flags are 1 or 0).
inline constexpr IntSetting kMaxUploads{"max_uploads", 10};
inline constexpr IntSetting kDownloadSliceSize{"download_slice_size", 16384};
inline constexpr IntSetting kRequestBacklog{"request_backlog", 5};
inline constexpr IntSetting kMaxMessageLength{"max_message_length", 8388608};
inline constexpr IntSetting kListenPort{"listen_port", 0};
inline constexpr IntSetting kFixPort{"fix_port", 1};
inline constexpr IntSetting kPort{"port", 9001};
// A port 1..65535 listened on exactly, before the fixed port and the range (0: none).
inline constexpr IntSetting kExactPort{"exact_port", 0};
inline constexpr IntSetting kMinPort{"minport", 9001};
inline constexpr IntSetting kMaxPort{"maxport", 9999};
inline constexpr IntSetting kMaxInitiate{"max_initiate", 55};
inline constexpr IntSetting kMaxAllowIn{"max_allow_in", 75};
inline constexpr IntSetting kRarestFirstCutoff{"rarest_first_cutoff", 4};
inline constexpr IntSetting kMinUploads{"min_uploads", 4};
inline constexpr IntSetting kFixClientId{"fix_client_id", 0};
inline constexpr IntSetting kNoPeerId{"no_peer_id", 0};
inline constexpr IntSetting kPreallocDiskSpace{"prealloc_disk_space", 0};
inline constexpr IntSetting kUpnpSupport{"upnp_support", 0};
inline constexpr IntSetting kRandomUpnpPort{"random_upnp_port", 0};
inline constexpr IntSetting kAddQlnExtFile{"add_qln_ext_file", 0};
inline constexpr IntSetting kMaxTrackerFailure{"max_tracker_failure", 20};
inline constexpr IntSetting kSocketTryConnection{"socket_try_connection", 5};
// 1 lets the task dial peers on ports below 1024; by default addresses on them, from trackers,
// peer lists or the host, are dropped, so nobody can aim our handshakes at a system service.
inline constexpr IntSetting kAllowPrivilegedPorts{"allow_privileged_ports", 0};
// 1 lets UDP trackers announce directly while a proxy is set for trackers; by default they are
// skipped then, since a UDP announce cannot go through the proxy and would reveal our address.
inline constexpr IntSetting kUdpTrackersWithoutProxy{"udp_trackers_without_proxy", 0};
// Read and kept for hosts that set it; every connection runs on the event loop whatever it says.
inline constexpr IntSetting kBitstormMode{"bitstorm_mode", 1};

// String settings.
inline constexpr StringSetting kReportIp{"report_ip", ""};
inline constexpr StringSetting kBindIp{"bind_ip", ""};

// Binary settings (no reader default: an absent value means "none").
inline constexpr const char kMyIdKey[] = "MyID";

}  // namespace vlk
