// zlv_shmtx.h
#pragma once

#include "core/zlv_core.h"
