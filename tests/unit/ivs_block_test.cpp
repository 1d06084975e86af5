// The motion detector: its analysis against the test pattern's known objects and against drawn
// pictures, the block's states and statuses, lending of result sets, and the test script.
#include "ivs.h"
#include "ivs_script.h"
#include "motion_detector.h"
#include "platform.h"
#include "platform_fixture.h"
#include "test_pattern.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using kestrum::LumaPlane;
using kestrum::MotionDetector;
using kestrum::MotionSettings;
using kestrum::PixelBox;

// Builds the status an IVS call returns for an error code, so the expectations below name only the
// code.
constexpr int32_t ivs(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_IVS, code);
}

// Intersection over union: 1 for equal boxes, 0 for boxes apart. The clamp to 0 in `area` keeps
// boxes that miss each other from giving a negative side. A 10 x 10 box against itself moved 5 to
// the right has 50 pixels in common and 100 + 100 - 50 = 150 in the union, so 1/3. At least one
// box must have an area, or the division is 0 by 0.
double iou(const IvsRegion &r, const PixelBox &b) {
    const auto area = [](int l, int t, int rt, int bm) { return double(std::max(0, rt - l)) * std::max(0, bm - t); };
    const double common = area(std::max(r.left, b.left), std::max(r.top, b.top), std::min(r.right, b.right),
                               std::min(r.bottom, b.bottom));
    return common / (area(r.left, r.top, r.right, r.bottom) + area(b.left, b.top, b.right, b.bottom) - common);
}

// Right and bottom are exclusive, hence the strict comparison: columns 0 to 10 and 10 to 20 share
// an edge but no pixel, and do not overlap.
bool overlaps(const IvsRegion &r, const PixelBox &b) {
    return std::max(r.left, b.left) < std::min(r.right, b.right) &&
           std::max(r.top, b.top) < std::min(r.bottom, b.bottom);
}

// Half overlap leaves room for edges rounded to cells. A region as large as the object, moved
// sideways by a third of its width, is just at the limit: 2/3 in common over 4/3 in the union.
bool found(const std::vector<IvsRegion> &regions, const PixelBox &object) {
    return std::any_of(regions.begin(), regions.end(), [&](const IvsRegion &r) { return iou(r, object) >= 0.5; });
}

// An object that neither touches another one nor the frame counter is seen as a region of its own.
bool apart(const std::array<PixelBox, kestrum::kPatternObjects> &objects, size_t i, const PixelBox &counter) {
    // Just this one box is grown, so a neighbour counts as near when the gap is under 16 pixels
    // and as apart from 16 on. Movement closer than that may come out as one region with the
    // object, which would then fail the half overlap in `found`.
    const PixelBox near{objects[i].left - 16, objects[i].top - 16, objects[i].right + 16, objects[i].bottom + 16};
    const IvsRegion r{near.left, near.top, near.right, near.bottom};
    if (overlaps(r, counter)) return false;
    for (size_t j = 0; j < objects.size(); ++j) {
        if (j != i && overlaps(r, objects[j])) return false;
    }
    return true;
}

// Checks one result set against the pattern's frame n: every object standing apart is found, and
// every region lies over something that moves.
void expect_matches_pattern(const std::vector<IvsRegion> &regions, uint64_t n, uint32_t w, uint32_t h, int *checked) {
    // The positions are computed again from the frame number, so `n`, `w` and `h` must be those of
    // the frame that was analysed, and the regions must be in that frame's pixels.
    const auto objects = kestrum::pattern_objects(n, w, h);
    const PixelBox counter = kestrum::pattern_counter_box(w, h);
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!apart(objects, i, counter)) continue;
        // Counts the objects really judged. Callers check the total, since a run in which no
        // object stood apart would otherwise pass without testing anything.
        ++*checked;
        EXPECT_TRUE(found(regions, objects[i])) << "object " << i << " of frame " << n << " at " << w << "x" << h;
    }
    for (const IvsRegion &r : regions) {
        // This direction is looser than the one above: objects that meet, or pass the counter, may
        // share a region, so touching one moving thing is enough.
        const bool over_motion = overlaps(r, counter) || std::any_of(objects.begin(), objects.end(),
                                                                     [&](const PixelBox &o) { return overlaps(r, o); });
        EXPECT_TRUE(over_motion) << "region [" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
                                 << "] of frame " << n << " lies over nothing that moves";
    }
}

