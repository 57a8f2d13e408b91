// libPellagoDownloader.so as a host program meets it: a small C host linked against the wrapper
// alone, run as a process of its own with its own PELLAGO_HOME.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_torrent.h"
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
    Host(const TempDir& dir, const std::string& home, const std::vector<std::string>& arguments,
         const std::string& name = "host")
        : out_(dir.File(name + ".out")), err_(dir.File(name + ".err")) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("PELLAGO_HOME=") && !text.starts_with("VELKOR_LOG_DIR="))
                environment.push_back(text);
        }
        environment.push_back("PELLAGO_HOME=" + home);
        environment.push_back("VELKOR_LOG_DIR=" + dir.File("logs"));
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

// The install folder is made when missing and gets the two files, each only where none is.
TEST(WrapperHost, FirstStartWritesWhatIsMissingAndKeepsWhatIsThere) {
    struct Row {
        const char* name;
        const char* kernel;  // file there before the start; null: none
        const char* config;
        const char* port;  // what the host prints
    };
    const Row rows[] = {
        {"empty folder", nullptr, nullptr, "port=9001\n"},
        {"config edited by the user", nullptr, "; mine\n[Settings_IntType]\nport=1\n",
         "port=9001\n"},
        {"damaged kernel", "not a library", nullptr, "port=0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string home = dir.File("data/Pellago");
        if (row.kernel != nullptr) dir.Write("data/Pellago/PellagoUtil.so", row.kernel);
        if (row.config != nullptr) dir.Write("data/Pellago/config.ini", row.config);

        const HostRun run = RunHost(dir, home, {"port"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, row.port);
        EXPECT_EQ(ListFolder(home), kInstalled);
        EXPECT_TRUE(ReadFile(home + "/PellagoUtil.so") ==
                    (row.kernel != nullptr ? row.kernel : KernelImage()));
        EXPECT_EQ(ReadFile(home + "/config.ini"),
                  row.config != nullptr ? row.config : ConfigImage());
    }
}

// Without a kernel every export answers 0 or null, and a start says it could not begin.
TEST(WrapperHost, UnboundKernelAnswersNothingAndNeverCrashes) {
    TempDir dir;
    const std::string home = dir.File("home");
    dir.Write("home/PellagoUtil.so", std::string(4096, '\x7f'));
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
    EXPECT_EQ(run.err,
              "Failed to initialize context, Please visit https://pellago.org/support to get "
              "technical support!\n");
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
