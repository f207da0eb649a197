// zlv_parse.h
#pragma once

#include "core/zlv_core.h"
