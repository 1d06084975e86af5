/* Kestrum media platform (libkestrum.so): every block. */
#ifndef KESTRUM_H
#define KESTRUM_H

#include "kestrum_common.h"
#include "kestrum_ivs.h"
#include "kestrum_venc.h"
#include "kestrum_vi.h"
#include "kestrum_vo.h"
#include "kestrum_vpss.h"

#endif
