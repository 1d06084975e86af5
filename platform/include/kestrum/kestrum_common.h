/*
 * Kestrum media platform: conventions shared by every block.
 *
 * Every record below is a wire format: little-endian 32-bit words at fixed byte offsets. The
 * offsets are those of a 32-bit device; a record that holds an address grows with the address on a
 * 64-bit host, and its asserts say so.
 */
#ifndef KESTRUM_COMMON_H
#define KESTRUM_COMMON_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KESTRUM_EXTERN_C_BEGIN extern "C" {
#define KESTRUM_EXTERN_C_END }
#else
#define KESTRUM_EXTERN_C_BEGIN
#define KESTRUM_EXTERN_C_END
#endif

#define KESTRUM_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " wire size")
#define KESTRUM_ASSERT_OFFSET(type, member, offset) \
    static_assert(offsetof(type, member) == (offset), #type "." #member " wire offset")

KESTRUM_EXTERN_C_BEGIN

/* ---- Module ids: the first word of a bind point and bits 16..23 of a status ---- */
enum {
    MOD_ID_SYS = 2,
    MOD_ID_MB = 3,
    MOD_ID_VENC = 4,
    MOD_ID_VPSS = 6,
    MOD_ID_VI = 8,
    MOD_ID_VO = 15,
    MOD_ID_IVS = 21,
};

/* ---- Statuses ----
 * 0 is success. A failure reads 0xA0000000 | module id << 16 | level 4 << 13 | code.
 */
#define KESTRUM_ERR_LEVEL_ERROR 4u
#define KESTRUM_STATUS(mod, code) \
    ((int32_t)(0xA0000000u | ((uint32_t)(mod) << 16) | (KESTRUM_ERR_LEVEL_ERROR << 13) | (uint32_t)(code)))
#define KESTRUM_STATUS_MODULE(status) ((int32_t)(((uint32_t)(status) >> 16) & 0xFFu))
#define KESTRUM_STATUS_CODE(status) ((int32_t)((uint32_t)(status)&0x1FFFu))

/* The codes, listed once: X(name, value) with what each means. The stand-in names a failing
 * status by this list too. */
#define KESTRUM_ERR_CODES(X)                                                             \
    X(ERR_CODE_INVALID_DEVID, 1) /* device, group or layer id out of range */            \
    X(ERR_CODE_INVALID_CHNID, 2) /* channel id out of range */                           \
    X(ERR_CODE_ILLEGAL_PARAM, 3) /* a value of a record or argument is not acceptable */ \
    X(ERR_CODE_EXIST, 4)         /* already created, bound or enabled */                 \
    X(ERR_CODE_UNEXIST, 5)       /* not created, not bound, not lent */                  \
    X(ERR_CODE_NULL_PTR, 6)      /* a record pointer is null */                          \
    X(ERR_CODE_NOT_CONFIG, 7)    /* attributes not set yet */                            \
    X(ERR_CODE_NOT_SUPPORT, 8)   /* a value this platform does not implement */          \
    X(ERR_CODE_NOT_PERM, 9)      /* not permitted in the current state */                \
    X(ERR_CODE_NOT_ENABLED, 10)  /* device or channel not enabled */                     \
    X(ERR_CODE_NOMEM, 12)        /* out of memory */                                     \
    X(ERR_CODE_NOBUF, 13)        /* every buffer of the channel is lent out */           \
    X(ERR_CODE_NO_DATA, 14)      /* nothing arrived within the wait bound */             \
    X(ERR_CODE_BUSY, 18)         /* still in use by something that depends on it */      \
    X(ERR_CODE_NOT_READY, 16)    /* the platform is not initialised */                   \
    X(ERR_CODE_IO, 20)           /* a file could not be opened, read or written */       \
    X(ERR_CODE_BAD_CONFIG, 21)   /* a KESTRUM_ setting is not valid */

#define KESTRUM_ERR_CODE_ENUMERATOR(name, value) name = value,
enum { KESTRUM_ERR_CODES(KESTRUM_ERR_CODE_ENUMERATOR) };
#undef KESTRUM_ERR_CODE_ENUMERATOR

#define ERR_VI_NOT_CONFIG KESTRUM_STATUS(MOD_ID_VI, ERR_CODE_NOT_CONFIG)
static_assert((uint32_t)ERR_VI_NOT_CONFIG == 0xA0088007u, "status scheme");

/* ---- Wait bounds of the blocking gets, in milliseconds ---- */
#define KESTRUM_WAIT_FOREVER (-1)

/* ---- BindPoint: one port of a block ---- */
typedef struct BindPoint {
    int32_t mod_id; /* MOD_ID_... */
    int32_t dev_id; /* always 0 */
    int32_t chn_id; /* camera channel for the camera, else 0 */
} BindPoint;
KESTRUM_ASSERT_SIZE(BindPoint, 12);
KESTRUM_ASSERT_OFFSET(BindPoint, mod_id, 0);
KESTRUM_ASSERT_OFFSET(BindPoint, dev_id, 4);
KESTRUM_ASSERT_OFFSET(BindPoint, chn_id, 8);

/* ---- Pixel layouts of the frames the platform passes between blocks (all 4:2:0) ---- */
enum {
    KESTRUM_PIXEL_NV12 = 0, /* Y plane, then one plane of interleaved U,V */
    KESTRUM_PIXEL_I420 = 2, /* Y plane, U plane, V plane */
};

/* ---- Log ---- */

/* Writes one line "[level][function:line] message" to standard output when level is at most the
 * configured threshold (KESTRUM_LOG_LEVEL, default 5). A message ending in a line break gets no
 * second one. Levels used by the demos: 2 failures and main's lines, 5 per-frame lines. */
void QM_LOG(int32_t level, uint32_t tag, const char *format, const char *function, int32_t line, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 6)))
#endif
    ;

/* ---- System ---- */
int32_t QM_MPI_SYS_Init(void);
int32_t QM_MPI_SYS_Exit(void);
int32_t QM_MPI_SYS_Bind(const BindPoint *src, const BindPoint *dst);
int32_t QM_MPI_SYS_UnBind(const BindPoint *src, const BindPoint *dst);

/* ---- Memory blocks ----
 * Returns the address of a block that the platform currently lends to the program (a stream's
 * pack, a camera frame), or a null pointer for a handle that does not resolve. */
void *QM_MPI_MB_Handle2VirAddr(uint32_t handle);

KESTRUM_EXTERN_C_END

#endif
