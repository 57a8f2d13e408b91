// The install folder as the wrapper finds it: what it loads, what it writes beside a file it
// keeps, and what it refuses, with the line it gives the user each time.

#include "wrapper/install_files.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "wrapper/kernel_binding.h"
#include "wrapper_test_support.h"

namespace {

using pellago::KernelBinding;
using pellago::test::Bytes;
using pellago::test::ConfigImage;
using pellago::test::Images;
using pellago::test::KernelImage;
using vlk::test::ListFolder;
using vlk::test::ReadFile;
using vlk::test::TempDir;

// A real shared library that is not a kernel: the zlib this test program is linked with.
const std::string& ForeignLibrary() {
    static const std::string bytes = [] {
        Dl_info info{};
        const void* function = reinterpret_cast<const void*>(&::crc32);
        return ::dladdr(function, &info) != 0 ? ReadFile(info.dli_fname) : std::string();
    }();
    return bytes;
}

// The uid of "nobody", or -1 when this process cannot give files away (not root).
int Nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return ::geteuid() == 0 && entry != nullptr ? static_cast<int>(entry->pw_uid) : -1;
}

std::string Versioned() {
    return pellago::VersionedKernelName(pellago::DigestOf(Bytes(KernelImage())));
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A kernel file that is not this build's is kept, and this build's kernel is written beside it
// and loaded; one that is this build's is loaded as it is.
TEST(InstallFolder, KernelFileThereDecidesWhichFileIsLoaded) {
    std::string same_size_other_build = KernelImage();
    same_size_other_build[same_size_other_build.size() / 2] ^= 0x55;
    struct Row {
        const char* name;
        std::string kernel;  // PellagoUtil.so before the start; empty: none
        mode_t mode;
        bool foreign_owner;
        const char* message;  // part of the one message line; null: no message
    };
    const Row rows[] = {
        {"empty folder", "", 0644, false, nullptr},
        {"this build already there", KernelImage(), 0644, false, nullptr},
        {"cut short", KernelImage().substr(0, KernelImage().size() / 3), 0644, false,
         "bytes of the kernel this library carries"},
        {"another build of the same size", same_size_other_build, 0644, false,
         "is another build than the kernel this library carries"},
        {"a foreign library", ForeignLibrary(), 0644, false, "bytes, not the"},
        {"this build, writable by others", KernelImage(), 0666, false,
         "can be written by group or others (mode 0666)"},
        {"this build, owned by nobody", KernelImage(), 0644, true, "is owned by uid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.foreign_owner && Nobody() < 0) {
            std::printf("skipped (needs root): %s\n", row.name);
            continue;
        }
        TempDir dir;
        const std::string home = dir.File("home");
        const std::string designed = home + "/PellagoUtil.so";
        if (!row.kernel.empty()) {
            dir.Write("home/PellagoUtil.so", row.kernel);
            ASSERT_EQ(::chmod(designed.c_str(), row.mode), 0);
            if (row.foreign_owner) {
                ASSERT_EQ(::chown(designed.c_str(), Nobody(), -1), 0);
            }
        }

        const KernelBinding binding(home, Images());
        EXPECT_EQ(binding.BoundCount(), pellago::kExportSlots) << binding.Error();
        const bool beside = row.message != nullptr;
        EXPECT_EQ(binding.LoadedPath(), beside ? home + "/" + Versioned() : designed);
        EXPECT_TRUE(ReadFile(binding.LoadedPath()) == KernelImage());
        EXPECT_TRUE(ReadFile(designed) == (row.kernel.empty() ? KernelImage() : row.kernel))
            << "the file there is never replaced";
        std::vector<std::string> expected_files = {"PellagoUtil.so", "config.ini"};
        if (beside) expected_files.insert(expected_files.begin(), Versioned());  // "-" sorts first
        EXPECT_EQ(ListFolder(home), expected_files);
        if (beside) {
            ASSERT_EQ(binding.Messages().size(), 1u) << Joined(binding.Messages());
            EXPECT_NE(binding.Messages()[0].find(designed + " "), std::string::npos);
            EXPECT_NE(binding.Messages()[0].find(row.message), std::string::npos)
                << binding.Messages()[0];
            EXPECT_NE(binding.Messages()[0].find(Versioned()), std::string::npos);
        } else {
            EXPECT_EQ(binding.Messages(), std::vector<std::string>{});
        }
    }
}

// After an upgrade the old kernel stays and the new one sits beside it: later starts load the
// new one again, write nothing and say nothing. A damaged copy under the versioned name is
// written again.
TEST(InstallFolder, LaterStartsReuseTheKernelWrittenBeside) {
    TempDir dir;
    const std::string home = dir.File("home");
    const std::string old_kernel = ForeignLibrary();
    dir.Write("home/PellagoUtil.so", old_kernel);
    { const KernelBinding first(home, Images()); }
    {
        const KernelBinding again(home, Images());
        EXPECT_EQ(again.LoadedPath(), home + "/" + Versioned());
        EXPECT_EQ(again.Messages(), std::vector<std::string>{});
    }
    dir.Write("home/" + Versioned(), "damaged");
    const KernelBinding repaired(home, Images());
    EXPECT_EQ(repaired.BoundCount(), pellago::kExportSlots) << repaired.Error();
    EXPECT_TRUE(ReadFile(home + "/" + Versioned()) == KernelImage());
    EXPECT_TRUE(ReadFile(home + "/PellagoUtil.so") == old_kernel);
    EXPECT_EQ(ListFolder(home),
              (std::vector<std::string>{Versioned(), "PellagoUtil.so", "config.ini"}));
}

// A folder that someone else can change is not used at all: nothing is written or loaded, and
// the line says why. So is a folder that cannot be made, with the system's reason.
TEST(InstallFolder, FolderNotOwnedOrNotMadeIsRefusedWithTheReason) {
    struct Row {
        const char* name;
        std::function<void(const TempDir&)> make;  // makes dir/home (or not)
        const char* message;
    };
    const Row rows[] = {
        {"writable by all",
         [](const TempDir& dir) {
             dir.Write("home/PellagoUtil.so", "swapped by another user");
             ::chmod(dir.File("home").c_str(), 0777);
         },
         "the folder can be written by group or others (mode 0777)"},
        {"writable by the group",
         [](const TempDir& dir) {
             ::mkdir(dir.File("home").c_str(), 0700);
             ::chmod(dir.File("home").c_str(), 0770);
         },
         "the folder can be written by group or others (mode 0770)"},
        {"made by nobody",
         [](const TempDir& dir) {
             ::mkdir(dir.File("home").c_str(), 0755);
             if (::chown(dir.File("home").c_str(), Nobody(), -1) != 0) std::abort();
         },
         "the folder is owned by uid"},
        {"a file", [](const TempDir& dir) { dir.Write("home", "x"); }, "is not a folder"},
        {"below a file", [](const TempDir& dir) { dir.Write("file", "x"); },
         "cannot create the install folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "made by nobody" && Nobody() < 0) continue;
        TempDir dir;
        row.make(dir);
        const std::string home =
            std::string(row.name) == "below a file" ? dir.File("file/home") : dir.File("home");
        const std::vector<std::string> before = ListFolder(home);
        const KernelBinding binding(home, Images());
        EXPECT_FALSE(binding.IsLoaded());
        EXPECT_EQ(binding.BoundCount(), 0u);
        EXPECT_EQ(ListFolder(home), before) << "nothing is written there";
        ASSERT_EQ(binding.Messages().size(), 1u) << Joined(binding.Messages());
        EXPECT_NE(binding.Messages()[0].find(row.message), std::string::npos)
            << binding.Messages()[0];
        EXPECT_NE(binding.Messages()[0].find(home), std::string::npos);
        if (std::string(row.name) == "below a file") {
            EXPECT_NE(binding.Messages()[0].find("Not a directory"), std::string::npos);
        }
    }
}

// A library that lacks a kernel function is no kernel: it is unloaded and nothing is bound,
// rather than calls answering 0 as if they had worked.
TEST(InstallFolder, KernelLackingFunctionsIsNotLoaded) {
    TempDir dir;
    const KernelBinding binding(dir.File("home"), {Bytes(ForeignLibrary()), Bytes(ConfigImage())});
    EXPECT_FALSE(binding.IsLoaded());
    EXPECT_EQ(binding.BoundCount(), 0u);
    EXPECT_EQ(binding.Error(), dir.File("home/PellagoUtil.so") + " lacks VLK_Context_Init and " +
                                   std::to_string(pellago::kExportSlots - 1) + " more: not loaded");
}

// Only a whole ELF shared object is ever handed to dlopen: a cut one would be mapped past the
// end of its file (SIGBUS in every host).
TEST(InstallFolder, ElfProblemFindsCutAndForeignImages) {
    const std::string& image = KernelImage();
    struct Row {
        const char* name;
        std::string bytes;
        const char* problem;  // part of the text; "" for none
    };
    const Row rows[] = {
        {"whole kernel", image, ""},
        {"another shared library", ForeignLibrary(), ""},
        {"one byte short", image.substr(0, image.size() - 1), "outside the file"},
        {"half", image.substr(0, image.size() / 2), "cut short"},
        {"header only", image.substr(0, 64), "program headers outside the file"},
        {"shorter than a header", image.substr(0, 20), "shorter than an ELF header"},
        {"text", std::string(4096, 'x'), "not an ELF file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string problem = pellago::ElfProblem(Bytes(row.bytes));
        if (*row.problem == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
        }
    }
}

// Write failures carry the system's reason for the step that failed.
TEST(InstallFolder, WritesReportTheirOwnErrno) {
    TempDir dir;
    const std::string bytes = "abc";
    EXPECT_EQ(pellago::WriteNewFile(dir.File("missing/f"), Bytes(bytes)), ENOENT);
    EXPECT_EQ(pellago::ReplaceFile(dir.File("missing/f"), Bytes(bytes)), ENOENT);
    dir.Write("there", "kept");
    EXPECT_EQ(pellago::WriteNewFile(dir.File("there"), Bytes(bytes)), EEXIST);
    EXPECT_EQ(ReadFile(dir.File("there")), "kept");
    EXPECT_EQ(pellago::ReplaceFile(dir.File("there"), Bytes(bytes)), 0);
    EXPECT_EQ(ReadFile(dir.File("there")), "abc");
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"there"});
}

}  // namespace
