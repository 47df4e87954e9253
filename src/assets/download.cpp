/*
 * Downloads one file and lets it take its final name only after its digest has matched. http_get
 * drives a FileReceiver: on_head accepts or refuses the response and creates the temporary, then
 * on_body counts, writes and hashes each chunk. After that download_verified flushes and closes
 * the file, compares the digest and renames. A TempFileGuard covers the temporary from just before
 * its creation until the rename has succeeded, so each early return in between leaves the clean-up
 * to it.
 */
#include "assets/download.h"

#include <optional>
#include <string>
#include <string_view>

#include "assets/sha256.h"
#include "assets/temp_file_guard.h"
#include "platform/file.h"
#include "platform/http_get.h"

namespace corvana::assets {
namespace {

// The standard reason phrase of a status code, as HTTP libraries print it.
std::string_view reason_phrase(unsigned code) {
  // The phrase only completes the error text built in on_head, so a code that is not listed costs
  // nothing but a less helpful message.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Writes the body to the temporary while hashing it. The temporary is created only once a head
// has been accepted.
class FileReceiver final : public platform::HttpGetReceiver {
 public:
  // The spec, the path and the guard are held by reference and must outlive the receiver.
  FileReceiver(const AssetSpec& spec, const std::filesystem::path& temp, TempFileGuard& guard)
      : spec_(spec), temp_(temp), guard_(guard) {}

  std::optional<std::string> on_head(const platform::HttpGetHead& head) override {
    const unsigned code = head.status;
    // Every 2xx status passes, even one without a body; whether the content is right is left to
    // the digest.
    if (code < 200 || code > 299) {
      return "download " + spec_.file_name + " HTTP " + std::to_string(code) + " " + std::string(reason_phrase(code));
    }
    // A declared length over the cap is refused before anything touches the disk. The header may
    // be absent, so on_body keeps its own count as well.
    if (head.content_length && *head.content_length > spec_.max_bytes) {
      return "download " + spec_.file_name + " exceeds size limit";
    }
    // Armed before the file is created, so that a failure from here on also removes a leftover
    // temporary of the same name.
    guard_.arm(temp_);
    auto file = platform::File::create(temp_);
    if (!file) return "create tmp: " + file.error().message();
    file_ = std::move(*file);
    return std::nullopt;
  }

  std::optional<std::string> on_body(std::span<const char> chunk) override {
    body_bytes_ += chunk.size();
    // Checked before writing, so the file never grows past the cap: with a cap of 100 and 90 bytes
    // received, a chunk of 20 makes 110 and is refused, leaving 90 on disk.
    if (body_bytes_ > spec_.max_bytes) return spec_.file_name + " exceeded max_bytes";
    if (auto w = file_->write_all(chunk); !w) return "write tmp: " + w.error().message();
    sha_.update(chunk);
    return std::nullopt;
  }

  // Ends the body: flushes the file to the disk and closes it.
  [[nodiscard]] Status finish_file() {
    // The file exists from the moment the head was accepted, also for an empty body.
    if (auto s = file_->sync(); !s) {
      file_.reset();
      return make_error("sync tmp: " + s.error().message());
    }
    file_.reset();
    return {};
  }

  std::string digest_hex() { return sha_.finish_hex(); }
  uint64_t body_bytes() const { return body_bytes_; }

 private:
  const AssetSpec& spec_;
  const std::filesystem::path& temp_;
  TempFileGuard& guard_;
  std::optional<platform::File> file_;
  uint64_t body_bytes_ = 0;
  Sha256 sha_;
};

}  // namespace

Result<uint64_t> download_verified(const AssetSpec& spec, const std::filesystem::path& temp,
                                   const std::filesystem::path& target, const DownloadLimits& limits) {
  TempFileGuard guard;  // armed by the receiver just before it creates the temporary
  FileReceiver receiver(spec, temp, guard);  // destroyed first: the file is closed before the guard deletes it
  auto got = platform::http_get(spec.url, "Corvana/3.0", limits, receiver);
  if (!got) {
    const platform::HttpGetFailure& f = got.error();
    // The receiver's own refusals are already complete messages and pass through unchanged.
    if (f.from_receiver) return make_error(f.text);
    if (f.stage == platform::HttpGetStage::client) return make_error("http client: " + f.text);
    // Before the response head the request failed; after it, the body did.
    return make_error((f.stage == platform::HttpGetStage::body ? "stream " : "download ") + spec.file_name + ": " + f.text);
  }
  // The flush comes before the rename, so the final name is not given to content that has not yet
  // been written out to the disk.
  if (auto s = receiver.finish_file(); !s) return s.error();
  const std::string digest = receiver.digest_hex();
  if (!digest_matches(digest, spec.sha256)) return make_error("SHA-256 mismatch for " + spec.file_name + ": got " + digest);
  std::error_code ec;
  // An existing target is replaced in this one step; until then it has not been touched.
  std::filesystem::rename(temp, target, ec);
  if (ec) return make_error("rename " + spec.file_name + ": " + ec.message());
  // Only now is there no temporary left to remove; disarming earlier would leave it behind when
  // the rename fails.
  guard.disarm();
  return receiver.body_bytes();
}

}  // namespace corvana::assets
