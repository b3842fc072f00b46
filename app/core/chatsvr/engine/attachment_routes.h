// The attachment routes of the local API: POST /api/attachments (a
// multipart upload streamed straight into the attachment's file) and GET
// /api/attachments/{id} (the bytes, served in the safe form of
// ServeFormFor; bytes only the sync service has are fetched first).
#pragma once

#include <functional>
#include <string>

#include "core/base/error.h"
#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"
#include "core/model/records.h"

namespace store {
class Store;
}

namespace chatsvr {

class Attachments;

// Fetches the bytes of an attachment this device lacks (from the sync service).
using RemoteFetch = std::function<base::Result<model::StoredAttachment>(const std::string& id)>;

void RegisterAttachmentRoutes(httpx::Router& rt, const Guard& guarded, store::Store& store,
                              Attachments& attachments, RemoteFetch fetchRemote);

}  // namespace chatsvr
