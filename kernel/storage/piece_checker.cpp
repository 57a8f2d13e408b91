#include "kernel/storage/piece_checker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/net/sha1.h"
#include "kernel/storage/piece_store.h"

namespace vlk {

namespace {

constexpr size_t kBuffers = 3;
constexpr uint32_t kPauseEverySlots = 50;
constexpr uint64_t kPauseMinBytes = uint64_t{32} << 20;

// A run of consecutive slots read from disk; valid[k] tells whether slot first + k was read.
struct Chunk {
    uint32_t first = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> valid;
};

// Buffers travel reader -> hasher through `ready` and back through `free`.
class ChunkQueue {
public:
    explicit ChunkQueue(size_t buffers) {
        for (size_t i = 0; i < buffers; ++i) free_.push_back(std::make_unique<Chunk>());
    }
    std::unique_ptr<Chunk> TakeFree() { return Pop(free_); }
    std::unique_ptr<Chunk> TakeReady() { return Pop(ready_); }
    void PutReady(std::unique_ptr<Chunk> chunk) { Push(ready_, std::move(chunk)); }
    void PutFree(std::unique_ptr<Chunk> chunk) { Push(free_, std::move(chunk)); }
    // Wakes both sides for good; Take* then return null once their list is empty.
    void Stop() {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    using List = std::deque<std::unique_ptr<Chunk>>;
    std::unique_ptr<Chunk> Pop(List& list) {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [&] { return !list.empty() || stopped_; });
        if (list.empty()) return nullptr;
        std::unique_ptr<Chunk> chunk = std::move(list.front());
        list.pop_front();
        return chunk;
    }
    void Push(List& list, std::unique_ptr<Chunk> chunk) {
        std::lock_guard<std::mutex> guard(mutex_);
        list.push_back(std::move(chunk));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    List free_;
    List ready_;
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
    FileSet& files = store.files();
    SlotMap& slots = store.slots();
    const uint32_t per_chunk =
        static_cast<uint32_t>(std::max<uint64_t>(1, kReadBytes / piece_length));
    auto slot_length = [&](uint32_t s) {
        return static_cast<uint32_t>(
            std::min<uint64_t>(piece_length, total - uint64_t{s} * piece_length));
    };

    ChunkQueue queue(kBuffers);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (uint32_t first = 0; first < count && !stop.load(); first += per_chunk) {
            std::unique_ptr<Chunk> chunk = queue.TakeFree();
            if (!chunk) return;
            chunk->first = first;
            chunk->count = std::min(per_chunk, count - first);
            const uint64_t begin = uint64_t{first} * piece_length;
            const uint64_t end =
                std::min<uint64_t>(total, uint64_t{first + chunk->count} * piece_length);
            chunk->bytes.resize(static_cast<size_t>(end - begin));
            chunk->valid.assign(chunk->count, 0);
            if (files.IsRangeOnDisk(begin, end - begin)) {
                uint64_t got = end - begin;
                if (files.Read(begin, chunk->bytes.data(), got)) {
                    for (uint32_t k = 0; k < chunk->count; ++k) {
                        const uint64_t slot_end =
                            uint64_t{k} * piece_length + slot_length(first + k);
                        chunk->valid[k] = slot_end <= got;
                    }
                }
            } else {
                for (uint32_t k = 0; k < chunk->count; ++k) {
                    const uint64_t offset = uint64_t{first + k} * piece_length;
                    const uint32_t length = slot_length(first + k);
                    if (!files.IsRangeOnDisk(offset, length)) continue;
                    uint64_t got = length;
                    chunk->valid[k] =
                        files.Read(offset, chunk->bytes.data() + uint64_t{k} * piece_length, got) &&
                        got == length;
                }
            }
            queue.PutReady(std::move(chunk));
        }
    });

    // Region pieces by hash, built the first time a region slot does not hold its own piece.
    std::unordered_map<std::string_view, std::vector<int32_t>> by_hash;
    auto candidates = [&](std::string_view hash) -> const std::vector<int32_t>* {
        if (by_hash.empty()) {
            for (uint32_t p = 0; p < count; ++p) {
                if (slots.InRegion(static_cast<int32_t>(p))) {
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
    uint32_t done = 0;
    while (done < count) {
        std::unique_ptr<Chunk> chunk = queue.TakeReady();
        if (!chunk) break;
        for (uint32_t k = 0; k < chunk->count && finished; ++k) {
            const uint32_t s = chunk->first + k;
            const int32_t slot = static_cast<int32_t>(s);
            const uint32_t length = slot_length(s);
            if (chunk->valid[k]) {
                const Sha1Hash h = Sha1Of(chunk->bytes.data() + uint64_t{k} * piece_length, length);
                const std::string_view hash(reinterpret_cast<const char*>(h.data()), h.size());
                int32_t match = -1;
                if (hash == store.PieceHash(s) && !found[s]) {
                    match = slot;
                } else if (slots.InRegion(slot)) {
                    if (const std::vector<int32_t>* list = candidates(hash)) {
                        for (int32_t p : *list) {
                            if (!found[static_cast<size_t>(p)] && slots.MayHold(slot, p)) {
                                match = p;
                                break;
                            }
                        }
                    }
                }
                if (match >= 0) {
                    found[static_cast<size_t>(match)] = 1;
                    store.MarkFoundByCheck(slot, match);
                }
                since_pause += length;
            }
            store.CountChecked(length);
            ++done;
            if (!KeepRunning(run_event)) {
                finished = false;
                break;
            }
            if (s % kPauseEverySlots == 0 && since_pause >= kPauseMinBytes) {
                since_pause = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        queue.PutFree(std::move(chunk));
        if (!finished) break;
    }
    stop = true;
    queue.Stop();
    reader.join();
    return finished && done == count;
}

}  // namespace vlk
