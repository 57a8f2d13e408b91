#pragma once
// FileHandle moved to the Linux layer; this name stays until every includer uses the new one.
#include "kernel/platform/file_handle.h"
