// zlv_crc32.h
#pragma once

#include "core/zlv_core.h"
