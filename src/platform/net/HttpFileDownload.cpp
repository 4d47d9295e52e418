/*
 * Streams the body of one HTTP GET into a file and opens that file only once the final answer's
 * status is known. The run method keeps a Transfer on its stack and passes it to three libcurl
 * callbacks, which run on the calling thread inside curl_easy_perform. A callback that wants to
 * stop records its reason in the Transfer and returns the value that makes curl abort. After the
 * transfer, run reads those records in a fixed order to choose between a returned status and an
 * exception.
 */
#include "platform/net/HttpFileDownload.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "support/AtomicFile.h"

namespace murmly {
namespace {

// Concurrent first downloads wait here until the global set-up has finished, since libcurl needs
// it before a handle is used.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Needs no lock: curl calls the callbacks on the thread that is blocked in curl_easy_perform, and
// run reads the results after it returns.
struct Transfer {
  CURL* curl = nullptr;
  const HttpFileDownload* request = nullptr;
  const std::function<void(std::int64_t)>* progress = nullptr;
  std::stop_token stop;
  std::FILE* file = nullptr;
  // Counts the bytes kept from an earlier attempt too, so it is the size of the file rather than
  // of this transfer.
  std::int64_t written = 0;
  std::int64_t resumeFrom = 0;         // bytes already in the destination
  std::int64_t contentRangeStart = -1;  // of a 206 answer
  long refusedStatus = 0;  // a final status other than 200, seen before the body
  int writeError = 0;
  bool cancelled = false;
  bool opened = false;

  // Closes the file only if run has not; run sets the pointer to null after its own fclose, which
  // prevents a second close.
  ~Transfer() {
    if (file != nullptr) std::fclose(file);
  }
};

// Any return value other than the byte count makes curl abort with a write error, so each early
// return first stores its cause for run to find.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->stop.stop_requested()) {
    transfer->cancelled = true;
    return 0;
  }
  if (transfer->file == nullptr) {
    // The first body bytes of the final answer: only a 200 is written anywhere.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // With 1000 bytes on disk, a 206 for "bytes 1000-4999/5000" is appended. One starting
    // elsewhere, or without a range header, leaves contentRangeStart different from 1000 and is
    // refused, as its bytes would land at the wrong offset.
    const bool appending = status == 206 && transfer->resumeFrom > 0 &&
                           transfer->contentRangeStart == transfer->resumeFrom;
    if (status != 200 && !appending) {
      transfer->refusedStatus = status;
      return 0;
    }
    // A 200 carries the whole file even when a range was asked for, so counting restarts at 0 and
    // the "wb" mode drops the old bytes.
    if (!appending) transfer->resumeFrom = 0;
    transfer->written = transfer->resumeFrom;
    transfer->file = std::fopen(transfer->request->destination.c_str(), appending ? "ab" : "wb");
    if (transfer->file == nullptr) {
      transfer->writeError = errno;
      return 0;
    }
    transfer->opened = true;
    curl_off_t length = -1;
    if (transfer->request->onContentLength &&
        curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      // A 206 announces only the remaining length: 4000 announced plus 1000 on disk reports 5000.
      transfer->request->onContentLength(static_cast<std::int64_t>(length) + transfer->resumeFrom);
    }
  }
  if (std::fwrite(data, 1, bytes, transfer->file) != bytes) {
    // Zero in writeError means "no error", so a short write that left errno at 0 is stored as EIO
    // to keep it visible.
    transfer->writeError = errno != 0 ? errno : EIO;
    return 0;
  }
  transfer->written += static_cast<std::int64_t>(bytes);
  if (*transfer->progress) (*transfer->progress)(transfer->written);
  return bytes;
}

// Notes where a 206 answer's range starts ("Content-Range: bytes <start>-<end>/<total>").
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer->contentRangeStart = -1;  // a new answer (after a redirect)
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    // The cast matters because tolower is undefined for negative char values; header names are
    // compared in lower case since HTTP ignores their case.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kName) {
      const auto bytes = line.find("bytes ");
      if (bytes != std::string_view::npos) {
        // Copying into a string supplies the terminating null that curl's buffer lacks. For "bytes
        // 1000-4999/5000" strtoll stops at the dash and yields 1000.
        transfer->contentRangeStart = std::strtoll(std::string(line.substr(bytes + 6)).c_str(), nullptr, 10);
      }
    }
  }
  return size * count;
}

// Called about once a second even while nothing arrives, so a stop request is seen in time.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stop.stop_requested()) {
    transfer->cancelled = true;
    // A non-zero answer makes curl end the transfer with an error, which run reports as a
    // cancellation because the flag is set.
    return 1;
  }
  return 0;
}

}  // namespace

long HttpFileDownload::run(const std::function<void(std::int64_t)>& progress, std::stop_token stop) const {
  initialiseCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("Could not start a download of " + url + ".", CURLE_FAILED_INIT);

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.request = this;
  transfer.progress = &progress;
  transfer.stop = std::move(stop);
  char errorText[CURL_ERROR_SIZE] = {0};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  const char* protocols = httpsOnly ? "https" : "http,https";
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  // The same list limits redirects, so with httpsOnly a redirect to plain http fails the transfer
  // instead of being followed.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!userAgent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its time-outs, which does not mix with a program running
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(idleTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above: less than 1 byte per second for idleTimeout seconds aborts the
  // transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(resourceTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &readHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  std::string range;
  if (resume) {
    std::error_code error;
    const auto size = std::filesystem::file_size(destination, error);
    // A missing or empty destination leads to an ordinary request. With 1000 bytes present the
    // range is "1000-", from offset 1000 to the end.
    if (!error && size > 0) {
      transfer.resumeFrom = static_cast<std::int64_t>(size);
      range = std::to_string(size) + "-";
      curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    }
  }
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // Curl leaves progress callbacks off by default; without this line onProgress would not run and
  // a stalled transfer would not notice a stop.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  bool closeFailed = false;
  if (transfer.file != nullptr) {
    // Closing flushes buffered bytes, so a full disk may show up only here; the result is kept
    // until the earlier causes have been checked.
    closeFailed = std::fclose(transfer.file) != 0;
    transfer.file = nullptr;
  }
  const auto removePartial = [this] {
    if (resume) return;
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  };

  // Checked before the curl result, because a stop also makes curl fail and would otherwise
  // surface as an HttpError.
  if (transfer.cancelled) {
    removePartial();
    throw CancellationError();
  }
  // Refusing a body aborts curl as well, so this too must come before the result check for the
  // caller to get the status.
  if (transfer.refusedStatus != 0) return transfer.refusedStatus;
  if (transfer.writeError != 0) {
    removePartial();
    throw FileError(destination, "write the download to", transfer.writeError);
  }
  if (result != CURLE_OK) {
    removePartial();
    // Curl does not fill the buffer for every failure; the general text for the code stands in
    // then.
    const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    throw HttpError("Could not download " + url + ": " + reason, static_cast<long>(result));
  }
  if (closeFailed) {
    removePartial();
    throw FileError(destination, "finish writing", EIO);
  }
  if (status != 200) return status;
  if (!transfer.opened) {
    // A 200 with an empty body: the file exists, empty.
    std::FILE* empty = std::fopen(destination.c_str(), "wb");
    if (empty == nullptr) throw FileError(destination, "create", errno);
    std::fclose(empty);
  }
  return status;
}

}  // namespace murmly
