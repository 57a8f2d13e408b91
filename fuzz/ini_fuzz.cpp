// Arbitrary bytes as a settings file: load them, then read a few keys of every type, and parse
// them as a language file section too.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/config/ini_file.h"
#include "kernel/config/settings_store.h"

namespace {

// One temporary file for the whole run, rewritten for every input and removed at exit.
struct InputFile {
    InputFile() {
        // Memory-backed when available: one file write per input is the cost of this target.
        path = access("/dev/shm", W_OK) == 0 ? "/dev/shm/vlk-ini-fuzz-XXXXXX"
                                             : "/tmp/vlk-ini-fuzz-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd >= 0) close(fd);
    }
    ~InputFile() { unlink(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const InputFile input;
    const std::string& path = input.path;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    vlk::SettingsStore store;
    store.Load(path.c_str());
    std::vector<uint8_t> bytes;
    for (const char* key : {"port", "MyID", "keepalive_interval", "a", "report_ip"}) {
        (void)store.GetInt(key, 1);
        (void)store.GetFloat(key, 1.0);
        (void)store.GetString(key, "");
        (void)store.GetBinary(key, bytes);
    }

    // Writing one key changes what a reader sees for that key, whatever the rest of the file.
    if (vlk::WriteIniValue(path, "Settings_IntType", "port", "4321")) {
        vlk::IniFile written;
        if (!written.Load(path) || written.Find("Settings_IntType", "PORT") != "4321") {
            __builtin_trap();
        }
    }

    vlk::IniFile ini;
    ini.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const std::string& name : ini.SectionNames()) (void)ini.Find(name, "a");
    return 0;
}
