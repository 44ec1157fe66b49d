// Former name of the shared data's header, kept for the files that still
// include it.
#pragma once

#include "launcher/process/shared_data.h"