// Draws the test pattern without a platform. `frame` owns the picture that the last returned plane
// points into, so a plane must not be used after the next draw or after this struct is gone.
struct Pattern {
    std::shared_ptr<kestrum::MemoryBlocks> blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    kestrum::FramePtr frame;

    explicit Pattern(int noise = 0) : pattern(noise) {}

    LumaPlane draw(uint64_t n, uint32_t w, uint32_t h) {
        frame = kestrum::allocate_frame(*blocks, w, h, KESTRUM_PIXEL_NV12);
        pattern.draw(n, *frame);
        // The stride comes from the allocated frame, not from the width, as rows may be padded.
        return {frame->plane(0), frame->stride[0], static_cast<int>(w), static_cast<int>(h)};
    }
};

// A drawn luma picture: flat background and filled boxes.
struct Canvas {
    int width, height;
    std::vector<uint8_t> luma;

    // One byte a pixel with no padding between rows, which is why plane() can give the width as
    // the stride. The cast comes before the multiplication so that the size is not computed as an
    // int.
    Canvas(int w, int h) : width(w), height(h), luma(static_cast<size_t>(w) * h, 60) {}
    // Does not clip: the box must lie inside the picture. Right and bottom are not painted, and a
    // later box covers an earlier one. Returning the canvas lets calls be chained.
    Canvas &box(const PixelBox &b, uint8_t value) {
        for (int y = b.top; y < b.bottom; ++y)
            std::fill_n(&luma[static_cast<size_t>(y) * width + b.left], b.right - b.left, value);
        return *this;
    }
    // Points into `luma`, so the canvas must outlive the use of the plane. A temporary canvas in a
    // call's argument lasts until that full expression ends.
    LumaPlane plane() const { return {luma.data(), static_cast<size_t>(width), width, height}; }
};

// For frames after the first. No value means that the detector had nothing to compare with, which
// differs from an empty list (nothing moved). EXPECT is used because ASSERT cannot return from a
// function with a result; the empty list lets the test go on after the failure.
std::vector<IvsRegion> analysed(MotionDetector &detector, const LumaPlane &luma) {
    auto regions = detector.analyse(luma);
    EXPECT_TRUE(regions.has_value());
    return regions.value_or(std::vector<IvsRegion>{});
}

PixelBox shifted(PixelBox b, int dx) {
    return {b.left + dx, b.top, b.right + dx, b.bottom};
}

}  // namespace

// Also on the pattern with a camera's grain (KESTRUM_NOISE), up to the highest level: the regions
// are the moving objects', none is scattered over the noise.
TEST(MotionDetector, FindsTheMovingObjectsOfThePattern) {
    // Each row gets a detector and a pattern of its own, so no background is carried from one
    // picture size or noise level to the next.
    const struct {
        uint32_t w, h;
        int noise;
    } cases[] = {{640, 360, 0},
                 {1920, 1080, 0},
                 {640, 360, kestrum::SensorNoise::kSmallSensorLevel},
                 {640, 360, kestrum::SensorNoise::kMaxLevel}};  // the smallest cells see the most noise
    for (const auto &[w, h, noise] : cases) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << ", noise " << noise);
        Pattern pattern(noise);
        MotionDetector detector{MotionSettings{}};
        EXPECT_FALSE(detector.analyse(pattern.draw(0, w, h)).has_value()) << "the first frame starts the background";
        int checked = 0;
        for (uint64_t n = 1; n <= 90; ++n) {
            const std::vector<IvsRegion> regions = analysed(detector, pattern.draw(n, w, h));
            // Until the objects have left the places where they stood in frame 0, those places
            // still differ from the background and join them.
            if (n >= 60) expect_matches_pattern(regions, n, w, h, &checked);
        }
        // Frames 60 to 90 are judged, 31 in all, so more than 40 means that on average over one
        // object a frame stood apart.
        EXPECT_GT(checked, 40) << "enough objects stood apart to judge";
    }
}

