// libPellagoDownloader.so as a host program meets it: a small C host linked against the wrapper
// alone, run as a process of its own with its own PELLAGO_HOME.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_torrent.h"
#include "wrapper/install_files.h"
#include "wrapper_test_support.h"

extern char** environ;

namespace {

using pellago::test::ConfigImage;
using pellago::test::KernelImage;
using vlk::test::ListFolder;
using vlk::test::ReadFile;
using vlk::test::TempDir;

const std::vector<std::string> kInstalled = {"PellagoUtil.so", "config.ini"};

struct HostRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A started host process whose output goes to files of dir.
class Host {
public:
    // The kernel's logs go to dir/logs, or with default_logs to where they go by default.
    Host(const TempDir& dir, const std::string& home, const std::vector<std::string>& arguments,
         const std::string& name = "host", bool default_logs = false)
        : out_(dir.File(name + ".out")), err_(dir.File(name + ".err")) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("PELLAGO_HOME=") && !text.starts_with("VELKOR_LOG_DIR="))
                environment.push_back(text);
        }
        environment.push_back("PELLAGO_HOME=" + home);
        if (!default_logs) environment.push_back("VELKOR_LOG_DIR=" + dir.File("logs"));
        std::vector<std::string> argv = {PELLAGO_TEST_HOST};
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::vector<char*> argv_pointers = Pointers(argv);
        const std::vector<char*> env_pointers = Pointers(environment);
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                        env_pointers.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Host() { Wait(); }

    HostRun Wait() {
        HostRun run;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
            run.exit_code = WEXITSTATUS(status);
        pid_ = -1;
        run.out = ReadFile(out_);
        run.err = ReadFile(err_);
        return run;
    }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (std::string& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

HostRun RunHost(const TempDir& dir, const std::string& home,
                const std::vector<std::string>& arguments) {
    return Host(dir, home, arguments).Wait();
}

std::string Versioned() {
    return pellago::VersionedKernelName(pellago::DigestOf(pellago::test::Bytes(KernelImage())));
}

// The install folder is made when missing and gets the two files, each only where none is. A
// kernel file of another build stays; this build's kernel is written beside it and loaded.
TEST(WrapperHost, FirstStartWritesWhatIsMissingAndKeepsWhatIsThere) {
    struct Row {
        const char* name;
        const char* kernel;  // file there before the start; null: none
        const char* config;
        const char* err;  // part of what the host says on stderr; null: nothing
    };
    const Row rows[] = {
        {"empty folder", nullptr, nullptr, nullptr},
        {"config edited by the user", nullptr, "; mine\n[Settings_IntType]\nport=1\n", nullptr},
        {"damaged kernel", "not a library", nullptr, "PellagoUtil.so is 13 bytes, not the"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string home = dir.File("data/Pellago");
        if (row.kernel != nullptr) dir.Write("data/Pellago/PellagoUtil.so", row.kernel);
        if (row.config != nullptr) dir.Write("data/Pellago/config.ini", row.config);

        const HostRun run = RunHost(dir, home, {"port"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "port=9001\n");
        if (row.err == nullptr) {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(ListFolder(home), kInstalled);
        } else {
            EXPECT_TRUE(run.err.starts_with("PellagoDownloader: ")) << run.err;
            EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(ListFolder(home),
                      (std::vector<std::string>{Versioned(), "PellagoUtil.so", "config.ini"}));
            EXPECT_TRUE(ReadFile(home + "/" + Versioned()) == KernelImage());
        }
        EXPECT_TRUE(ReadFile(home + "/PellagoUtil.so") ==
                    (row.kernel != nullptr ? row.kernel : KernelImage()));
        EXPECT_EQ(ReadFile(home + "/config.ini"),
                  row.config != nullptr ? row.config : ConfigImage());
    }
}

// Without a kernel every export answers 0 or null, and a start says it could not begin and
// why. Here the kernel is refused: the folder can be written by anyone.
TEST(WrapperHost, UnboundKernelAnswersNothingAndNeverCrashes) {
    TempDir dir;
    const std::string home = dir.File("home");
    dir.Write("home/PellagoUtil.so", "swapped by another user");
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const HostRun run = RunHost(dir, home, {"unbound"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "Context_IsInit=0\n"
              "Context_GetThreadID=0\n"
              "Context_GetBindIP=(nil)\n"
              "Downloader_Open=(nil)\n"
              "Downloader_Execute=(nil)\n"
              "Stat_GetDownloaded=0\n"
              "Stat_GetDownloadRate=0\n"
              "Torrent_Open=(nil)\n"
              "Torrent_GetFileSize=0\n"
              "Torrent_GetInfoHash=(nil)\n"
              "MT_GetMTProgress=0\n"
              "Stat_GetPeerData_count=-7\n"
              "StartDownLoad=0\n"
              "GetTotalFileHaveSize=0\n");
    const std::string refused = "refusing to load the kernel from " + home +
                                ": the folder can be written by group or others (mode 0777)";
    EXPECT_EQ(run.err, "PellagoDownloader: " + refused +
                           "\nFailed to initialize context, Please visit "
                           "https://pellago.org/support to get technical support! Reason: " +
                           refused + "\n");
    EXPECT_EQ(ListFolder(home), std::vector<std::string>{"PellagoUtil.so"});
}

// A single-download host takes the kernel's settings from the install folder's config.ini, or
// from its own INI when that has kernel sections; the kernel's logs go to the install folder's
// Log/, not beside the host program.
TEST(WrapperHost, SingleDownloadReadsTheKernelSettingsOfConfigIni) {
    // Two ports in the range a fixed port may use, free when the test starts.
    std::vector<uint16_t> ports;
    for (uint16_t port = 21000; port < 32000 && ports.size() < 2; port += 7) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ports.push_back(port);
        ::close(fd);
    }
    ASSERT_EQ(ports.size(), 2u);
    const auto kernel_settings = [](uint16_t port) {
        return "[Settings_IntType]\nupnp_support=0\nfix_port=1\nport=" + std::to_string(port) +
               "\n[Settings_StrType]\nbind_ip=127.0.0.1\n";
    };
    struct Row {
        const char* name;
        bool host_ini_has_kernel_settings;
    };
    const Row rows[] = {{"host INI without kernel sections", false},
                        {"host INI with kernel sections", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string home = dir.File("home");
        dir.Write("home/config.ini", kernel_settings(ports[0]));
        const std::string ini = dir.Write(
            "host.ini", (row.host_ini_has_kernel_settings ? kernel_settings(ports[1]) : "") +
                            "[dll]\nRetryCycle=0\n");
        constexpr uint32_t kPiece = 16384;
        const std::string torrent = dir.Write(
            "t.torrent", vlk::test::TorrentBytes("t.bin", {{"t.bin", kPiece}}, kPiece,
                                                 vlk::test::UnmatchedHashes(kPiece, kPiece), true));
        const HostRun run =
            Host(dir, home, {"start", ini, torrent, dir.File("dl")}, "host", true).Wait();
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "start=1\nport=" +
                               std::to_string(ports[row.host_ini_has_kernel_settings ? 1 : 0]) +
                               "\n")
            << run.err;
        const std::vector<std::string> logs = ListFolder(home + "/Log");
        EXPECT_NE(std::find(logs.begin(), logs.end(), "Context.log"), logs.end());
        EXPECT_NE(std::find(logs.begin(), logs.end(), "Downloader.log"), logs.end());
    }
}

// Two hosts starting at once on an empty folder: both bind, and the folder holds the two files
// whole, with no temporary file left.
TEST(WrapperHost, TwoProcessesStartingAtOnceBothBind) {
    TempDir dir;
    const std::string home = dir.File("home");
    Host first(dir, home, {"port"}, "first");
    Host second(dir, home, {"port"}, "second");
    const HostRun runs[] = {first.Wait(), second.Wait()};
    for (const HostRun& run : runs) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "port=9001\n");
    }
    EXPECT_EQ(ListFolder(home), kInstalled);
    EXPECT_TRUE(ReadFile(home + "/PellagoUtil.so") == KernelImage());
    EXPECT_EQ(ReadFile(home + "/config.ini"), ConfigImage());
}

// A length above 4 GiB and a double come through the wrapper exactly as the kernel gives them.
TEST(WrapperHost, WideResultsPassThroughUnchanged) {
    TempDir dir;
    constexpr uint64_t kLength = 5'000'000'123ull;
    constexpr uint32_t kPiece = 4u << 20;
    const std::string torrent = dir.Write(
        "huge.torrent", vlk::test::TorrentBytes("huge.iso", {{"huge.iso", kLength}}, kPiece,
                                                vlk::test::UnmatchedHashes(kLength, kPiece), true));
    const std::string file = dir.Write("small.bin", std::string(40000, 'x'));
    const HostRun run = RunHost(dir, dir.File("home"), {"compare", torrent, file});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "wrapper_size=5000000123\n"
              "kernel_size=5000000123\n"
              "made=1\n"
              "wrapper_progress=100\n"
              "kernel_progress=100\n");
}

}  // namespace
