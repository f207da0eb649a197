// zlv_files.h -- files and directories of the platform layer.
#pragma once

#include "core/zlv_config.h"
