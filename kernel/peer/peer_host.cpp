/*
 * Reads an upload block within the call, so the result is never kPending; a null store gives
 * kFailed, not a wait.
 */
#include "kernel/peer/peer_host.h"

#include "kernel/storage/piece_store.h"

namespace vlk {

PeerHost::UploadRead PeerHost::ReadForUpload(const BlockRequest& request, uint8_t* out) {
    PieceStore* store = OpenStore();
    const bool read = store != nullptr && store->ReadBlock(PieceIndex(request.index), request.begin,
                                                           request.length, out);
    return read ? UploadRead::kReady : UploadRead::kFailed;
}

}  // namespace vlk
