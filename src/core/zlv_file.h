// zlv_file.h
#pragma once

#include "core/zlv_core.h"
