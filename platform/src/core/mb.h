// Memory blocks: the platform's buffers, each known by a 32-bit handle. A block's address can be
// looked up by its handle only while the block is lent to the program (a camera frame, a stream's
// pack); once the program gives it back the handle no longer resolves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrum {

class MemoryBlocks;

// What a buffer's bytes hold, in the terms of the block that wrote them, so that a writer handed a
// buffer it wrote before can change only what differs. A `kind` of 0: nothing known.
struct BlockContents {
    uint64_t kind = 0;     // the writer and its layout
    uint64_t picture = 0;  // which picture of that kind

    bool operator==(const BlockContents &) const = default;
};

class MemoryBlock {
public:
    MemoryBlock(std::shared_ptr<MemoryBlocks> owner, uint32_t handle, std::unique_ptr<uint8_t[]> bytes, size_t size,
                BlockContents previous);
    ~MemoryBlock();
    MemoryBlock(const MemoryBlock &) = delete;
    MemoryBlock &operator=(const MemoryBlock &) = delete;

    uint32_t handle() const { return handle_; }
    uint8_t *data() { return bytes_.get(); }
    const uint8_t *data() const { return bytes_.get(); }
    size_t size() const { return size_; }

    // What the buffer held when it was handed out (kind 0 for a fresh buffer).
    const BlockContents &previous_contents() const { return previous_; }
    // Said by its writer once the bytes hold `contents`; kept with the buffer when it is freed. A
    // block lent to the program may be written by it: its contents are not known any more.
    void set_contents(const BlockContents &contents) { contents_ = contents; }

    void lend() {
        exposed_.store(true, std::memory_order_relaxed);
        lent_.fetch_add(1, std::memory_order_acq_rel);
    }
    void give_back() { lent_.fetch_sub(1, std::memory_order_acq_rel); }
    bool is_lent() const { return lent_.load(std::memory_order_acquire) > 0; }

private:
    std::shared_ptr<MemoryBlocks> owner_;
    uint32_t handle_;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
    BlockContents previous_;
    BlockContents contents_;
    std::atomic<bool> exposed_{false};
    std::atomic<int> lent_{0};
};

using BlockPtr = std::shared_ptr<MemoryBlock>;

// Hands out blocks and keeps freed buffers for reuse, so that a steady stream of same-sized frames
// does not allocate per frame. It keeps only what was used lately: buffers that stayed idle for a
// whole window of allocations (a few seconds of frames and packs) are freed, so that neither a
// burst of frames in flight nor a picture size the program has moved away from holds memory for
// the rest of the run. Of the freed buffers of a size, the latest one whose contents are known is
// handed out first.
class MemoryBlocks : public std::enable_shared_from_this<MemoryBlocks> {
public:
    static std::shared_ptr<MemoryBlocks> create();

    BlockPtr allocate(size_t size);  // null when out of memory
    // Makes `count` buffers of `size` ready in advance, their pages already in memory, so that the
    // first blocks of a stream of that size cost no more than the rest.
    void reserve(size_t size, size_t count);
    void *resolve_lent(uint32_t handle) const;
    size_t idle_bytes() const;  // held in freed buffers kept for reuse

private:
    friend class MemoryBlock;
    MemoryBlocks() = default;
    void forget(uint32_t handle, std::unique_ptr<uint8_t[]> bytes, size_t size, const BlockContents &contents) noexcept;

    struct IdleBuffer {
        std::unique_ptr<uint8_t[]> bytes;
        BlockContents contents;
    };
    using Buffers = std::vector<IdleBuffer>;
    struct IdleBuffers {
        Buffers buffers;
        size_t low_water = 0;  // fewest buffers idle at once in this window
        bool asked = false;    // asked for in this window
    };
    // At the end of a window: moves every buffer that stayed idle throughout it to `out`, and forgets
    // the sizes nobody asked for.
    void end_window(Buffers &out);

    static constexpr size_t kIdlePerSize = 8;
    static constexpr uint64_t kWindow = 256;  // allocations
    mutable std::mutex mutex_;
    uint32_t next_handle_ = 1;
    uint64_t allocations_ = 0;
    std::unordered_map<uint32_t, MemoryBlock *> live_;
    std::map<size_t, IdleBuffers> idle_;
};

}  // namespace kestrum
