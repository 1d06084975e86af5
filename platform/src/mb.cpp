#include "mb.h"

#include "platform.h"
#include "runtime.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace kestrum {

MemoryBlock::MemoryBlock(std::shared_ptr<MemoryBlocks> owner, uint32_t handle, std::unique_ptr<uint8_t[]> bytes,
                         size_t size)
    : owner_(std::move(owner)), handle_(handle), bytes_(std::move(bytes)), size_(size) {}

MemoryBlock::~MemoryBlock() { owner_->forget(handle_, std::move(bytes_), size_); }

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

}  // namespace

std::shared_ptr<MemoryBlocks> MemoryBlocks::create() {
    keep_large_buffers_mapped();
    return std::shared_ptr<MemoryBlocks>(new MemoryBlocks());
}

BlockPtr MemoryBlocks::allocate(size_t size) {
    std::unique_ptr<uint8_t[]> bytes;
    Buffers dropped;  // freed outside the lock
    uint32_t handle = 0;
    {
        std::lock_guard lock(mutex_);
        IdleBuffers &idle = idle_[size];
        idle.asked = true;
        if (!idle.buffers.empty()) {
            bytes = std::move(idle.buffers.back());
            idle.buffers.pop_back();
        }
        idle.low_water = std::min(idle.low_water, idle.buffers.size());
        if (++allocations_ % kWindow == 0) end_window(dropped);
        do {
            handle = next_handle_++;
        } while (handle == 0 || live_.count(handle));
    }
    if (!dropped.empty()) {
        dropped.clear();
#ifdef __GLIBC__
        malloc_trim(0);  // the allocator would keep the freed pages for itself
#endif
    }
    if (!bytes) {
        bytes.reset(new (std::nothrow) uint8_t[size]);
        if (!bytes) return nullptr;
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
        block = std::make_shared<MemoryBlock>(shared_from_this(), handle, std::move(bytes), size);
    } catch (const std::bad_alloc &) {
        std::lock_guard lock(mutex_);
        live_.erase(handle);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    live_[handle] = block.get();
    return block;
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

void MemoryBlocks::forget(uint32_t handle, std::unique_ptr<uint8_t[]> bytes, size_t size) noexcept {
    std::lock_guard lock(mutex_);
    live_.erase(handle);
    // A size no longer asked for has no entry: its buffer is freed, after the lock, with `bytes`; and
    // so is one that memory is too short to keep.
    if (const auto it = idle_.find(size); it != idle_.end() && it->second.buffers.size() < kIdlePerSize) {
        try {
            it->second.buffers.push_back(std::move(bytes));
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
