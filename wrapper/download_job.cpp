#include "wrapper/download_job.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/config/ini_file.h"
#include "kernel/platform/error_text.h"
#include "kernel/platform/file_handle.h"
#include "kernel/platform/file_util.h"

// Calls the kernel's VLK_<name> through the binding (0, 0.0 or null while it is not bound).
#define KERNEL_CALL(name, ...) \
    kernel_.Call<decltype(&::VLK_##name)>(kSlot_VLK_##name __VA_OPT__(, ) __VA_ARGS__)

namespace pellago {

namespace {

constexpr double kTickSeconds = 1.0;

std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

// A private-profile integer: leading blanks and a sign, digits up to the first other byte
// ("7abc" is 7, "abc" is 0); fallback when the key is missing.
int ReadInt(const vlk::IniFile& ini, std::string_view section, std::string_view key, int fallback) {
    const std::optional<std::string> text = ini.Find(section, key);
    if (!text) return fallback;
    const long long value = std::strtoll(text->c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The designed failure message, followed by why when that is known.
std::string FailureText(const char* what, const std::string& reason) {
    std::string text =
        std::string(what) + ", Please visit " + kSupportAddress + " to get technical support!";
    if (!reason.empty()) text += " Reason: " + reason;
    return text;
}

// The host INI carries settings for the kernel (any of its four typed sections).
bool HasKernelSettings(const vlk::IniFile& ini) {
    for (const char* section :
         {"Settings_IntType", "Settings_FloatType", "Settings_StrType", "Settings_BinType"}) {
        if (ini.FindSection(section) != nullptr) return true;
    }
    return false;
}

// Why the torrent file could not be opened: the system's text when it cannot be read at all,
// else the kernel's (for example "bad metainfo - bad piece length!").
std::string TorrentOpenFailure(const std::string& path, const std::string& kernel_reason) {
    vlk::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return "cannot open " + path + ": " + vlk::ErrorText(errno);
    if (!kernel_reason.empty()) return path + ": " + kernel_reason;
    return path + " is not a torrent file the kernel can read";
}

}  // namespace

DownloadJob::DownloadJob(const KernelBinding& kernel, Options options)
    : kernel_(kernel),
      state_folder_(std::move(options.state_folder)),
      messages_(std::move(options.messages)),
      timer_(std::move(options.clock), kTickSeconds, [this] { Tick(); }) {}

void DownloadJob::GetinitInfo(const char* ini_path) {
    vlk::ScopedLock hold(lock_);
    ini_path_ = Text(ini_path);
    vlk::IniFile ini;
    ini.Load(ini_path_);
    const JobSettings defaults;
    settings_.banner_main = ini.GetValue("Banner", "Main", defaults.banner_main);
    settings_.home_page = ini.GetValue("Banner", "HomePage", defaults.home_page);
    settings_.down_folder = ini.GetValue("APPSetting", "DownFolder", defaults.down_folder);
    settings_.max_upload_peer = ReadInt(ini, "dll", "MaxUploadPeer", defaults.max_upload_peer);
    settings_.retry_cycle = ReadInt(ini, "dll", "RetryCycle", defaults.retry_cycle);
    settings_.peer_source = ini.GetValue("dll", "PeerSource", defaults.peer_source);
    settings_.peer_port = ReadInt(ini, "dll", "PeerPort", defaults.peer_port);
    dest_folder_ = settings_.down_folder;
    host_ini_has_kernel_settings_ = HasKernelSettings(ini);
}

std::string DownloadJob::KernelConfigPath() const {
    // The kernel reads one configuration file, and this is where the port, UPnP and the other
    // kernel settings of a single-download host come from: a host INI that has kernel sections
    // configures the kernel itself (as it always did); otherwise the install folder's
    // config.ini does, the file the wrapper ships (fix_port=1, port=26500, upnp_support=0) and
    // the user edits. A key missing from the chosen file takes the kernel's compiled default
    // (port and minport 9001). The host INI alone would leave config.ini unread.
    if (host_ini_has_kernel_settings_) return ini_path_;
    return kernel_.ConfigPath();
}

void DownloadJob::SetDownInfo(const char* torrent_path, const char* dest_folder) {
    vlk::ScopedLock hold(lock_);
    torrent_path_ = Text(torrent_path);
    dest_folder_ = Text(dest_folder);
    passphrase_.clear();
}

int DownloadJob::StartDownLoad() {
    vlk::ScopedLock hold(lock_);
    if (torrent_path_.empty()) {
        Report("Please select the Torrent file!");
        return 0;
    }
    // A second start replaces the download of the first instead of losing its handle.
    EndDownload();
    if (!StartContext()) {
        Report(FailureText("Failed to initialize context",
                           kernel_.IsLoaded() ? std::string() : kernel_.Error()));
        return 0;
    }
    context_started_ = true;
    if (std::string reason; !OpenDownload(reason)) {
        Report(FailureText("Failed to sart download", reason));
        return 0;
    }
    ++start_count_;
    KERNEL_CALL(Downloader_ChangeMaxUploads, downloader_, settings_.max_upload_peer);
    source_pending_ = !settings_.peer_source.empty() && settings_.peer_port > 0 &&
                      settings_.peer_port <= 65535 && !HandOverSource();
    if (settings_.retry_cycle != 0) StartWatchdog();
    if (source_pending_ || watchdog_started_) timer_.Start();
    return 1;
}

bool DownloadJob::StartContext() {
    KERNEL_CALL(Context_Init, KernelConfigPath().c_str());
    KERNEL_CALL(Context_Run);
    return KERNEL_CALL(Context_IsRunning) == 1;
}

bool DownloadJob::OpenDownload(std::string& reason) {
    const char* passphrase = passphrase_.empty() ? nullptr : passphrase_.c_str();
    const VLK_HANDLE torrent = KERNEL_CALL(Torrent_Open, torrent_path_.c_str(), 0, passphrase);
    if (torrent == nullptr) {
        reason = TorrentOpenFailure(torrent_path_, Text(KERNEL_CALL(Torrent_GetOpenError)));
        return false;
    }

    const int file_count = std::max(KERNEL_CALL(Torrent_GetFilesCount, torrent), 0);
    const std::vector<uint8_t> allocation_flags(static_cast<size_t>(file_count), 0);
    hex_info_hash_ = Text(KERNEL_CALL(Torrent_GetHexInfoHash, torrent));
    std::erase(hex_info_hash_, '%');
    const std::string resume_path = vlk::JoinPath(state_folder_, hex_info_hash_ + ".status");
    const std::string log_name = vlk::JoinPath(state_folder_, "Log/Downloader.log");
    // No folder at all: empty, so the kernel puts the data beside the torrent file rather than
    // under the root folder.
    const std::string destination =
        dest_folder_.empty()
            ? std::string()
            : dest_folder_ + "/" + Text(KERNEL_CALL(Torrent_GetTorrentName, torrent));

    const std::string config_path = KernelConfigPath();
    downloader_ = KERNEL_CALL(Downloader_Open);
    const bool running =
        downloader_ != nullptr &&
        KERNEL_CALL(Downloader_Init, downloader_, torrent_path_.c_str(), allocation_flags.data(),
                    file_count, 0, destination.c_str(), config_path.c_str(), log_name.c_str(),
                    resume_path.c_str(), passphrase, 0) == 1 &&
        KERNEL_CALL(Downloader_Execute, downloader_) != nullptr;
    if (!running) {
        reason = downloader_ != nullptr ? Text(KERNEL_CALL(Downloader_GetLastError, downloader_))
                                        : "the kernel could not open a download task";
    }
    if (running) {
        KERNEL_CALL(GlobalVar_AddTorrentSHA1, hex_info_hash_.c_str(), downloader_);
        total_size_ = KERNEL_CALL(Torrent_GetFileSize, torrent);
        piece_count_ = KERNEL_CALL(Torrent_GetPieceCount, torrent);
    } else if (downloader_ != nullptr) {
        KERNEL_CALL(Downloader_Close, downloader_);
        downloader_ = nullptr;
    }
    // The sizes are kept; nothing reads the torrent after the start.
    KERNEL_CALL(Torrent_Close, torrent);
    return running;
}

template <class Fn>
auto DownloadJob::AskDownload(size_t slot) {
    vlk::ScopedLock hold(lock_);
    using Result = std::invoke_result_t<Fn, VLK_HANDLE>;
    return downloader_ != nullptr ? kernel_.Call<Fn>(slot, downloader_) : Result();
}

// Asks the kernel's VLK_<name> about the download.
#define ASK_DOWNLOAD(name) AskDownload<decltype(&::VLK_##name)>(kSlot_VLK_##name)

double DownloadJob::GetDownloadRate() {
    return ASK_DOWNLOAD(Stat_GetDownloadRate);
}

double DownloadJob::GetUploadRate() {
    return ASK_DOWNLOAD(Stat_GetUploadRate);
}

int64_t DownloadJob::GetToTalFileSize() {
    vlk::ScopedLock hold(lock_);
    return total_size_;
}

int64_t DownloadJob::GetTotalFileHaveSize() {
    return ASK_DOWNLOAD(Stat_GetTotalFileHaveSize);
}

int32_t DownloadJob::GetTotalPeerCount() {
    return ASK_DOWNLOAD(Stat_GetTotalPeerCount);
}

void DownloadJob::GetPeerData(PeerDataRecord* out, int32_t* count, int max_count) {
    vlk::ScopedLock hold(lock_);
    if (downloader_ != nullptr)
        KERNEL_CALL(Stat_GetPeerData, downloader_, out, count, max_count);
    else if (count != nullptr)
        *count = 0;
}

void DownloadJob::SetMaxPeerCnt(int count) {
    vlk::ScopedLock hold(lock_);
    settings_.max_upload_peer = count;
    if (downloader_ != nullptr) KERNEL_CALL(Downloader_ChangeMaxUploads, downloader_, count);
    if (!ini_path_.empty())
        vlk::WriteIniValue(ini_path_, "dll", "MaxUploadPeer", std::to_string(count));
}

void DownloadJob::OnExit() {
    vlk::ScopedLock hold(lock_);
    EndDownload();
    ReleaseContext();
}

void DownloadJob::Tick() {
    vlk::ScopedLock hold(lock_);
    // Ended while this tick waited for the lock.
    if (downloader_ == nullptr || (!source_pending_ && !watchdog_started_)) return;
    if (source_pending_) source_pending_ = !HandOverSource();
    if (watchdog_started_) Watch();
    if (!source_pending_ && !watchdog_started_) timer_.Stop();
}

void DownloadJob::Watch() {
    const int64_t have = KERNEL_CALL(Stat_GetTotalFileHaveSize, downloader_);
    if (have != last_have_ && last_have_ != kNoHaveYet) {
        StopWatchdog();
        last_have_ = have;
        return;
    }
    ++stall_count_;
    last_have_ = have;
    if (settings_.retry_cycle <= 0) {
        StopWatchdog();
        return;
    }
    if (stall_count_ < settings_.retry_cycle) return;
    // Nothing arrived for a whole cycle: the start is made again from the beginning.
    StopWatchdog();
    EndDownload();
    ReleaseContext();
    StartDownLoad();
}

bool DownloadJob::HandOverSource() {
    constexpr int kRunning = 3, kPaused = 4;
    const int state = KERNEL_CALL(Downloader_GetState, downloader_);
    if (state < kRunning) return false;  // opened, starting or checking
    if (state == kRunning || state == kPaused)
        KERNEL_CALL(Downloader_AddSource, downloader_, settings_.peer_source.c_str(),
                    static_cast<uint16_t>(settings_.peer_port), nullptr);
    return true;
}

JobSettings DownloadJob::Settings() const {
    vlk::ScopedLock hold(lock_);
    return settings_;
}

bool DownloadJob::IsWatchdogStarted() const {
    vlk::ScopedLock hold(lock_);
    return watchdog_started_;
}

int DownloadJob::StartCount() const {
    vlk::ScopedLock hold(lock_);
    return start_count_;
}

void DownloadJob::StartWatchdog() {
    watchdog_started_ = true;
    stall_count_ = 0;
}

void DownloadJob::StopWatchdog() {
    watchdog_started_ = false;
    stall_count_ = 0;
}

void DownloadJob::EndDownload() {
    if (downloader_ == nullptr) return;
    StopWatchdog();
    source_pending_ = false;
    timer_.Stop();
    KERNEL_CALL(GlobalVar_RemoveTorrentSHA1, hex_info_hash_.c_str());
    KERNEL_CALL(Downloader_Close, downloader_);
    downloader_ = nullptr;
}

void DownloadJob::ReleaseContext() {
    if (!context_started_) return;
    if (KERNEL_CALL(Context_IsInit) == 1) KERNEL_CALL(Context_Release);
    context_started_ = false;
}

void DownloadJob::Report(const std::string& line) const {
    if (messages_) messages_(line);
}

}  // namespace pellago
