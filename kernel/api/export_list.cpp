// The compile-time half of the check of the export list: every name in velkor_exports.inc is
// declared in velkor.h, and the list holds the 115 exports (the 112 designed ones and the three
// last-error texts). check_exports.sh checks, after the link, that the header declares nothing
// the list leaves out.

#include "kernel/api/velkor.h"

namespace {

#define VLK_EXPORT_ENTRY(name) static_assert(sizeof(&::name) != 0, #name " is declared");
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY

#define VLK_EXPORT_ENTRY(name) +1
constexpr int kListedExports = 0
#include "kernel/api/velkor_exports.inc"
    ;
#undef VLK_EXPORT_ENTRY
static_assert(kListedExports == 115, "velkor_exports.inc lists the 115 exports");

}  // namespace
