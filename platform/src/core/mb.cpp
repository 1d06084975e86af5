#include "mb.h"

#include "platform.h"
#include "runtime.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace kestrum {

MemoryBlock::MemoryBlock(std::shared_ptr<MemoryBlocks> owner, uint32_t handle, std::unique_ptr<uint8_t[]> bytes,
                         size_t size, BlockContents previous)
    : owner_(std::move(owner)), handle_(handle), bytes_(std::move(bytes)), size_(size), previous_(previous) {}

MemoryBlock::~MemoryBlock() {
    owner_->forget(handle_, std::move(bytes_), size_,
                   exposed_.load(std::memory_order_relaxed) ? BlockContents{} : contents_);
}

namespace {

// glibc raises its mmap threshold whenever a mapped block is freed; from then on, frame-sized buffers
// (the pool's and the codecs') come from its heaps, and a run that keeps changing picture sizes leaves
// them fragmented: its memory creeps up from one size change to the next. Fixed at the default, the
// threshold keeps every large buffer a mapping of its own, given back whole when it is freed.
void keep_large_buffers_mapped() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

// A fresh buffer's pages are mapped on their first write, one fault each (some 760 for a 1080p frame):
// asked for in one call where the kernel can, or written once, so that this happens where the buffer
// is made and not in the middle of a picture.
void touch_pages(uint8_t *bytes, size_t size) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + size) & ~(page - 1);
    if (end <= first) return;  // not a page of its own: the heap's pages are in memory already
#ifdef MADV_POPULATE_WRITE
    if (madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
#endif
    std::memset(bytes, 0, size);
}

}  // namespace

std::shared_ptr<MemoryBlocks> MemoryBlocks::create() {
    keep_large_buffers_mapped();
    return std::shared_ptr<MemoryBlocks>(new MemoryBlocks());
}

BlockPtr MemoryBlocks::allocate(size_t size) {
    IdleBuffer reused;
    Buffers dropped;  // freed outside the lock
    uint32_t handle = 0;
    try {
        std::lock_guard lock(mutex_);
        IdleBuffers &idle = idle_[size];
        idle.asked = true;
        if (!idle.buffers.empty()) {
            const auto known = std::find_if(idle.buffers.rbegin(), idle.buffers.rend(),
                                            [](const IdleBuffer &b) { return b.contents.kind != 0; });
            const auto chosen = known != idle.buffers.rend() ? std::prev(known.base()) : std::prev(idle.buffers.end());
            reused = std::move(*chosen);
            idle.buffers.erase(chosen);
        }
        idle.low_water = std::min(idle.low_water, idle.buffers.size());
        if (++allocations_ % kWindow == 0) end_window(dropped);
        do {
            handle = next_handle_++;
        } while (handle == 0 || live_.count(handle));
    } catch (const std::bad_alloc &) {
        return nullptr;  // no memory for the size's entry, or to set idle buffers aside
    }
    if (!dropped.empty()) {
        dropped.clear();
#ifdef __GLIBC__
        malloc_trim(0);  // the allocator would keep the freed pages for itself
#endif
    }
    if (!reused.bytes) {
        reused.bytes.reset(new (std::nothrow) uint8_t[size]);
        if (!reused.bytes) return nullptr;
        touch_pages(reused.bytes.get(), size);
    }
    // The handle's entry first: once the block exists, its destructor must find it (it may not
    // allocate while an exception unwinds).
    try {
        std::lock_guard lock(mutex_);
        live_.emplace(handle, nullptr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    BlockPtr block;
    try {
        block =
            std::make_shared<MemoryBlock>(shared_from_this(), handle, std::move(reused.bytes), size, reused.contents);
    } catch (const std::bad_alloc &) {
        std::lock_guard lock(mutex_);
        live_.erase(handle);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    live_[handle] = block.get();
    return block;
}

void MemoryBlocks::reserve(size_t size, size_t count) {
    // Blocks held at once, each a buffer of its own; let go together, their buffers wait idle.
    std::vector<BlockPtr> held;
    try {
        for (size_t i = 0; i < count; ++i) {
            if (BlockPtr block = allocate(size)) held.push_back(std::move(block));
        }
    } catch (const std::bad_alloc &) {
        // Nothing is lost: the blocks are made when they are asked for, or fail there as they would.
    }
}

void MemoryBlocks::end_window(Buffers &out) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        IdleBuffers &idle = it->second;
        const size_t unused = idle.asked ? idle.low_water : idle.buffers.size();
        for (size_t i = 0; i < unused; ++i) {
            out.push_back(std::move(idle.buffers.back()));
            idle.buffers.pop_back();
        }
        if (!idle.asked) {
            it = idle_.erase(it);
            continue;
        }
        idle.low_water = idle.buffers.size();
        idle.asked = false;
        ++it;
    }
}

void *MemoryBlocks::resolve_lent(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = live_.find(handle);
    if (it == live_.end() || !it->second->is_lent()) return nullptr;
    return it->second->data();
}

size_t MemoryBlocks::idle_bytes() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto &[size, idle] : idle_) total += size * idle.buffers.size();
    return total;
}

void MemoryBlocks::forget(uint32_t handle, std::unique_ptr<uint8_t[]> bytes, size_t size,
                          const BlockContents &contents) noexcept {
    std::lock_guard lock(mutex_);
    live_.erase(handle);
    // A size no longer asked for has no entry: its buffer is freed, after the lock, with `bytes`; and
    // so is one that memory is too short to keep.
    if (const auto it = idle_.find(size); it != idle_.end() && it->second.buffers.size() < kIdlePerSize) {
        try {
            it->second.buffers.push_back({std::move(bytes), contents});
        } catch (const std::bad_alloc &) {
        }
    }
}

}  // namespace kestrum

// The trace's status of this call is 1 for an address, 0 for none.
extern "C" void *QM_MPI_MB_Handle2VirAddr(uint32_t handle) {
    void *address = nullptr;
    kestrum::traced_call(kestrum::Call::MB_Handle2VirAddr, {handle}, {}, [&]() -> int32_t {
        if (auto platform = kestrum::Platform::current()) address = platform->memory().resolve_lent(handle);
        return address ? 1 : 0;
    });
    return address;
}
