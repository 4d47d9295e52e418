#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "support/Error.h"

namespace murmly {

// A download that failed on the way: the network, a time-out, a refused address. The text names
// the address and the transport's reason.
class HttpError final : public DescribedError {
 public:
  HttpError(std::string description, long transportCode)
      : DescribedError(std::move(description)), transportCode_(transportCode) {}
  std::string domain() const override { return "NSURLErrorDomain"; }
  long code() const override { return transportCode_; }

 private:
  long transportCode_;
};

// One GET of a web address into a file (libcurl), blocking the calling thread.
struct HttpFileDownload {
  std::string url;
  // Written only when the final answer has status 200; otherwise no file is created.
  std::filesystem::path destination;
  // The transfer fails when no byte arrives for this long (also while connecting).
  std::chrono::seconds idleTimeout{60};
  // The whole transfer fails when it takes longer than this.
  std::chrono::seconds resourceTimeout{3600};
  // When set, called once before the first progress call with the body length the final 200
  // answer announced, when it announced one.
  std::function<void(std::int64_t)> onContentLength;
  // Resumes into an existing `destination`: when it holds N bytes, asks for the bytes from N on.
  // A 206 answer whose range starts at N is appended (progress and onContentLength then count
  // the whole file, N included); a 200 answer (the server ignores ranges) rewrites the file from
  // the start. A failure or a stop keeps the bytes received so far for the next attempt.
  bool resume = false;
  // Refuses plain http for the address and every redirect.
  bool httpsOnly = false;
  // The User-Agent header; libcurl sends none when empty.
  std::string userAgent;

  // Runs the request, following redirects (http and https only, at most 10). Answers the final
  // HTTP status; for any status but 200 the body is not written and `destination` is absent.
  // `progress` is called on this thread with the body bytes written so far, after each write.
  // A stop request ends the transfer within about a second with CancellationError. Transport
  // failures throw HttpError; a file that cannot be written throws FileError. A partly written
  // destination is removed on every failure, unless `resume` is set.
  long run(const std::function<void(std::int64_t)>& progress, std::stop_token stop) const;
};

}  // namespace murmly
