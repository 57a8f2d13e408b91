// Language family: the translation file of log messages.

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/config/language_table.h"

extern "C" VLK_EXPORT int VLK_Language_SetFile(const char* path) {
    return vlk::GuardedCall(__func__, 0,
                            [&] { return vlk::LanguageTable::Instance().SetFile(path) ? 1 : 0; });
}
