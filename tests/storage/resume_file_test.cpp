#include "kernel/storage/resume_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/platform/error_text.h"
#include "kernel/storage/download_storage.h"
#include "kernel/storage/file_ops.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/test_torrent.h"

namespace vlk {
namespace {

using test::TempDir;
using test::TestFile;

constexpr uint32_t kPiece = 32768;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string text = test::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ResumeFileTest, LayoutIsExactAndEveryAlteredByteIsRejected) {
    const std::vector<uint64_t> fingerprints = {0x1122334455667788ull, kMissingFileFingerprint};
    const std::vector<uint8_t> blob = {9, 8, 7};
    const std::vector<uint8_t> image = EncodeResumeFile(fingerprints, blob);
    ASSERT_EQ(image.size(), 32u + 16 + 3);
    const uint8_t header[] = {0x87, 0x02, 0x00, 0x01, 2,    0,    0,    0,    3,    0,
                              0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), image.begin() + 20));
    EXPECT_EQ(Sha1Of(image.data() + 20, image.size() - 20),
              (Sha1Hash{image[0],  image[1],  image[2],  image[3],  image[4],  image[5],  image[6],
                        image[7],  image[8],  image[9],  image[10], image[11], image[12], image[13],
                        image[14], image[15], image[16], image[17], image[18], image[19]}));

    std::vector<uint64_t> fp_out;
    std::vector<uint8_t> blob_out;
    ASSERT_TRUE(DecodeResumeFile(image.data(), image.size(), fp_out, blob_out));
    EXPECT_EQ(fp_out, fingerprints);
    EXPECT_EQ(blob_out, blob);

    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> altered = image;
        altered[i] ^= 0x10;
        EXPECT_FALSE(DecodeResumeFile(altered.data(), altered.size(), fp_out, blob_out)) << i;
    }
    std::vector<uint8_t> longer = image;
    longer.push_back(0);
    EXPECT_FALSE(DecodeResumeFile(longer.data(), longer.size(), fp_out, blob_out));
    EXPECT_FALSE(DecodeResumeFile(image.data(), 27, fp_out, blob_out));
    EXPECT_TRUE(fp_out.empty() && blob_out.empty());

    TempDir dir;
    ASSERT_TRUE(WriteResumeFile(dir.File("r.dat"), fingerprints, blob).ok());
    EXPECT_EQ(ReadBytes(dir.File("r.dat")), image);
    EXPECT_FALSE(ReadResumeFile(dir.File("missing.dat"), fp_out, blob_out));

    // A folder that does not exist: the failed step and its errno come back, nothing is made.
    const FileWriteResult failed = WriteResumeFile(dir.File("none/r.dat"), fingerprints, blob);
    EXPECT_EQ(failed.error, ENOENT);
    EXPECT_STREQ(failed.operation, "create");
    EXPECT_FALSE(FileExists(dir.File("none")));
}

// Waits for a forked child and returns its exit code (-1 when it did not exit by itself).
int WaitForChild(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A download of two files (the first large enough for a region) with a torrent file and a
// resume path in one temp folder.
struct ResumeFixture {
    ResumeFixture() {
        data = test::MakeData(9 * kPiece + 5000, 11);
        files = {{"big.bin", 8 * kPiece + 100}, {"small.bin", kPiece + 4900}};
        torrent = dir.Write(
            "t.torrent", test::TorrentBytes("t", files, kPiece, test::PieceHashes(data, kPiece)));
        resume = dir.File("t.resume");
    }
    // Settings whose [Settings_IntType] section holds lines, kept by the fixture.
    const SettingsStore* IntSettings(const std::string& lines) {
        const std::string ini = dir.Write("c.ini", "[Settings_IntType]\n" + lines);
        EXPECT_TRUE(settings.Load(ini.c_str()));
        return &settings;
    }
    StorageOpenResult Open(DownloadStorage& storage, const SettingsStore* settings = nullptr,
                           bool skip_resume = false) {
        return storage.Open(torrent, nullptr, settings, nullptr, {}, dir.File("dl"), resume, "", 0,
                            skip_resume);
    }
    // Downloads pieces through the store after a check, then closes (writing the resume file).
    void DownloadAndClose(const std::vector<uint32_t>& pieces, bool partial_piece = false) {
        DownloadStorage storage;
        ASSERT_EQ(Open(storage), StorageOpenResult::kOk);
        ASSERT_TRUE(storage.CheckAll());
        test::FakeBlockSource peer(storage.store(), data);
        for (uint32_t p : pieces) {
            ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified);
        }
        if (partial_piece) {
            ASSERT_EQ(peer.DeliverNextBlock(6), BlockWriteResult::kStored);
        }
        storage.Close();
    }

    TempDir dir;
    std::vector<uint8_t> data;
    std::vector<TestFile> files;
    std::string torrent;
    std::string resume;
    SettingsStore settings;
};

