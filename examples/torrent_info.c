/* A host program that uses the Velkor kernel directly (libVelkorAPI.so, velkor.h): it opens a
 * torrent file and prints what it holds.
 *
 *   torrent_info TORRENT
 *
 * Output, one "key: value" line each: name, info hash (hex), total size, pieces and piece size,
 * then one "file: <length> <path>" line per file. Exit status 1 when the file is no torrent.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "velkor.h"

static int print_files(VLK_HANDLE torrent) {
    const int count = VLK_Torrent_GetFilesCount(torrent);
    if (count <= 0) return count == 0;
    TorrentFileRecord* files = calloc((size_t)count, sizeof *files);
    if (files == NULL) return 0;
    const int ok = VLK_Torrent_GetFiles(torrent, files);
    for (int i = 0; ok && i < count; ++i)
        printf("file: %" PRIu64 " %s\n", files[i].length, files[i].path);
    free(files);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: torrent_info TORRENT\n");
        return 2;
    }
    VLK_HANDLE torrent = VLK_Torrent_Open(argv[1], 0, NULL);
    if (torrent == NULL) {
        fprintf(stderr, "torrent_info: %s is no readable torrent\n", argv[1]);
        return 1;
    }
    printf("name: %s\n", VLK_Torrent_GetTorrentName(torrent));
    const uint8_t* info_hash = VLK_Torrent_GetInfoHash(torrent);
    printf("info hash: ");
    for (int i = 0; i < 20; ++i) printf("%02x", info_hash[i]);
    printf("\n");
    printf("size: %" PRId64 "\n", VLK_Torrent_GetFileSize(torrent));
    printf("pieces: %" PRIu32 " of %" PRIu32 " bytes\n", VLK_Torrent_GetPieceCount(torrent),
           VLK_Torrent_GetPieceSize(torrent));
    const int ok = print_files(torrent);
    VLK_Torrent_Close(torrent);
    return ok ? 0 : 1;
}