TEST(MotionDetector, StillPictureHasNoRegionsAndAStoppedObjectIsForgotten) {
    Canvas still(320, 240);
    // This square is there from the first frame on and so belongs to the background; it must not
    // show up in any of the counts below.
    still.box({100, 100, 140, 140}, 200);
    MotionDetector detector{MotionSettings{}};
    EXPECT_FALSE(detector.analyse(still.plane()).has_value());
    EXPECT_TRUE(analysed(detector, still.plane()).empty());

    // A square moves in, then stands still: reported while it moves, forgotten soon after it stops.
    for (int step = 1; step <= 5; ++step) {
        Canvas moving(320, 240);
        // The moving square keeps to rows 40 to 80, 20 rows above the fixed one. At step 5 it
        // covers columns 80 to 120, so one region is expected throughout.
        moving.box({100, 100, 140, 140}, 200).box(shifted({40, 40, 80, 80}, 8 * step), 220);
        EXPECT_EQ(analysed(detector, moving.plane()).size(), 1u) << "step " << step;
    }
    Canvas stopped(320, 240);
    // The same picture as step 5, whose shift was 8 * 5 = 40: this is the first frame in which
    // nothing has changed since the one before.
    stopped.box({100, 100, 140, 140}, 200).box(shifted({40, 40, 80, 80}, 40), 220);
    EXPECT_EQ(analysed(detector, stopped.plane()).size(), 1u) << "it moved a frame ago";
    // With the frame before this loop and the one after it, the detector sees kStillFramesToForget
    // + 2 unchanged frames. The exact frame at which the square disappears is left open.
    for (int i = 0; i < MotionDetector::kStillFramesToForget; ++i) analysed(detector, stopped.plane());
    EXPECT_TRUE(analysed(detector, stopped.plane()).empty()) << "it has stood still long enough";
}

// The reference word: against a running background a flat square is seen whole; against the
// previous frame only its leading and trailing edges change.
TEST(MotionDetector, PreviousFrameReferenceSeesOnlyTheEdgesOfAFlatSquare) {
    for (const bool background : {true, false}) {
        MotionSettings settings;
        settings.running_background = background;
        MotionDetector detector{settings};
        const PixelBox square{40, 80, 120, 160};
        std::vector<IvsRegion> regions;
        for (int step = 0; step < 20; ++step) {
            Canvas c(640, 360);
            c.box(shifted(square, 12 * step), 200);
            // The first frame gives no value, and later results replace one another, so `regions`
            // ends up as the answer for step 19.
            if (auto r = detector.analyse(c.plane())) regions = *r;
        }
        // Step 19 moves the square by 228, to columns 268 to 348.
        const PixelBox last = shifted(square, 12 * 19);
        ASSERT_FALSE(regions.empty());
        // Against the previous frame, the leading change is a strip 12 pixels wide, columns 336 to
        // 348. It covers 12/80 = 0.15 of the square, far below the half that `found` asks for, and
        // the trailing strip lies outside the square.
        EXPECT_EQ(found(regions, last), background);
        // Either way every region lies where the square was or is now, to a cell.
        const int cell = MotionDetector::cell_side(640);
        for (const IvsRegion &r : regions) {
            // The extra 12 on the left is the last step: the trailing strip lies where the square
            // was one frame earlier. One cell on each side allows for regions that end on cell
            // borders.
            EXPECT_TRUE(r.left >= last.left - 12 - cell && r.right <= last.right + cell && r.top >= last.top - cell &&
                        r.bottom <= last.bottom + cell);
        }
    }
}