TEST(ResumeFileTest, CleanCloseRestoresWithoutReadingData) {
    ResumeFixture f;
    f.DownloadAndClose({4, 0, 9, 2}, /*partial_piece=*/true);
    ASSERT_TRUE(FileExists(f.resume));

    // Overwrite a downloaded byte but keep size and modification time: a restore that read any
    // data would notice; the restored state must still call the piece complete.
    const std::string big = f.dir.File("dl/big.bin");
    struct stat before {};
    ASSERT_EQ(::stat(big.c_str(), &before), 0);
    {
        std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put('\x00');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);

    DownloadStorage storage;
    ASSERT_EQ(f.Open(storage), StorageOpenResult::kOk);
    EXPECT_FALSE(storage.NeedsCheck());
    PieceStore& store = storage.store();
    EXPECT_EQ(store.CheckedPieces(), store.PieceCount());
    EXPECT_EQ(store.CheckedBytes(), store.TotalLength());
    for (uint32_t p = 0; p < store.PieceCount(); ++p) {
        const bool expected = p == 0 || p == 2 || p == 4 || p == 9;
        EXPECT_EQ(Inspect(store).states().IsComplete(PieceIndex(p)), expected) << p;
    }
    EXPECT_EQ(Inspect(store).states().ReceivedOf(PieceIndex(6)), 1u);  // the partly received piece
    EXPECT_EQ(Inspect(store).slots().FindSlotOf(4), 1);                // slot map restored as saved
    EXPECT_EQ(Inspect(store).progress().TotalHave(),
              3u * kPiece + (9 * kPiece + 5000 - 9 * kPiece));

    // Downloading goes on from there; the restored partial piece completes.
    test::FakeBlockSource peer(store, f.data);
    EXPECT_EQ(peer.DeliverPiece(6), BlockWriteResult::kPieceVerified);
}

