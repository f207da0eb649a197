// zlv_encode.h
#pragma once

#include "core/zlv_core.h"