TEST(MotionDetector, JoinDistanceAndMinimumSizeDecideWhatIsOneRegion) {
    // Two squares of 100 cells, 12 pixels (three 4-pixel cells) apart, and a speck of one cell.
    const struct {
        // Traced by row: with join distance 1 the squares and the speck are three regions; a
        // minimum of 2 cells drops the speck; distance 4 bridges the gap between the squares and
        // leaves one; and a minimum of 201 is more than the 200 cells the two squares have
        // together, so none is left.
        int join_distance, min_region_cells;
        size_t regions;
    } cases[] = {{1, 1, 3}, {1, 2, 2}, {4, 2, 1}, {4, 201, 0}};
    for (const auto &c : cases) {
        MotionSettings settings;
        settings.join_distance = c.join_distance;
        settings.min_region_cells = c.min_region_cells;
        MotionDetector detector{settings};
        // The empty picture becomes the background, so that everything drawn in the next one
        // counts as movement. Its missing result is expected and ignored.
        detector.analyse(Canvas(640, 360).plane());
        Canvas moved(640, 360);
        moved.box({100, 100, 140, 140}, 200).box({152, 100, 192, 140}, 200).box({400, 300, 404, 304}, 200);
        EXPECT_EQ(analysed(detector, moved.plane()).size(), c.regions)
            << "join " << c.join_distance << ", minimum " << c.min_region_cells;
    }
}

TEST(MotionDetector, KeepsTheLargestRegionsInPictureOrderWhenTooManyMove) {
    MotionSettings settings;
    // Needed for the squares of a single cell to count as regions at all.
    settings.min_region_cells = 1;
    MotionDetector detector{settings};
    detector.analyse(Canvas(640, 360).plane());
    // 10 x 8 squares of one cell, 12 pixels apart, and one big square in the last row.
    Canvas many(640, 360);
    // With the big square this makes 81 things that moved, more than the limit, so some must be
    // dropped. The small ones are 4 pixels wide with 8 free pixels between them.
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 10; ++col) many.box({12 * col, 12 * row, 12 * col + 4, 12 * row + 4}, 200);
    }
    // Placed below the others on purpose: a detector that kept the first regions it met, rather
    // than the largest, would lose this one.
    many.box({300, 300, 340, 340}, 200);
    const std::vector<IvsRegion> regions = analysed(detector, many.plane());
    ASSERT_EQ(regions.size(), size_t{KESTRUM_IVS_MAX_REGIONS});
    EXPECT_TRUE(found(regions, {300, 300, 340, 340}));
    // Picture order is by top, then by left among equal tops.
    EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end(), [](const IvsRegion &a, const IvsRegion &b) {
        return a.top != b.top ? a.top < b.top : a.left < b.left;
    }));
}

TEST(IvsScript, ParsesSetsAndRefusesWhatItCannotRead) {
    // Four sets from six lines: the comment and the blank line give none. A bare result word and a
    // colon with nothing after it both give a set without regions; a negative coordinate, a CR
    // before the line end and a missing space after the colon are accepted.
    const auto parsed = kestrum::parse_ivs_script("# comment\n\n1\n1: 1 2 3 4; -5 6 7 8\r\n2:4 3 2 1\n0:\n");
    // The checks on the error and the count are ASSERTs because the indexing below depends on
    // them.
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.sets.size(), 4u);
    EXPECT_EQ(parsed.sets[0].result, 1);
    EXPECT_TRUE(parsed.sets[0].regions.empty());
    ASSERT_EQ(parsed.sets[1].regions.size(), 2u);
    EXPECT_EQ(parsed.sets[1].regions[1].left, -5);
    EXPECT_EQ(parsed.sets[1].regions[1].bottom, 8);
    EXPECT_EQ(parsed.sets[2].result, 2);
    EXPECT_EQ(parsed.sets[2].regions[0].left, 4);
    EXPECT_TRUE(parsed.sets[3].regions.empty());

    std::string too_many = "1: 1 2 3 4";
    // One entry to begin with and KESTRUM_IVS_MAX_REGIONS more: exactly one too many.
    for (int i = 0; i < KESTRUM_IVS_MAX_REGIONS; ++i) too_many += "; 1 2 3 4";
    // A semicolon at the end announces one more entry, so it is refused as an incomplete one.
    // 99999999999 does not fit in 32 bits and is refused, not wrapped.
    const struct {
        std::string text, error;
    } bad[] = {{"x", "line 1: expected a result word, optionally followed by ':' and entries"},
               {"1\n1: 1 2 3", "line 2: expected four whole numbers per entry"},
               {"1: 1 2 3 4;", "line 1: expected four whole numbers per entry"},
               {"1: 1 2 3 4x", "line 1: expected four whole numbers per entry"},
               {"1 2", "line 1: expected a result word, optionally followed by ':' and entries"},
               {"1: 1 2 3 99999999999", "line 1: expected four whole numbers per entry"},
               {too_many, "line 1: more than 64 entries"}};
    for (const auto &b : bad) {
        const auto p = kestrum::parse_ivs_script(b.text);
        EXPECT_EQ(p.error, b.error) << b.text;
        EXPECT_TRUE(p.sets.empty());
    }
}

