// zlv_md5.h
#pragma once

#include "core/zlv_core.h"
