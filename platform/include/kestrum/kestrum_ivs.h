/* Kestrum media platform: motion detector (IVS). Channels 0 to 3.
 *
 * A channel analyses the frames bound into it from a camera channel: it averages the luma over
 * square cells (about 1/240 of the frame width, 4 to 16 pixels), compares every cell with a running
 * background (or with the previous frame), joins neighbouring changed cells into regions and
 * reports, for every analysed frame, one result set with one entry per moving region (none when
 * nothing moves). A frame of a new size only starts the background again and yields no result set. */
#ifndef KESTRUM_IVS_H
#define KESTRUM_IVS_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_IVS_MAX_CHN 4
#define KESTRUM_IVS_MAX_REGIONS 64

/* The one mode this platform implements. */
#define KESTRUM_IVS_MODE_MOTION 3

typedef struct IvsChannelAttr {
    int32_t mode;   /* KESTRUM_IVS_MODE_MOTION */
    int32_t width;  /* size of the analysed picture: the regions are reported at this */
    int32_t height; /* size, scaled from the frame's when they differ (1 to 8192) */
    int32_t reserved0[4];
    int32_t threshold; /* a cell has changed when its mean luma differs from the reference's
                          by more than this (1 to 255) */
    int32_t reserved1[2];
    int32_t reference;        /* 1: a running background; 0: the previous frame */
    int32_t min_region_cells; /* smaller regions, counted in changed cells, are not reported (1 to 4096) */
    int32_t reserved2[2];
    int32_t frame_interval; /* one in this many of the frames bound in is analysed (1 to 60) */
    int32_t join_distance;  /* changed cells at most this many cells apart, diagonals counted, are
                               one region (1 to 4); 1 joins touching cells */
    int32_t learn_shift;    /* the background's memory, about 2^N analysed frames (1 to 12): it
                               takes in 1/2^N of a still cell's change per frame, and a change that
                               stays still for 2^N frames becomes background */
    int32_t reserved3[211]; /* every reserved word is zero */
} IvsChannelAttr;
KESTRUM_ASSERT_SIZE(IvsChannelAttr, 912);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, mode, 0);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, width, 4);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, height, 8);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, threshold, 28);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, reference, 40);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, min_region_cells, 44);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, frame_interval, 56);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, join_distance, 60);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, learn_shift, 64);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, reserved3, 68);

/* One detected region in picture pixels; right and bottom are the first column and row past it. */
typedef struct IvsRegion {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} IvsRegion;
KESTRUM_ASSERT_SIZE(IvsRegion, 16);

/* A result set, lent by GetResults until ReleaseResults. Regions are in the order of their topmost,
 * then leftmost cell; when more than KESTRUM_IVS_MAX_REGIONS move, the largest are kept. */
typedef struct IvsResultBlock {
    uint32_t sequence;     /* frame number of the analysed picture */
    uint32_t region_count; /* entries used, at most KESTRUM_IVS_MAX_REGIONS */
    IvsRegion regions[KESTRUM_IVS_MAX_REGIONS];
} IvsResultBlock;
KESTRUM_ASSERT_OFFSET(IvsResultBlock, region_count, 4);
KESTRUM_ASSERT_OFFSET(IvsResultBlock, regions, 8);
KESTRUM_ASSERT_SIZE(IvsResultBlock, 8 + 16 * KESTRUM_IVS_MAX_REGIONS);

/* The result word of a set the detector made; other values come only from a test script. */
#define KESTRUM_IVS_RESULT_VALID 1

typedef struct IvsResults {
    int32_t result;        /* KESTRUM_IVS_RESULT_VALID: the block's entries are valid */
    IvsResultBlock *block; /* 4 bytes on the device, 8 on a 64-bit host */
} IvsResults;
KESTRUM_ASSERT_OFFSET(IvsResults, result, 0);
KESTRUM_ASSERT_OFFSET(IvsResults, block, sizeof(void *) == 8 ? 8 : 4);
KESTRUM_ASSERT_SIZE(IvsResults, sizeof(void *) == 8 ? 16 : 8);

/* The channel starts analysing the frames bound into it. A bind into a channel that is not created
 * is allowed; its frames are dropped until it is. */
int32_t QM_MPI_IVS_CreateChn(int32_t chn, const IvsChannelAttr *attr);
/* Refused (busy) while a result set of the channel is lent. */
int32_t QM_MPI_IVS_DestroyChn(int32_t chn);
/* Lends the oldest waiting result set. wait_ms bounds the wait (0: none; -1: until a set is there,
 * but no-data after a second in which nothing can feed the channel). A channel that is not created
 * answers after the same wait, so that a results loop on it does not spin. At most four sets of a
 * channel are lent at once. */
int32_t QM_MPI_IVS_GetResults(int32_t chn, IvsResults *results, int32_t wait_ms);
/* Gives a lent result set back; the block address must be the one GetResults gave. */
int32_t QM_MPI_IVS_ReleaseResults(int32_t chn, const IvsResults *results);

KESTRUM_EXTERN_C_END

#endif