namespace {

// The record starts zeroed because reserved words that are not 0 are refused. The other values lie
// inside the limits that ChannelStatesAndRecordChecks probes, so a test can change one field and
// leave the rest valid.
IvsChannelAttr demo_attr(int32_t w, int32_t h) {
    IvsChannelAttr a{};
    a.mode = KESTRUM_IVS_MODE_MOTION;
    a.width = w;
    a.height = h;
    a.threshold = 30;
    a.reference = 1;
    a.min_region_cells = 5;
    a.frame_interval = 1;
    a.join_distance = 1;
    a.learn_shift = 7;
    return a;
}

// Feeds a detector channel from the camera as a program would, through the public calls. The tests
// start the platform themselves, since some must set an environment variable first.
class IvsBlock : public PlatformTest {
protected:
    // Camera channel 0 of the enabled device, bound to detector channel 0.
    void camera_into_detector(int32_t pixel_format, int32_t w, int32_t h) {
        // The ASSERTs here end this helper, not the test that called it: a failure is recorded,
        // but the caller goes on.
        const CameraChannelAttr cam = camera_channel(w, h, pixel_format);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &cam), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
        ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kDetector), 0);
    }

    // Needs a running platform, as the current one is dereferenced without a check.
    kestrum::IvsModule &module() { return kestrum::Platform::current()->block<kestrum::IvsModule>(); }

    // Module, device, channel. The binding calls take the source first and the destination second.
    static constexpr BindPoint kCamera{MOD_ID_VI, 0, 0};
    static constexpr BindPoint kDetector{MOD_ID_IVS, 0, 0};
};

}  // namespace

