// zlv_time.h -- time of the platform layer.
#pragma once

#include "core/zlv_config.h"