TEST(ResumeFileTest, ChangedFilesOrResumeDataLeadToAFullCheck) {
    struct Row {
        const char* name;
        std::function<void(ResumeFixture&)> change;
    };
    const Row rows[] = {
        {"file touched",
         [](ResumeFixture& f) {
             const std::string path = f.dir.File("dl/big.bin");
             struct stat st {};
             ::stat(path.c_str(), &st);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec -= 5;
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         }},
        {"file grown",
         [](ResumeFixture& f) {
             std::ofstream(f.dir.File("dl/small.bin"), std::ios::app | std::ios::binary) << 'x';
         }},
        {"file deleted", [](ResumeFixture& f) { std::remove(f.dir.File("dl/small.bin").c_str()); }},
        {"resume of another torrent",
         [](ResumeFixture& f) {
             // Same file names, sizes and fingerprints, but another torrent's resume data.
             const std::vector<uint8_t> other = test::MakeData(f.data.size(), 99);
             const std::string torrent = f.dir.Write(
                 "other.torrent",
                 test::TorrentBytes("t", f.files, kPiece, test::PieceHashes(other, kPiece)));
             DownloadStorage storage;
             storage.Open(torrent, nullptr, nullptr, nullptr, {}, f.dir.File("dl"), f.resume, "", 0,
                          false);
             storage.CheckAll();
             storage.Close();
         }},
        {"state of the wrong size",
         [](ResumeFixture& f) {
             std::vector<uint64_t> fingerprints;
             std::vector<uint8_t> blob;
             ASSERT_TRUE(ReadResumeFile(f.resume, fingerprints, blob));
             blob.erase(blob.begin() + 12, blob.begin() + 16);  // one slot entry less
             blob[0] -= 4;
             ASSERT_TRUE(WriteResumeFile(f.resume, fingerprints, blob).ok());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResumeFixture f;
        f.DownloadAndClose({4, 0, 9});
        row.change(f);
        DownloadStorage storage;
        ASSERT_EQ(f.Open(storage), StorageOpenResult::kOk);
        EXPECT_TRUE(storage.NeedsCheck());
        EXPECT_EQ(Inspect(storage.store()).progress().TotalHave(), 0u);  // nothing restored
        EXPECT_EQ(storage.store().CheckedPieces(), 0u);
    }

    // One flipped byte anywhere after offset 20 of the resume file.
    ResumeFixture f;
    f.DownloadAndClose({4, 0, 9});
    const std::vector<uint8_t> image = ReadBytes(f.resume);
    for (size_t i = 20; i < image.size(); ++i) {
        std::vector<uint8_t> altered = image;
        altered[i] ^= 0x01;
        WriteBytes(f.resume, altered);
        DownloadStorage storage;
        ASSERT_EQ(f.Open(storage), StorageOpenResult::kOk);
        ASSERT_TRUE(storage.NeedsCheck()) << "byte " << i;
        storage.store().Close();  // closes without rewriting the resume file
    }
}

TEST(ResumeFileTest, ARestoredCompleteFileOutOfOrderIsOrderedBeforeItIsRenamed) {
    // Resume data may describe a complete file whose pieces sit in each other's slots (a move
    // that failed before the download stopped). Opening restores that state without reading
    // data; the file must then be put in order before it loses its temporary name, and when
    // that fails the download cannot go on and the file keeps the name.
    struct Row {
        const char* name;
        bool writes_fail;
    };
    for (const Row& row : {Row{"the moves succeed", false}, Row{"the moves fail", true}}) {
        SCOPED_TRACE(row.name);
        ResumeFixture f;
        const SettingsStore* settings = f.IntSettings("add_qln_ext_file=1\n");
        {
            DownloadStorage storage;
            ASSERT_EQ(f.Open(storage, settings), StorageOpenResult::kOk);
            ASSERT_TRUE(storage.CheckAll());
            test::FakeBlockSource peer(storage.store(), f.data);
            for (uint32_t p = 0; p < storage.store().PieceCount(); ++p) {
                ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified);
            }
        }
        // Pieces 1 and 2 of big.bin change places on disk and in the saved slot map.
        const std::string big = f.dir.File("dl/big.bin");
        std::string bytes = test::ReadFile(big);
        ASSERT_EQ(bytes.size(), f.files[0].length);
        std::swap_ranges(bytes.begin() + kPiece, bytes.begin() + 2 * kPiece,
                         bytes.begin() + 2 * kPiece);
        f.dir.Write("dl/big.bin", bytes);
        std::vector<uint64_t> fingerprints;
        std::vector<uint8_t> blob;
        ASSERT_TRUE(ReadResumeFile(f.resume, fingerprints, blob));
        Torrent torrent;
        ASSERT_TRUE(torrent.Open(f.torrent, 0, nullptr));
        ASSERT_TRUE(UnbindBlob(blob, torrent.info_hash()));
        std::swap_ranges(blob.begin() + 12 + 4, blob.begin() + 12 + 8, blob.begin() + 12 + 8);
        BindBlob(blob, torrent.info_hash());
        const std::vector<std::string> paths = {big, f.dir.File("dl/small.bin")};
        ASSERT_TRUE(WriteResumeFile(f.resume, ComputeFingerprints(paths), blob).ok());

        DownloadStorage storage;
        ASSERT_EQ(f.Open(storage, settings), StorageOpenResult::kOk);
        ASSERT_FALSE(storage.NeedsCheck());
        bool finished;
        {
            std::optional<test::NoRoomForWrites> no_room;
            if (row.writes_fail) no_room.emplace();
            finished = storage.FinishOpening();
        }
        EXPECT_EQ(finished, !row.writes_fail);
        EXPECT_EQ(storage.store().HasFailed(), row.writes_fail);
        EXPECT_EQ(storage.store().Statistics().failed, row.writes_fail);
        EXPECT_EQ(FileExists(big + ".qln!"), row.writes_fail);
        if (row.writes_fail) {
            EXPECT_FALSE(FileExists(big));
            const std::string reason = storage.LastErrorText();
            EXPECT_NE(reason.find(big + ".qln!"), std::string::npos) << reason;
            EXPECT_NE(reason.find(ErrorText(EFBIG)), std::string::npos) << reason;
        } else {
            const std::vector<uint8_t> expected(f.data.begin(), f.data.begin() + f.files[0].length);
            EXPECT_EQ(ReadBytes(big), expected);
        }
    }
}

TEST(ResumeFileTest, OtherSliceSizeKeepsOnlyCompletePieces) {
    ResumeFixture f;
    f.DownloadAndClose({1, 3}, /*partial_piece=*/true);  // saved with 16 KiB slices
    DownloadStorage storage;
    ASSERT_EQ(f.Open(storage, f.IntSettings("download_slice_size=32768\n")),
              StorageOpenResult::kOk);
    ASSERT_FALSE(storage.NeedsCheck());
    PieceStore& store = storage.store();
    EXPECT_EQ(store.SliceSize(), 32768u);
    EXPECT_TRUE(Inspect(store).states().IsComplete(PieceIndex(1)));
    EXPECT_TRUE(Inspect(store).states().IsComplete(PieceIndex(3)));
    EXPECT_EQ(Inspect(store).states().ReceivedOf(PieceIndex(6)), 0u);
    EXPECT_EQ(Inspect(store).states().StateOf(PieceIndex(6)), PieceState::kIdle);
}

TEST(ResumeFileTest, StoppedCheckWritesNoResumeData) {
    ResumeFixture f;
    test::WriteFiles(f.dir, "dl", f.files, f.data);
    ManualResetEvent run(true);
    DownloadStorage storage;
    ASSERT_EQ(storage.Open(f.torrent, nullptr, nullptr, &run, {}, f.dir.File("dl"), f.resume, "", 0,
                           false),
              StorageOpenResult::kOk);
    run.Reset();
    EXPECT_FALSE(storage.CheckAll());
    storage.Close();
    EXPECT_FALSE(FileExists(f.resume));  // a partial picture is not saved as the truth
}

TEST(ResumeFileTest, FailedSaveKeepsThePreviousFileAndIsLogged) {
    // Enough pieces (16 KiB each) for a resume file of several KiB, far longer than the log.
    constexpr uint32_t kSmallPiece = 16384;
    constexpr uint64_t kFileSizeLimit = 4096;
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(uint64_t{1000} * kSmallPiece, 21);
    const std::string torrent =
        test::WriteTorrent(dir, "t.torrent", "t.bin", {{"t.bin", data.size()}}, kSmallPiece, data,
                           /*single_file=*/true);
    const std::string resume = dir.File("t.resume");
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    LogFile log;
    log.SetName("task", false);
    ASSERT_TRUE(log.Open());
    unsetenv("VELKOR_LOG_DIR");
    auto open = [&](DownloadStorage& storage) {
        return storage.Open(torrent, &log, nullptr, nullptr, {}, dir.File("t.bin"), resume, "", 0,
                            false);
    };
    {
        // First run: nothing on disk yet; the check finds no piece and the close saves that.
        DownloadStorage storage;
        ASSERT_EQ(open(storage), StorageOpenResult::kOk);
        ASSERT_TRUE(storage.CheckAll());
    }
    const std::vector<uint8_t> previous = ReadBytes(resume);
    ASSERT_GT(previous.size(), kFileSizeLimit);

    // Second run: restores, gets one piece, and closes in a child that may write no byte beyond
    // offset 4096 of any file: the resume file fails part way with EFBIG, as a full disk would,
    // while the short log lines still fit.
    DownloadStorage storage;
    ASSERT_EQ(open(storage), StorageOpenResult::kOk);
    ASSERT_FALSE(storage.NeedsCheck());
    test::FakeBlockSource peer(storage.store(), data);
    ASSERT_EQ(peer.DeliverPiece(0), BlockWriteResult::kPieceVerified);
    storage.store().FlushAll();  // the data is on disk; only the resume file is left to write
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {kFileSizeLimit, kFileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        storage.Close();
        ::_exit(0);
    }
    ASSERT_EQ(WaitForChild(child), 0);
    storage.store().Close();  // the parent's copy closes without saving

    EXPECT_EQ(ReadBytes(resume), previous);
    for (const std::string& name : test::ListFolder(dir.path())) {
        EXPECT_NE(name.rfind(".vlk-", 0), 0u) << "temporary file left: " << name;
    }
    const std::string text = test::ReadFile(log.Path());
    const size_t failed = text.find("\tFailed to save resume file!<\n");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.rfind('\n', failed) + 1, 2), "0\t");
    const std::string reason = "\tReason: " + ErrorWithCode(EFBIG, ErrorText(EFBIG)) + " <\n";
    const size_t at = text.find(reason, failed);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.rfind('\n', at) + 1, 2), "1\t");

    // The previous file no longer matches the data file (piece 0 was written since), so the next
    // start checks and finds the piece: nothing is restored from a stale state.
    DownloadStorage reopened;
    ASSERT_EQ(open(reopened), StorageOpenResult::kOk);
    ASSERT_TRUE(reopened.NeedsCheck());
    ASSERT_TRUE(reopened.CheckAll());
    EXPECT_TRUE(Inspect(reopened.store()).states().IsComplete(PieceIndex(0)));
}