TEST_F(IvsBlock, ChannelStatesAndRecordChecks) {
    start("enabled");
    const IvsChannelAttr good = demo_attr(640, 360);
    EXPECT_EQ(QM_MPI_IVS_CreateChn(0, nullptr), ivs(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_IVS_CreateChn(4, &good), ivs(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_IVS_CreateChn(-1, &good), ivs(ERR_CODE_INVALID_CHNID));

    // Each entry spoils one field of a good record, most of them one step past a limit. A mode or
    // reserved word that is not supported is told apart from a value out of range.
    const struct {
        const char *what;
        void (*spoil)(IvsChannelAttr &);
        int32_t status;
    } bad[] = {
        {"another mode", [](IvsChannelAttr &a) { a.mode = 2; }, ivs(ERR_CODE_NOT_SUPPORT)},
        {"a reserved word set", [](IvsChannelAttr &a) { a.reserved3[100] = 1; }, ivs(ERR_CODE_NOT_SUPPORT)},
        {"no width", [](IvsChannelAttr &a) { a.width = 0; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"too high", [](IvsChannelAttr &a) { a.height = 8193; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"threshold 0", [](IvsChannelAttr &a) { a.threshold = 0; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"threshold 256", [](IvsChannelAttr &a) { a.threshold = 256; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"reference 2", [](IvsChannelAttr &a) { a.reference = 2; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"no minimum size", [](IvsChannelAttr &a) { a.min_region_cells = 0; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"frame interval 0", [](IvsChannelAttr &a) { a.frame_interval = 0; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"join distance 5", [](IvsChannelAttr &a) { a.join_distance = 5; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
        {"learn shift 13", [](IvsChannelAttr &a) { a.learn_shift = 13; }, ivs(ERR_CODE_ILLEGAL_PARAM)},
    };
    for (const auto &b : bad) {
        // A fresh copy each time, so that the status can come from this one change alone.
        IvsChannelAttr spoilt = good;
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_IVS_CreateChn(0, &spoilt), b.status) << b.what;
    }

    IvsResults results{};
    // This also shows that the refused creations above left no channel behind.
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &results, 0), ivs(ERR_CODE_UNEXIST)) << "not created yet";
    EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &results), ivs(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_IVS_DestroyChn(0), ivs(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_IVS_CreateChn(0, &good), 0);
    EXPECT_EQ(QM_MPI_IVS_CreateChn(0, &good), ivs(ERR_CODE_EXIST));
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, nullptr, 0), ivs(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &results, 0), ivs(ERR_CODE_NO_DATA)) << "nothing bound into it";
    EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, nullptr), ivs(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_IVS_DestroyChn(0), 0);
    EXPECT_EQ(QM_MPI_IVS_DestroyChn(5), ivs(ERR_CODE_INVALID_CHNID));

    // The detector only takes frames, and only on device 0.
    const BindPoint cam{MOD_ID_VI, 0, 0};
    const BindPoint other_device{MOD_ID_IVS, 1, 0};
    EXPECT_EQ(QM_MPI_SYS_Bind(&kDetector, &cam), ivs(ERR_CODE_NOT_SUPPORT));
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam, &other_device), ivs(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam, &kDetector), 0) << "a channel may be bound before it is created";
}

TEST_F(IvsBlock, LendsResultSetsOfTheBoundCameraUntilTheyAreReleased) {
    start("enabled");
    const IvsChannelAttr attr = demo_attr(320, 240);
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    camera_into_detector(KESTRUM_PIXEL_NV12, 320, 240);

    // Four sets are taken and held, which is as many as a channel lends at once.
    IvsResults lent[4];
    for (IvsResults &r : lent) {
        r = {};
        ASSERT_EQ(QM_MPI_IVS_GetResults(0, &r, 2000), 0);
        EXPECT_EQ(r.result, KESTRUM_IVS_RESULT_VALID);
        ASSERT_NE(r.block, nullptr);
        EXPECT_LE(r.block->region_count, uint32_t{KESTRUM_IVS_MAX_REGIONS});
    }
    const uint32_t last_lent = lent[3].block->sequence;
    EXPECT_LT(lent[0].block->sequence, last_lent);
    IvsResults fifth{};
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &fifth, 100), ivs(ERR_CODE_NOBUF)) << "four sets are lent";
    EXPECT_EQ(QM_MPI_IVS_DestroyChn(0), ivs(ERR_CODE_BUSY)) << "sets are still lent";

    // A copy of a lent record that points at a block the channel never handed out. It is refused,
    // and the real set can still be released below, so the attempt did not give it back.
    IvsResults forged = lent[0];
    IvsResultBlock elsewhere{};
    forged.block = &elsewhere;
    EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &forged), ivs(ERR_CODE_UNEXIST));
    for (const IvsResults &r : lent) EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &r), 0);
    EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &lent[0]), ivs(ERR_CODE_UNEXIST)) << "released twice";

    // Not taken, sets are dropped oldest first; the queue keeps the latest.
    for (int i = 0; i < 500 && module().dropped_results(0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(module().dropped_results(0), 0u);
    IvsResults newest{};
    ASSERT_EQ(QM_MPI_IVS_GetResults(0, &newest, 2000), 0);
    EXPECT_GT(newest.block->sequence, last_lent);
    EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &newest), 0);

    ASSERT_EQ(QM_MPI_SYS_UnBind(&kCamera, &kDetector), 0);
    // Works now that the sets are back; the same call was refused as busy while four were out.
    EXPECT_EQ(QM_MPI_IVS_DestroyChn(0), 0);
}

