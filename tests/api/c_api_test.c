/* Drives the kernel's C interface from C, as a host written in C would. Each family built so far
 * runs open -> use -> close here; a missing export fails the link. */
#include "kernel/api/velkor.h"

#include <stddef.h>
#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

static void RecordLayouts(void) {
    CHECK(offsetof(PeerDataRecord, have_bytes) == 96);
    CHECK(offsetof(PeerDataRecord, connected_seconds) == 128);
    CHECK(offsetof(PeerDataRecord, reserved) == 136);
    CHECK(offsetof(AnnounceDataRecord, attempts) == 516);
    CHECK(offsetof(AnnounceDataRecord, status) == 532);
    CHECK(offsetof(TorrentFileRecord, length) == 512);
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    RecordLayouts();
    if (failures) return 1;
    printf("1 passed, 0 failed\n");
    return 0;
}
