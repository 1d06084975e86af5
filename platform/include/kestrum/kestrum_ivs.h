/* Kestrum media platform: motion detector (IVS). Channels 0 to 3. */
#ifndef KESTRUM_IVS_H
#define KESTRUM_IVS_H

#include "kestrum_common.h"

KESTRUM_EXTERN_C_BEGIN

#define KESTRUM_IVS_MAX_CHN 4
#define KESTRUM_IVS_MAX_REGIONS 64

typedef struct IvsChannelAttr {
    int32_t mode;        /* 3: motion detection */
    int32_t width;       /* size of the analysed picture */
    int32_t height;
    int32_t reserved0[4];
    int32_t sensitivity; /* 30 */
    int32_t reserved1[2];
    int32_t word40;      /* 1 */
    int32_t word44;      /* 5 */
    int32_t reserved2[2];
    int32_t word56;      /* 1 */
    int32_t word60;      /* 1 */
    int32_t word64;      /* 7 */
    int32_t reserved3[211];
} IvsChannelAttr;
KESTRUM_ASSERT_SIZE(IvsChannelAttr, 912);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, width, 4);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, height, 8);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, sensitivity, 28);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, word40, 40);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, word44, 44);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, word56, 56);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, word60, 60);
KESTRUM_ASSERT_OFFSET(IvsChannelAttr, word64, 64);

/* One detected region, in picture pixels. */
typedef struct IvsRegion {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} IvsRegion;
KESTRUM_ASSERT_SIZE(IvsRegion, 16);

/* A result set, lent by GetResults until ReleaseResults. */
typedef struct IvsResultBlock {
    uint32_t sequence;     /* frame number of the analysed picture */
    uint32_t region_count; /* entries used */
    IvsRegion regions[KESTRUM_IVS_MAX_REGIONS];
} IvsResultBlock;
KESTRUM_ASSERT_OFFSET(IvsResultBlock, region_count, 4);
KESTRUM_ASSERT_OFFSET(IvsResultBlock, regions, 8);

typedef struct IvsResults {
    int32_t result;         /* 1: a valid result set */
    IvsResultBlock *block;  /* 4 bytes on the device, 8 on a 64-bit host */
} IvsResults;
KESTRUM_ASSERT_OFFSET(IvsResults, block, sizeof(void *) == 8 ? 8 : 4);

int32_t QM_MPI_IVS_CreateChn(int32_t chn, const IvsChannelAttr *attr);
int32_t QM_MPI_IVS_DestroyChn(int32_t chn);
int32_t QM_MPI_IVS_GetResults(int32_t chn, IvsResults *results, int32_t wait_ms);
int32_t QM_MPI_IVS_ReleaseResults(int32_t chn, const IvsResults *results);

KESTRUM_EXTERN_C_END

#endif