// Frames of one size analysed for a picture of half that size: the regions are scaled to it.
TEST_F(IvsBlock, RegionsFollowThePatternAtTheAnalysedSize) {
    // The camera at the pipeline's pace: on a slow (sanitizer) build no frame is dropped on the way,
    // so every analysed frame is the one before it plus the pattern's known motion.
    const ScopedSetting pace("KESTRUM_FPS", "0");
    start("enabled");
    // The channel analyses at 320 x 180 while the camera gives 640 x 360, so coordinates come out
    // at half the camera's scale.
    const IvsChannelAttr attr = demo_attr(320, 180);
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    camera_into_detector(KESTRUM_PIXEL_I420, 640, 360);
    int checked = 0;
    // Ends after 30 judged objects, or after 200 sets so that a detector that finds nothing cannot
    // keep the test running.
    for (int sets = 0; sets < 200 && checked < 30; ++sets) {
        IvsResults r{};
        ASSERT_EQ(QM_MPI_IVS_GetResults(0, &r, 2000), 0);
        // The sequence number serves as the pattern's frame number, from which the expected
        // positions are worked out.
        const uint32_t n = r.block->sequence;
        std::vector<IvsRegion> doubled;
        for (uint32_t i = 0; i < r.block->region_count; ++i) {
            const IvsRegion &g = r.block->regions[i];
            EXPECT_TRUE(g.left >= 0 && g.left < g.right && g.right <= 320 && g.top >= 0 && g.top < g.bottom &&
                        g.bottom <= 180);
            // Back to the camera's scale for the comparison: 10, 20, 30, 40 becomes 20, 40, 60,
            // 80.
            doubled.push_back({2 * g.left, 2 * g.top, 2 * g.right, 2 * g.bottom});
        }
        // As in the detector's own test, the first 60 frames are left out until the objects have
        // moved off their starting places.
        if (n >= 60) expect_matches_pattern(doubled, n, 640, 360, &checked);
        ASSERT_EQ(QM_MPI_IVS_ReleaseResults(0, &r), 0);
    }
    EXPECT_GE(checked, 30);
}

TEST_F(IvsBlock, FrameIntervalAnalysesOneFrameInSoMany) {
    // The camera at the pipeline's pace: on a loaded machine a camera on its clock misses ticks, and
    // the gaps in the sequence numbers would hide the detector's own one in three.
    const ScopedSetting pace("KESTRUM_FPS", "0");
    start("enabled");
    IvsChannelAttr attr = demo_attr(320, 240);
    attr.frame_interval = 3;
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    camera_into_detector(KESTRUM_PIXEL_NV12, 320, 240);
    std::vector<uint32_t> sequences;
    for (int i = 0; i < 5; ++i) {
        IvsResults r{};
        ASSERT_EQ(QM_MPI_IVS_GetResults(0, &r, 2000), 0);
        sequences.push_back(r.block->sequence);
        ASSERT_EQ(QM_MPI_IVS_ReleaseResults(0, &r), 0);
    }
    for (size_t i = 1; i < sequences.size(); ++i) {
        // A repeated number would pass the check below with a difference of 0, so the order is
        // checked first.
        EXPECT_GT(sequences[i], sequences[i - 1]);
        // A multiple of 3, not exactly 3, because result sets that were not taken in time are
        // dropped: 3 followed by 9 is still right.
        EXPECT_EQ((sequences[i] - sequences[i - 1]) % 3, 0u) << sequences[i - 1] << " then " << sequences[i];
    }
}

TEST_F(IvsBlock, GetWithoutBoundEndsWhenNothingCanFeedTheChannel) {
    start("enabled");
    const IvsChannelAttr attr = demo_attr(320, 240);
    IvsResults r{};
    // A timeout of -1 waits without limit. These calls must return because no frame can ever come;
    // if one waited instead, the test would hang rather than fail.
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &r, -1), ivs(ERR_CODE_UNEXIST)) << "a channel that does not exist";
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &r, -1), ivs(ERR_CODE_NO_DATA)) << "nothing bound into it";
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kDetector), 0);
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &r, -1), ivs(ERR_CODE_NO_DATA)) << "bound to a camera that does not capture";
}

