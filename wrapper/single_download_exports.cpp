// The single-download interface: one torrent into one folder, driven by the wrapper.

#include "wrapper/pellago_downloader.h"

extern "C" {

void GetinitInfo(const char*) {}
void SetDownInfo(const char*, const char*) {}
int StartDownLoad(void) {
    return 0;
}
double GetDownloadRate(void) {
    return 0;
}
double GetUploadRate(void) {
    return 0;
}
int64_t GetToTalFileSize(void) {
    return 0;
}
int64_t GetTotalFileHaveSize(void) {
    return 0;
}
int32_t GetTotalPeerCount(void) {
    return 0;
}
void GetPeerData(PeerDataRecord*, int32_t* count, int) {
    if (count != nullptr) *count = 0;
}
void SetMaxPeerCnt(int) {}
void OnExit(void) {}

}  // extern "C"
