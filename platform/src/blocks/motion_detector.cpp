#include "motion_detector.h"

#include <algorithm>
#include <cstdlib>

namespace kestrum {
namespace {

constexpr int kUnitShift = 16;  // luma means in steps of 1/65536
constexpr uint16_t kMaxStill = UINT16_MAX;

int cells_for(int pixels, int cell) {
    return (pixels + cell - 1) / cell;
}

}  // namespace

int MotionDetector::cell_side(int frame_width) {
    return std::clamp(frame_width / kCellsAcross, kMinCell, kMaxCell);
}

std::optional<std::vector<IvsRegion>> MotionDetector::analyse(const LumaPlane &luma) {
    if (luma.width != frame_width_ || luma.height != frame_height_ || current_.empty()) {
        restart(luma);
        return std::nullopt;
    }
    measure_cells(luma);
    compare_cells();
    const std::vector<Component> components = join_changed_cells();
    if (settings_.running_background) {
        forget_still_components(components);
        learn_background();
    }
    previous_.swap(current_);
    return regions_of(components);
}

// Every per-cell vector is sized before current_ says that the detector has cells: should memory run
// out part way, current_ stays empty, and the next frame starts the detector again.
void MotionDetector::restart(const LumaPlane &luma) {
    current_.clear();
    frame_width_ = luma.width;
    frame_height_ = luma.height;
    cell_ = cell_side(luma.width);
    cols_ = cells_for(std::max(0, luma.width), cell_);
    rows_ = cells_for(std::max(0, luma.height), cell_);
    const auto cells = static_cast<size_t>(cols_) * static_cast<size_t>(rows_);
    changed_.assign(cells, 0);
    moved_.assign(cells, 0);
    still_frames_.assign(cells, 0);
    parent_.assign(cells, -1);
    component_.assign(cells, -1);
    background_.assign(cells, 0);
    previous_.assign(cells, 0);
    std::vector<int32_t> measured(cells, 0);
    if (cells == 0) return;
    current_.swap(measured);
    try {
        measure_cells(luma);
    } catch (...) {
        current_.clear();
        throw;
    }
    std::copy(current_.begin(), current_.end(), background_.begin());
    std::copy(current_.begin(), current_.end(), previous_.begin());
}

// Mean luma of every cell; the cells of the last column and row may be smaller. The rows of a row of
// cells are first added column by column (16 rows of 255 fit 16 bits), which vectorises well.
void MotionDetector::measure_cells(const LumaPlane &luma) {
    column_sums_.resize(static_cast<size_t>(luma.width));
    for (int cy = 0; cy < rows_; ++cy) {
        const int y0 = cy * cell_;
        const int y1 = std::min(luma.height, y0 + cell_);
        std::fill(column_sums_.begin(), column_sums_.end(), uint16_t{0});
        for (int y = y0; y < y1; ++y) {
            const uint8_t *row = luma.data + static_cast<size_t>(y) * luma.stride;
            for (size_t x = 0; x < column_sums_.size(); ++x)
                column_sums_[x] = static_cast<uint16_t>(column_sums_[x] + row[x]);
        }
        for (int cx = 0; cx < cols_; ++cx) {
            const int x0 = cx * cell_;
            const int x1 = std::min(luma.width, x0 + cell_);
            uint64_t sum = 0;
            for (int x = x0; x < x1; ++x) sum += column_sums_[static_cast<size_t>(x)];
            const auto count = static_cast<uint64_t>((x1 - x0) * (y1 - y0));
            current_[static_cast<size_t>(cy * cols_ + cx)] = static_cast<int32_t>((sum << kUnitShift) / count);
        }
    }
}

// A cell has changed when it differs from the reference by more than the threshold, and it has
// moved when it differs from the previous frame by more than a quarter of it.
void MotionDetector::compare_cells() {
    const std::vector<int32_t> &reference = settings_.running_background ? background_ : previous_;
    const int32_t changed_by = settings_.threshold << kUnitShift;
    const int32_t moved_by = changed_by / 4;
    for (size_t i = 0; i < current_.size(); ++i) {
        changed_[i] = std::abs(current_[i] - reference[i]) > changed_by;
        moved_[i] = std::abs(current_[i] - previous_[i]) > moved_by;
        if (!changed_[i] || moved_[i]) {
            still_frames_[i] = 0;
        } else if (still_frames_[i] < kMaxStill) {
            ++still_frames_[i];
        }
    }
}

int MotionDetector::find_root(int cell) {
    auto at = [this](int i) -> int32_t & { return parent_[static_cast<size_t>(i)]; };
    while (at(cell) != cell) {
        at(cell) = at(at(cell));  // path halving
        cell = at(cell);
    }
    return cell;
}

// The smaller cell number stays the root, so roots come in raster order.
void MotionDetector::join(int a, int b) {
    const int ra = find_root(a), rb = find_root(b);
    if (ra == rb) return;
    parent_[static_cast<size_t>(std::max(ra, rb))] = std::min(ra, rb);
}

std::vector<MotionDetector::Component> MotionDetector::join_changed_cells() {
    const int d = settings_.join_distance;
    for (int cy = 0; cy < rows_; ++cy) {
        for (int cx = 0; cx < cols_; ++cx) {
            const int i = cy * cols_ + cx;
            parent_[static_cast<size_t>(i)] = changed_[static_cast<size_t>(i)] ? i : -1;
            if (!changed_[static_cast<size_t>(i)]) continue;
            // Only the neighbours already visited: the rows above, and this row to the left.
            for (int ny = std::max(0, cy - d); ny <= cy; ++ny) {
                const int x_end = ny == cy ? cx - 1 : std::min(cols_ - 1, cx + d);
                for (int nx = std::max(0, cx - d); nx <= x_end; ++nx) {
                    const int n = ny * cols_ + nx;
                    if (changed_[static_cast<size_t>(n)]) join(i, n);
                }
            }
        }
    }

    std::vector<Component> components;
    for (int cy = 0; cy < rows_; ++cy) {
        for (int cx = 0; cx < cols_; ++cx) {
            const auto i = static_cast<size_t>(cy * cols_ + cx);
            component_[i] = -1;
            if (!changed_[i]) continue;
            const auto root = static_cast<size_t>(find_root(static_cast<int>(i)));
            if (root == i) {
                component_[i] = static_cast<int32_t>(components.size());
                components.push_back({0, cx, cy, cx, cy, kMaxStill});
            } else {
                component_[i] = component_[root];
            }
            Component &c = components[static_cast<size_t>(component_[i])];
            ++c.cells;
            c.x0 = std::min(c.x0, cx);
            c.x1 = std::max(c.x1, cx);
            c.y1 = cy;
            c.min_still = std::min(c.min_still, int{still_frames_[i]});
        }
    }
    return components;
}

bool MotionDetector::is_moving(const Component &c) const {
    return c.min_still < kStillFramesToForget;
}

// What changed and stays still is no longer motion: something that stopped, or where something
// stood when the analysis began. The background takes it in, the whole piece at once.
void MotionDetector::forget_still_components(const std::vector<Component> &components) {
    const int forget_after = 1 << settings_.learn_shift;
    for (size_t i = 0; i < current_.size(); ++i) {
        const int32_t c = component_[i];
        if (c < 0) continue;
        if (!is_moving(components[static_cast<size_t>(c)]) || still_frames_[i] >= forget_after) {
            background_[i] = current_[i];
            still_frames_[i] = 0;
        }
    }
}

// Cells that match the background follow slow changes of the light.
void MotionDetector::learn_background() {
    for (size_t i = 0; i < current_.size(); ++i) {
        if (!changed_[i]) background_[i] += (current_[i] - background_[i]) >> settings_.learn_shift;
    }
}

std::vector<IvsRegion> MotionDetector::regions_of(const std::vector<Component> &components) const {
    std::vector<size_t> kept;
    for (size_t i = 0; i < components.size(); ++i) {
        if (is_moving(components[i]) && components[i].cells >= settings_.min_region_cells) kept.push_back(i);
    }
    if (kept.size() > KESTRUM_IVS_MAX_REGIONS) {
        std::stable_sort(kept.begin(), kept.end(),
                         [&](size_t a, size_t b) { return components[a].cells > components[b].cells; });
        kept.resize(KESTRUM_IVS_MAX_REGIONS);
        std::sort(kept.begin(), kept.end());
    }
    std::vector<IvsRegion> regions;
    regions.reserve(kept.size());
    for (size_t i : kept) {
        const Component &c = components[i];
        regions.push_back({c.x0 * cell_, c.y0 * cell_, std::min(frame_width_, (c.x1 + 1) * cell_),
                           std::min(frame_height_, (c.y1 + 1) * cell_)});
    }
    return regions;
}

}  // namespace kestrum
