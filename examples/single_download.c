/* A host program that downloads one torrent into one folder through libPellagoDownloader's
 * single-download interface: it writes the host INI (which is also the kernel's configuration),
 * hands it, the torrent and the folder to the library, starts the download and polls the bytes
 * present until the torrent is complete or the time limit has passed.
 *
 *   single_download TORRENT DEST_FOLDER INI_PATH [--peer IP:PORT] [--port N] [--bind IP]
 *                   [--retry SECONDS] [--timeout SECONDS]
 *
 * Exit status: 0 when every byte is present, 1 when the download fails or times out, 2 for a
 * wrong command line.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pellago_downloader.h"

struct Options {
    const char* torrent;
    const char* dest;
    const char* ini;
    char peer_ip[64];
    long peer_port;   /* 0: no peer named, the torrent's trackers find them */
    long listen_port; /* 0: the kernel's default port */
    const char* bind_ip;
    long retry_seconds;
    long timeout_seconds;
};

static void usage(void) {
    fprintf(stderr,
            "usage: single_download TORRENT DEST_FOLDER INI_PATH [--peer IP:PORT] [--port N]\n"
            "                       [--bind IP] [--retry SECONDS] [--timeout SECONDS]\n");
}

/* A whole decimal number from low to high, or -1. */
static long parse_number(const char* text, long low, long high) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return -1;
    return value;
}

/* IP:PORT, split at the last colon. */
static int parse_peer(const char* text, struct Options* options) {
    const char* colon = strrchr(text, ':');
    if (colon == NULL || colon == text || (size_t)(colon - text) >= sizeof options->peer_ip)
        return 0;
    memcpy(options->peer_ip, text, (size_t)(colon - text));
    options->peer_ip[colon - text] = '\0';
    options->peer_port = parse_number(colon + 1, 1, 65535);
    return options->peer_port > 0;
}

static int parse_options(int argc, char** argv, struct Options* options) {
    static const struct option long_options[] = {
        {"peer", required_argument, NULL, 'p'},    {"port", required_argument, NULL, 'l'},
        {"bind", required_argument, NULL, 'b'},    {"retry", required_argument, NULL, 'r'},
        {"timeout", required_argument, NULL, 't'}, {NULL, 0, NULL, 0}};
    memset(options, 0, sizeof *options);
    options->retry_seconds = 15;
    options->timeout_seconds = 600;
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, NULL)) != -1) {
        int ok = 1;
        switch (c) {
            case 'p':
                ok = parse_peer(optarg, options);
                break;
            case 'l':
                ok = (options->listen_port = parse_number(optarg, 1, 65535)) > 0;
                break;
            case 'b':
                options->bind_ip = optarg;
                break;
            case 'r':
                ok = (options->retry_seconds = parse_number(optarg, 0, 3600)) >= 0;
                break;
            case 't':
                ok = (options->timeout_seconds = parse_number(optarg, 1, 86400)) > 0;
                break;
            default:
                ok = 0;
                break;
        }
        if (!ok) return 0;
    }
    if (argc - optind != 3) return 0;
    options->torrent = argv[optind];
    options->dest = argv[optind + 1];
    options->ini = argv[optind + 2];
    return 1;
}

/* The host INI. Its kernel sections keep this example off the router (no UPnP) and, when asked,
 * on one fixed port and one local address; [dll] and [APPSetting] are the wrapper's own. */
static int write_ini(const struct Options* options) {
    FILE* f = fopen(options->ini, "w");
    if (f == NULL) {
        fprintf(stderr, "single_download: cannot write %s: %s\n", options->ini, strerror(errno));
        return 0;
    }
    fprintf(f, "[Settings_IntType]\nupnp_support=0\n");
    if (options->listen_port > 0) fprintf(f, "fix_port=1\nport=%ld\n", options->listen_port);
    if (options->bind_ip != NULL) fprintf(f, "[Settings_StrType]\nbind_ip=%s\n", options->bind_ip);
    fprintf(f, "[APPSetting]\nDownFolder=%s\n", options->dest);
    fprintf(f, "[dll]\nRetryCycle=%ld\n", options->retry_seconds);
    if (options->peer_port > 0)
        fprintf(f, "PeerSource=%s\nPeerPort=%ld\n", options->peer_ip, options->peer_port);
    return fclose(f) == 0;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Polls the progress five times a second until every byte is present or the time is up. */
static int wait_complete(long timeout_seconds) {
    const struct timespec poll_interval = {0, 200 * 1000 * 1000};
    const double deadline = now_seconds() + (double)timeout_seconds;
    int64_t last_have = -1;
    for (;;) {
        const int64_t total = GetToTalFileSize();
        const int64_t have = GetTotalFileHaveSize();
        if (have != last_have) {
            printf("%" PRId64 " of %" PRId64 " bytes (%.1f%%), %.1f KiB/s from %d peers\n", have,
                   total, total > 0 ? 100.0 * (double)have / (double)total : 0.0,
                   GetDownloadRate() / 1024.0, GetTotalPeerCount());
            fflush(stdout);
            last_have = have;
        }
        if (total > 0 && have == total) return 1;
        if (now_seconds() >= deadline) {
            fprintf(stderr, "single_download: not complete after %ld seconds\n", timeout_seconds);
            return 0;
        }
        nanosleep(&poll_interval, NULL);
    }
}

int main(int argc, char** argv) {
    struct Options options;
    if (!parse_options(argc, argv, &options)) {
        usage();
        return 2;
    }
    if (!write_ini(&options)) return 1;
    GetinitInfo(options.ini);
    SetDownInfo(options.torrent, options.dest);
    if (!StartDownLoad()) {
        fprintf(stderr, "single_download: the download did not start\n");
        OnExit();
        return 1;
    }
    const int complete = wait_complete(options.timeout_seconds);
    OnExit();
    if (complete) printf("complete: %s\n", options.dest);
    return complete ? 0 : 1;
}