TEST(ResumeFileTest, SaveKilledMidWayLeavesOldOrNewFileWhole) {
    ResumeFixture f;
    f.DownloadAndClose({4, 0, 9});
    std::vector<uint64_t> small_fingerprints;
    std::vector<uint8_t> small_blob;
    ASSERT_TRUE(ReadResumeFile(f.resume, small_fingerprints, small_blob));
    // A large state takes long enough to write that reads and the kill land inside saves.
    const std::vector<uint64_t> large_fingerprints(1000, 7);
    const std::vector<uint8_t> large_blob = test::MakeData(8 << 20, 3);
    // Every look at the file finds one of the two states whole, never a torn or empty file.
    auto expect_whole = [&](const char* when) {
        std::vector<uint64_t> fingerprints;
        std::vector<uint8_t> blob;
        ASSERT_TRUE(ReadResumeFile(f.resume, fingerprints, blob)) << "torn resume file " << when;
        EXPECT_TRUE((fingerprints == small_fingerprints && blob == small_blob) ||
                    (fingerprints == large_fingerprints && blob == large_blob))
            << when;
    };

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves the two states in turn until killed, reporting each finished save.
            ::close(pipe_fds[0]);
            for (uint64_t i = 0;; ++i) {
                const bool large = i % 2 == 0;
                if (!WriteResumeFile(f.resume, large ? large_fingerprints : small_fingerprints,
                                     large ? large_blob : small_blob)
                         .ok() ||
                    ::write(pipe_fds[1], "s", 1) != 1) {
                    ::_exit(1);
                }
            }
        }
        ::close(pipe_fds[1]);
        // After round + 1 finished saves, read the file while the child goes on saving, then
        // kill it wherever it is.
        char done = 0;
        for (int saves = 0; saves <= round; ++saves) ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
        for (int look = 0; look < 10; ++look) expect_whole("while saving");
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child stopped saving by itself";
        ::close(pipe_fds[0]);
        expect_whole("after the kill");
    }

    // A temporary file the killed saves left behind does not disturb the next run: it checks
    // or restores, saves at close, and the run after that restores.
    {
        DownloadStorage storage;
        ASSERT_EQ(f.Open(storage), StorageOpenResult::kOk);
        if (storage.NeedsCheck()) {
            ASSERT_TRUE(storage.CheckAll());
        }
        storage.Close();
    }
    DownloadStorage storage;
    ASSERT_EQ(f.Open(storage), StorageOpenResult::kOk);
    EXPECT_FALSE(storage.NeedsCheck());
    EXPECT_TRUE(Inspect(storage.store()).states().IsComplete(PieceIndex(9)));
}

}  // namespace
}  // namespace vlk
