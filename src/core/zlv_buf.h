// zlv_buf.h
#pragma once

#include "core/zlv_core.h"
