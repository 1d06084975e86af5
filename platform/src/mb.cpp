#include "mb.h"

#include "platform.h"
#include "runtime.h"

#include <new>

namespace kestrum {

MemoryBlock::MemoryBlock(std::shared_ptr<MemoryBlocks> owner, uint32_t handle, std::unique_ptr<uint8_t[]> bytes,
                         size_t size)
    : owner_(std::move(owner)), handle_(handle), bytes_(std::move(bytes)), size_(size) {}

MemoryBlock::~MemoryBlock() { owner_->forget(handle_, std::move(bytes_), size_); }

std::shared_ptr<MemoryBlocks> MemoryBlocks::create() { return std::shared_ptr<MemoryBlocks>(new MemoryBlocks()); }

BlockPtr MemoryBlocks::allocate(size_t size) {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t handle = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto it = idle_.find(size); it != idle_.end() && !it->second.empty()) {
            bytes = std::move(it->second.back());
            it->second.pop_back();
        }
        do {
            handle = next_handle_++;
        } while (handle == 0 || live_.count(handle));
    }
    if (!bytes) {
        bytes.reset(new (std::nothrow) uint8_t[size]);
        if (!bytes) return nullptr;
    }
    auto block = std::make_shared<MemoryBlock>(shared_from_this(), handle, std::move(bytes), size);
    std::lock_guard lock(mutex_);
    live_[handle] = block.get();
    return block;
}

void *MemoryBlocks::resolve_lent(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = live_.find(handle);
    if (it == live_.end() || !it->second->is_lent()) return nullptr;
    return it->second->data();
}

void MemoryBlocks::forget(uint32_t handle, std::unique_ptr<uint8_t[]> bytes, size_t size) {
    std::lock_guard lock(mutex_);
    live_.erase(handle);
    auto &idle = idle_[size];
    if (idle.size() < kIdlePerSize) idle.push_back(std::move(bytes));
}

}  // namespace kestrum

extern "C" void *QM_MPI_MB_Handle2VirAddr(uint32_t handle) {
    void *address = nullptr;
    kestrum::traced_call("QM_MPI_MB_Handle2VirAddr", {handle}, {}, [&]() -> int32_t {
        if (auto platform = kestrum::Platform::current()) address = platform->memory().resolve_lent(handle);
        return address ? 1 : 0;
    });
    return address;
}
