#include "platform/speechengine/EngineNetwork.h"

#include <curl/curl.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/speechengine/ModelDownloadError.h"
#include "support/Error.h"

namespace murmly {
namespace {

std::atomic<bool> offline{true};

struct Transfer {
  const std::function<void(std::string_view)>* sink;
  const TransferProgress* progress;
  std::stop_token stop;
  std::exception_ptr sinkError;
  std::uint64_t received = 0;
  long status = 0;
  CURL* handle = nullptr;
};

bool isSuccess(long status) { return status == 200; }

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
  // Error bodies are not the file: drop them, the status decides.
  if (!isSuccess(transfer.status)) return size * count;
  try {
    (*transfer.sink)(std::string_view(data, size * count));
  } catch (...) {
    transfer.sinkError = std::current_exception();
    return 0;  // aborts the transfer
  }
  transfer.received += size * count;
  return size * count;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stop.stop_requested()) return 1;
  if (*transfer.progress && now > 0 && isSuccess(transfer.status)) {
    (*transfer.progress)(static_cast<std::uint64_t>(now), total > 0 ? static_cast<std::uint64_t>(total) : 0);
  }
  return 0;
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTransientStatus(long status) { return status == 408 || status == 429 || status >= 500; }

bool isTransientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
  }
}

}  // namespace

void setSpeechEngineOffline(bool value) { offline.store(value, std::memory_order_release); }
bool isSpeechEngineOffline() { return offline.load(std::memory_order_acquire); }

void httpGet(const std::string& address, const std::function<void(std::string_view)>& sink,
             const TransferProgress& progress, std::stop_token stop) {
  if (isSpeechEngineOffline()) {
    throw ModelDownloadError("The speech engine is offline; " + address + " was not fetched", false);
  }
  if (stop.stop_requested()) throw CancellationError();
  const bool secure = address.starts_with("https://");
  if (!secure && !address.starts_with("http://")) {
    throw ModelDownloadError("Not an http or https address: " + address, false);
  }
  initialiseCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw ModelDownloadError("Could not start a transfer of " + address, true);
  Transfer transfer{&sink, &progress, stop, nullptr, 0, 0, handle.get()};
  char message[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Murmly");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A connection that moves less than one byte a second for a minute has stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode result = curl_easy_perform(curl);
  if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);
  if (stop.stop_requested()) throw CancellationError();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    const std::string reason = message[0] ? message : curl_easy_strerror(result);
    throw ModelDownloadError("Could not fetch " + address + ": " + reason, isTransientCurlError(result), status);
  }
  if (!isSuccess(status)) {
    throw ModelDownloadError("Could not fetch " + address + ": HTTP status " + std::to_string(status),
                             isTransientStatus(status), status);
  }
}

}  // namespace murmly