TEST_F(IvsBlock, ExitReportsResultSetsTheProgramKept) {
    start("enabled");
    const IvsChannelAttr attr = demo_attr(320, 240);
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    camera_into_detector(KESTRUM_PIXEL_NV12, 320, 240);
    IvsResults kept{};
    // Kept on purpose: the exit must name this set as not released, and count it as the one set
    // that went out.
    ASSERT_EQ(QM_MPI_IVS_GetResults(0, &kept, 2000), 0);
    trace_.reset();
    const ExitOutput exit = exit_platform();
    EXPECT_EQ(exit.kept, "[2][QM_MPI_SYS_Exit:0] not released by the program: 1 result set(s) of IVS channel 0\n");
    // Counts and times that differ from run to run are matched by pattern; the single output is
    // matched exactly.
    EXPECT_TRUE(summary_matches(
        exit.summary,
        {vi_summary_pattern(0), "IVS channel 0: frames in \\d+, out 1, " + dropped_pattern() +
                                    ", no rate, capture to output \\d+\\.\\d ms mean, \\d+\\.\\d ms worst" +
                                    summary_parts_pattern(true)}))
        << testing::PrintToString(exit.summary);
}

namespace {

// Runs the block with its results read from a script file. The file and the variable are made by
// use_script and removed after the test.
class ScriptedIvs : public IvsBlock {
protected:
    // Call it before the platform starts, which is when the script is read and checked.
    void use_script(const std::string &text) {
        char name[] = "/tmp/ivs-script-XXXXXX";
        // mkstemp creates the file, so the name is this test's own. Its descriptor is not needed,
        // because the text is written by name.
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the platform can read it.
        std::ofstream(path_) << text;
        setenv("KESTRUM_IVS_SCRIPT", path_.c_str(), 1);
    }
    void TearDown() override {
        // The platform's teardown comes first, while the script still exists. The variable is then
        // cleared so that later tests in this process do not start with a script.
        IvsBlock::TearDown();
        unsetenv("KESTRUM_IVS_SCRIPT");
        if (!path_.empty()) std::remove(path_.c_str());
    }
    std::string path_;
};

}  // namespace

TEST_F(ScriptedIvs, ScriptedSetsComeOutInOrderThenNoData) {
    use_script("1\n1: 10 20 30 40; 50 60 70 80; 1 2 3 4\n2: 5 6 7 8\n");
    start("enabled");
    const IvsChannelAttr attr = demo_attr(640, 360);
    ASSERT_EQ(QM_MPI_IVS_CreateChn(0, &attr), 0);
    camera_into_detector(KESTRUM_PIXEL_NV12, 640, 360);

    const struct {
        int32_t result;
        // Four numbers a region, in the order left, top, right, bottom; the first set has a result
        // word and no regions.
        std::vector<int32_t> values;
    } expected[] = {{1, {}}, {1, {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4}}, {2, {5, 6, 7, 8}}};
    for (const auto &e : expected) {
        IvsResults r{};
        ASSERT_EQ(QM_MPI_IVS_GetResults(0, &r, -1), 0);
        EXPECT_EQ(r.result, e.result);
        std::vector<int32_t> values;
        for (uint32_t i = 0; i < r.block->region_count; ++i) {
            const IvsRegion &g = r.block->regions[i];
            values.insert(values.end(), {g.left, g.top, g.right, g.bottom});
        }
        EXPECT_EQ(values, e.values);
        EXPECT_EQ(QM_MPI_IVS_ReleaseResults(0, &r), 0);
    }
    IvsResults after{};
    // The camera is still running, yet the call returns instead of waiting without limit: once the
    // script has ended, further frames bring no more sets.
    EXPECT_EQ(QM_MPI_IVS_GetResults(0, &after, -1), ivs(ERR_CODE_NO_DATA)) << "the script is used up";
}

TEST_F(ScriptedIvs, ScriptThatDoesNotParseStopsThePlatformStart) {
    use_script("1\n1: 1 2 3\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(QM_MPI_SYS_Init(), KESTRUM_STATUS(MOD_ID_SYS, ERR_CODE_BAD_CONFIG));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "kestrum: KESTRUM_IVS_SCRIPT=\"" + path_ + "\" is not valid: line 2: expected four whole numbers per entry\n");
    // Changes the variable but not `path_`, so the teardown still removes the real file.
    setenv("KESTRUM_IVS_SCRIPT", (path_ + ".missing").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QM_MPI_SYS_Init(), KESTRUM_STATUS(MOD_ID_SYS, ERR_CODE_BAD_CONFIG));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expected a readable script file"), std::string::npos);
}
