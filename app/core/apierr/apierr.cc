/*
 * Builds API errors and turns an error into one JSON response, looking through its chain of causes
 * for the status, code and message to send.
 */
#include "core/apierr/apierr.h"

#include "core/httpx/json.h"

namespace apierr {

base::Error New(int status, std::string code, std::string message) {
  return base::Error::Api(status, std::move(code), std::move(message));
}

const base::Error* AsAPI(const base::Error& err) { return err.Find(base::ErrorKind::kApi); }

void Write(httpx::ResponseWriter& w, const base::Error& err) {
  const base::Error* api = AsAPI(err);
  nlohmann::json body = nlohmann::json::object();
  int status = 500;
  if (api != nullptr) {
    status = api->status();
    if (api->extra().is_object()) {
      for (auto& [k, v] : api->extra().items()) body[k] = v;
    }
    // Set after the extras are copied, so an extra member named "error" cannot replace the
    // envelope's own.
    body["error"] = {{"code", api->code()}, {"message", api->message()}};
  } else {
    body["error"] = {{"code", "INTERNAL"}, {"message", err.Text()}};
  }
  httpx::WriteJSON(w, status, body);
}

}  // namespace apierr
