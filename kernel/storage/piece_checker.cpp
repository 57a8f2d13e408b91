#include "kernel/storage/piece_checker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/net/sha1.h"
#include "kernel/platform/worker_pool.h"
#include "kernel/storage/piece_store.h"

namespace vlk {

namespace {

constexpr uint32_t kPauseEverySlots = 50;
constexpr uint64_t kPauseMinBytes = uint64_t{32} << 20;

// The hashes of a run of consecutive slots; valid[k] tells whether slot first + k was read.
struct ChunkResult {
    bool done = false;
    std::vector<Sha1Hash> hashes;
    std::vector<uint8_t> valid;
};

// The read buffer of a hashing thread: it grows to the largest run read so far and is never
// zero-filled (every byte hashed was read first).
class ReadBuffer {
public:
    uint8_t* Reserve(uint64_t bytes) {
        if (bytes > size_) {
            data_.reset();
            data_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bytes));
            size_ = bytes;
        }
        return data_.get();
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    uint64_t size_ = 0;
};

bool KeepRunning(const ManualResetEvent* run_event) {
    return run_event == nullptr || run_event->IsSet();
}

}  // namespace

bool PieceChecker::Run() {
    PieceStore& store = store_;
    store.ResetPieceKnowledge();
    const uint32_t count = store.PieceCount();
    const uint32_t piece_length = store.PieceLength();
    const uint64_t total = store.TotalLength();
    if (count == 0 || piece_length == 0) return true;
    const ManualResetEvent* run_event = store.RunEvent();
    const uint32_t per_chunk =
        static_cast<uint32_t>(std::max<uint64_t>(1, kReadBytes / piece_length));
    const uint32_t chunk_count = (count - 1) / per_chunk + 1;
    auto slot_length = [&](uint32_t s) {
        return static_cast<uint32_t>(
            std::min<uint64_t>(piece_length, total - uint64_t{s} * piece_length));
    };

    // Workers take chunks in order, read and hash them; this thread applies the results in
    // slot order, so matching sees the slots in the same order as a sequential pass.
    std::vector<ChunkResult> results(chunk_count);
    std::mutex mutex;
    std::condition_variable chunk_done;
    std::atomic<uint32_t> next_chunk{0};
    std::atomic<bool> stop{false};
    std::exception_ptr fault;  // the first exception of a worker, under mutex
    auto hash_chunk = [&](uint32_t c, ReadBuffer& buffer) {
        const uint32_t first = c * per_chunk;
        const uint32_t n = std::min(per_chunk, count - first);
        const uint64_t begin = uint64_t{first} * piece_length;
        const uint64_t end = std::min<uint64_t>(total, uint64_t{first + n} * piece_length);
        if (chunk_hook_) chunk_hook_(first);
        std::vector<uint8_t> valid(n, 0);
        std::vector<Sha1Hash> hashes(n);
        // Memory is taken only for bytes that are on disk, and the read fills it: a torrent
        // whose pieces are huge and whose files are absent costs nothing here.
        if (store.IsRangeOnDisk(begin, end - begin)) {
            uint8_t* bytes = buffer.Reserve(end - begin);
            uint64_t got = end - begin;
            if (store.ReadRange(begin, bytes, got)) {
                for (uint32_t k = 0; k < n; ++k) {
                    const uint64_t at = uint64_t{k} * piece_length;
                    valid[k] = at + slot_length(first + k) <= got;
                    if (valid[k]) hashes[k] = Sha1Of(bytes + at, slot_length(first + k));
                }
            }
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                const uint64_t offset = uint64_t{first + k} * piece_length;
                const uint32_t length = slot_length(first + k);
                if (!store.IsRangeOnDisk(offset, length)) continue;
                uint8_t* bytes = buffer.Reserve(length);
                uint64_t got = length;
                valid[k] = store.ReadRange(offset, bytes, got) && got == length;
                if (valid[k]) hashes[k] = Sha1Of(bytes, length);
            }
        }
        std::lock_guard<std::mutex> guard(mutex);
        results[c].hashes = std::move(hashes);
        results[c].valid = std::move(valid);
        results[c].done = true;
        chunk_done.notify_all();
    };
    // The thread entry of a worker: nothing may leave it. A fault (an allocation that fails)
    // stops the pass and is handed to the calling thread, which rethrows it after the join.
    auto work = [&]() noexcept {
        try {
            ReadBuffer buffer;
            for (;;) {
                const uint32_t c = next_chunk.fetch_add(1);
                if (c >= chunk_count || stop.load()) return;
                hash_chunk(c, buffer);
            }
        } catch (...) {
            stop = true;
            std::lock_guard<std::mutex> guard(mutex);
            if (!fault) fault = std::current_exception();
            chunk_done.notify_all();
        }
    };
    const unsigned workers =
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxHashThreads);
    // The hashing runs on the process-wide pool it shares with the torrent maker. However this
    // function is left, the guard (destroyed first) stops the claims, then the handles drop the
    // jobs that never started and wait for the running ones, which use this stack frame.
    std::vector<JobHandle> jobs;
    struct StopOnExit {
        std::atomic<bool>& stop;
        ~StopOnExit() { stop = true; }
    } stop_on_exit{stop};
    for (unsigned i = 0; i < std::min<unsigned>(workers, chunk_count); ++i) {
        if (JobHandle job = HashingPool().Submit(work); job.valid()) jobs.push_back(std::move(job));
    }
    // This thread hashes a chunk itself when no job has claimed it yet (the pool is busy with
    // another check or make), so a busy pool slows the pass down but never stalls it.
    ReadBuffer own_buffer;

    // Region pieces by hash, built the first time a region slot does not hold its own piece.
    std::unordered_map<std::string_view, std::vector<int32_t>> by_hash;
    auto candidates = [&](std::string_view hash) -> const std::vector<int32_t>* {
        if (by_hash.empty()) {
            for (uint32_t p = 0; p < count; ++p) {
                if (store.PieceInRegion(PieceIndex(p))) {
                    by_hash[store.PieceHash(p)].push_back(static_cast<int32_t>(p));
                }
            }
        }
        auto it = by_hash.find(hash);
        return it == by_hash.end() ? nullptr : &it->second;
    };
    std::vector<uint8_t> found(count, 0);

    bool finished = true;
    uint64_t since_pause = 0;
    for (uint32_t c = 0; c < chunk_count && finished; ++c) {
        // Every chunk before c is applied, so c is unclaimed exactly when next_chunk is c.
        if (uint32_t expected = c; next_chunk.compare_exchange_strong(expected, c + 1)) {
            hash_chunk(c, own_buffer);
        }
        ChunkResult chunk;
        {
            std::unique_lock<std::mutex> guard(mutex);
            chunk_done.wait(guard, [&] { return results[c].done || fault; });
            if (!results[c].done) break;
            chunk = std::move(results[c]);
        }
        const uint32_t first = c * per_chunk;
        for (uint32_t k = 0; k < chunk.valid.size(); ++k) {
            const uint32_t s = first + k;
            const int32_t slot = static_cast<int32_t>(s);
            const uint32_t length = slot_length(s);
            if (chunk.valid[k]) {
                const std::string_view hash(reinterpret_cast<const char*>(chunk.hashes[k].data()),
                                            chunk.hashes[k].size());
                int32_t match = -1;
                if (hash == store.PieceHash(s) && !found[s]) {
                    match = slot;
                } else if (store.SlotInRegion(SlotIndex(s))) {
                    if (const std::vector<int32_t>* list = candidates(hash)) {
                        for (int32_t p : *list) {
                            if (!found[static_cast<size_t>(p)] &&
                                store.SlotMayHold(SlotIndex(s),
                                                  PieceIndex(static_cast<uint32_t>(p)))) {
                                match = p;
                                break;
                            }
                        }
                    }
                }
                if (match >= 0) {
                    found[static_cast<size_t>(match)] = 1;
                    store.MarkFoundByCheck(SlotIndex(s), PieceIndex(static_cast<uint32_t>(match)));
                }
                since_pause += length;
            }
            store.CountChecked(length);
            if (!KeepRunning(run_event)) {
                finished = false;
                break;
            }
            if (s % kPauseEverySlots == 0 && since_pause >= kPauseMinBytes) {
                since_pause = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    stop = true;
    jobs.clear();
    // Every job has ended, so fault is no longer written.
    if (fault) std::rethrow_exception(fault);
    return finished;
}

}  // namespace vlk
