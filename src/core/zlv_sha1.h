// zlv_sha1.h
#pragma once

#include "core/zlv_core.h"
