/*
 * Fetches the update manifest and downloads an asset so that a new file gets its final name only
 * after its SHA-512 matches. download_update returns a finished file if there is one; otherwise it
 * works out how much of the ".part" file can be kept, has PartTransfer request the rest, hashes
 * the whole part and renames it. PartTransfer's handlers run while the answer streams in and leave
 * their reasons in its fields, which run() reads afterwards in a fixed order. A cut transfer keeps
 * its bytes for the next call, while a wrong digest deletes them. Hashing goes through libcrypto,
 * loaded at run time.
 */
#include "core/update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "core/base64.h"
#include "core/library.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

// Size of both the write buffer and the digest's read buffer: 262144 bytes.
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint64_t kManifestMaxBytes = 10u << 20;
constexpr const char* kInterrupted = "The download was interrupted; it continues next time";

// Call it straight after the failing call, before another one can change errno.
std::string last_errno() { return errno_text(errno); }

// The response's Content-Range names a range that starts at `offset`
// ("bytes <offset>-<last>/<total>").
bool range_starts_at(const std::optional<std::string>& content_range, std::uint64_t offset) {
  if (!content_range) return false;
  std::string_view v = *content_range;
  constexpr std::string_view unit = "bytes ";
  if (v.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((v[i] | 0x20) != unit[i]) return false;
  v.remove_prefix(unit.size());
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::string_view first = v.substr(0, dash);
  if (first.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Compared as text, so a very long number can't overflow. For offset 4096, "bytes
  // 4096-8191/8192" matches and "bytes 04096-8191/8192" doesn't.
  return first == std::to_string(offset);
}

bool write_at(int fd, std::string_view data, std::uint64_t offset) {
  // pwrite may store fewer bytes than asked, so the rest is tried again further on. With 100 bytes
  // at offset 50 and 60 written, the next round writes 40 at offset 110.
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

// One request of the part file's missing bytes, written as they arrive.
class PartTransfer {
 public:
  // offset must be the part file's current length. progress is kept by reference and has to
  // outlive the transfer.
  PartTransfer(const fs::path& part, const UpdateAsset& asset, std::uint64_t offset, const DownloadProgressFn& progress)
      : part_(part), size_(asset.size), n_(offset), progress_(progress) {}

  enum class Outcome { Done, RestartFromZero };

  Result<Outcome> run(http::Client& http, const std::string& url) {
    http::Request request;
    request.url = url;
    // An open-ended range: with 4096 bytes on disk it asks for byte 4096 up to the end. A start
    // from zero sends no range.
    if (n_ > 0) request.range = http::ByteRange{n_, std::nullopt};
    // Kept apart from n_, which on_head sets back to 0 when the server sends the whole file.
    const std::uint64_t asked_from = n_;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Response& head) { return on_head(head, asked_from); };
    handlers.on_body = [&](std::string_view chunk) { return on_body(chunk); };
    Result<http::Response> sent = http.send_streaming(request, handlers);

    // What the handlers noted is more exact than the error in sent, so it is looked at first. If
    // fd_ is still invalid after these two, either the part couldn't be opened or no answer was
    // accepted.
    if (bad_status_) return fail("The download didn't start (HTTP " + std::to_string(bad_status_) + ")");
    if (restart_) return Outcome::RestartFromZero;
    if (!fd_.valid()) {
      if (file_error_) return fail(*file_error_);
      if (!sent) return fail("The download didn't start (" + sent.error() + ")");
      return fail("The download didn't start (no answer)");
    }
    // Keep what did arrive, also after a cut, so the next attempt resumes.
    if (!file_error_) flush();
    // Covers a failed truncate, a failed write in on_body and the flush just above.
    if (file_error_) return fail(*file_error_);
    // Done for cut transfers too, and before download_update renames the part, so the data reaches
    // the disk ahead of the final name.
    if (::fsync(fd_.get()) != 0) return fail(last_errno());
    // release() gives up ownership, so the descriptor is closed once and an error from close is
    // still seen.
    if (::close(fd_.release()) != 0) return fail(last_errno());
    // The sentence alone is shown; the cause goes to the log.
    if (!sent) return fail(kInterrupted, sent.error());
    if (n_ != size_)
      return fail(kInterrupted,
                  "the answer ended after " + std::to_string(n_) + " of " + std::to_string(size_) + " bytes");
    return Outcome::Done;
  }

 private:
  bool on_head(const http::Response& head, std::uint64_t asked_from) {
    // The part is as long as the server's file or longer: it can never be
    // continued, so it goes and the download starts over.
    if (head.status == 416 && asked_from > 0) {
      restart_ = true;
      return false;
    }
    // The part is opened only after this test, so a refused answer leaves its bytes as they were.
    if (head.status != 200 && head.status != 206) {
      bad_status_ = head.status;
      return false;
    }
    // A range that doesn't continue the file would splice two downloads.
    if (head.status == 206 && !range_starts_at(head.header("Content-Range"), asked_from)) {
      restart_ = true;
      return false;
    }
    fd_ = open_no_follow(part_, O_WRONLY | O_CREAT);
    if (!fd_.valid()) {
      file_error_ = last_errno();
      return false;
    }
    // A 200 carries the file from byte 0 even if a range was asked for. With 4096 bytes kept, n_
    // drops to 0 and the truncate below empties the part; appending would corrupt it.
    if (head.status == 200) n_ = 0;
    // Drops anything beyond the offset too, so the file's length is always
    // the count of good bytes.
    if (::ftruncate(fd_.get(), static_cast<off_t>(n_)) != 0) {
      file_error_ = last_errno();
      return false;
    }
    if (progress_) progress_(n_, size_);
    return true;
  }

  bool on_body(std::string_view chunk) {
    while (!chunk.empty() && n_ + buffer_.size() < size_) {
      // Never 0 here, because a full buffer is flushed before the loop goes round. A 300 KiB chunk
      // on an empty buffer, with more than that missing, is split: 256 KiB are written and 44 KiB
      // stay buffered.
      std::size_t room = kBlock - buffer_.size();
      std::uint64_t missing = size_ - n_ - buffer_.size();
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({chunk.size(), room, missing}));
      buffer_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      // The last bytes are flushed even when the block isn't full, so n_ reaches size_ and the
      // return below can tell that the file is complete.
      if (buffer_.size() == kBlock || n_ + buffer_.size() == size_) {
        if (!flush()) return false;
      }
    }
    // Bytes past the expected size are never read.
    return n_ < size_;
  }

  // n_ moves only after the whole buffer is written, so progress never counts bytes that are
  // merely buffered. An empty buffer succeeds without a report.
  bool flush() {
    if (buffer_.empty()) return true;
    if (!write_at(fd_.get(), buffer_, n_)) {
      file_error_ = last_errno();
      return false;
    }
    n_ += buffer_.size();
    buffer_.clear();
    if (progress_) progress_(n_, size_);
    return true;
  }

  fs::path part_;
  std::uint64_t size_;
  // Bytes written to the file so far. Those in buffer_ come on top, so n_ + buffer_.size() is the
  // amount received.
  std::uint64_t n_;
  const DownloadProgressFn& progress_;
  ScopedFd fd_;
  std::string buffer_;
  long bad_status_ = 0;
  bool restart_ = false;
  std::optional<std::string> file_error_;
};

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link whose target is gone counts as absent. An error counts as absent too.
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

UpdateClient new_update_client(std::string_view origin) { return new_update_client(origin, update_channel()); }

UpdateClient new_update_client(std::string_view origin, std::string_view channel) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  UpdateClient client;
  client.download_base = std::string(origin) + "/download";
  if (channel == "developer") client.download_base += "/developer";
  client.agent.connect_timeout = std::chrono::seconds(7);
  client.agent.read_timeout = std::chrono::seconds(60);
  return client;
}

Result<UpdateManifest> fetch_update_manifest(const UpdateClient& client) {
  http::ClientOptions options = client.agent;
  // Set on a copy, so the client's shared settings stay as they are for the download.
  options.max_body_bytes = kManifestMaxBytes;
  http::Client http(options);
  http::Request request;
  request.url = client.download_base + "/latest-native.yml";
  request.headers.push_back({"Cache-Control", "no-cache"});
  Result<http::Response> response = http.send(request);
  if (!response) return fail("Couldn't check for updates (" + response.error() + ")");
  // Only a 2xx answer carries the manifest; a redirect's body is not it.
  if (response->status < 200 || response->status > 299)
    return fail("Couldn't check for updates (HTTP " + std::to_string(response->status) + ")");
  return parse_update_manifest(utf8::sanitize(response->body));
}

Result<fs::path> download_update(const UpdateClient& client, const UpdateAsset& asset, const fs::path& folder,
                                 const DownloadProgressFn& progress) {
  if (Status made = create_private_dirs(folder); !made) return fail(made.error());
  // Keeps what follows the last "/": "linux/app.bin" is stored as "app.bin", and a name without a
  // slash is kept whole. The request further down still uses the full path.
  const std::string name =
      asset.file.substr(asset.file.rfind('/') == std::string::npos ? 0 : asset.file.rfind('/') + 1);
  const fs::path final_path = folder / name;
  if (entry_exists(final_path)) {
    Result<std::string> digest = file_sha512_base64(final_path);
    if (!digest) return fail(digest.error());
    // On a mismatch the old file stays for now; the rename at the end replaces it.
    if (*digest == asset.sha512) return final_path;
  }

  const fs::path part = folder / (name + ".part");
  std::uint64_t n = 0;
  {
    std::error_code ec;
    // Only a file of its own is a partial download; a link (or anything
    // else) there goes, and the download starts over.
    const fs::file_type type = fs::symlink_status(part, ec).type();
    if (!ec && type != fs::file_type::regular && type != fs::file_type::directory && ::unlink(part.c_str()) != 0)
      return fail(last_errno());
    // With no part file this sets ec, and n stays 0.
    std::uintmax_t length = fs::file_size(part, ec);
    if (!ec) n = length;
  }
  // A part longer than the asset can't be a prefix of it. A part of exactly asset.size bytes skips
  // the request and goes straight to the digest.
  if (n > asset.size) {
    if (::unlink(part.c_str()) != 0) return fail(last_errno());
    n = 0;
  }
  // A complete partial file needs no request: the digest decides.
  if (n < asset.size) {
    http::ClientOptions options = client.agent;
    // Practically no limit here, since on_body stores no more than asset.size bytes.
    options.max_body_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    http::Client http(options);
    const std::string url = client.download_base + "/" + encode_update_path(asset.file);
    Result<PartTransfer::Outcome> outcome = PartTransfer(part, asset, n, progress).run(http, url);
    // One restart only. The second transfer is a new object, so no flag or buffered byte of the
    // first is carried over.
    if (outcome && *outcome == PartTransfer::Outcome::RestartFromZero) {
      // A part that is already gone is as good as a deleted one.
      if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(last_errno());
      outcome = PartTransfer(part, asset, 0, progress).run(http, url);
    }
    if (!outcome) return outcome.failure();
    // A second restart can only come from a 206 with an unfitting range, because the 416 case
    // needs an offset above 0; hence the fixed status in the text.
    if (*outcome != PartTransfer::Outcome::Done) return fail("The download didn't start (HTTP 206)");
  }

  // Hashes the whole part, including bytes kept from earlier runs, so a bad piece from an old
  // attempt is found as well.
  Result<std::string> digest = file_sha512_base64(part);
  if (!digest) return fail(digest.error());
  if (*digest != asset.sha512) {
    // Were it kept, the next call would find a part of full length, send no request and fail on
    // the same digest again.
    if (::unlink(part.c_str()) != 0) return fail(last_errno());
    return fail("The downloaded update is damaged and was deleted");
  }
  // Both names are in the same folder, so the rename is a single step: the final name shows either
  // the old file or the complete new one.
  if (::rename(part.c_str(), final_path.c_str()) != 0) return fail(last_errno());
  return final_path;
}

// clang-format off
#define TESSARON_CRYPTO_FUNCTIONS(X)\
  X(EVP_, MD_CTX_new)     \
  X(EVP_, MD_CTX_free)    \
  X(EVP_, DigestInit_ex)  \
  X(EVP_, DigestUpdate)   \
  X(EVP_, DigestFinal_ex) \
  X(EVP_, sha512)
// clang-format on
TESSARON_LIBRARY_TABLE(CryptoApi, TESSARON_CRYPTO_FUNCTIONS)

// Opened by the first downloaded update.
const Result<CryptoApi>& crypto_api() {
  // The static is set up once, even if several threads arrive together. A failed load is kept too,
  // so later calls return the same error without trying again. The object is never deleted, so it
  // stays usable during process exit.
  static const auto* api = new Result<CryptoApi>(load_library_table<CryptoApi>("libcrypto.so.3"));
  return *api;
}

Result<std::string> file_sha512_base64(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_errno());
  const auto& evp = crypto_api();
  if (!evp) return fail("SHA-512 is not available (" + evp.error() + ")");
  // The deleter is the function pointer from the loaded table, so the context is freed on each
  // early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(evp->MD_CTX_free)> ctx(evp->MD_CTX_new(), evp->MD_CTX_free);
  if (!ctx || evp->DigestInit_ex(ctx.get(), evp->sha512(), nullptr) != 1) return fail("SHA-512 is not available");
  std::string block(kBlock, '\0');
  while (true) {
    ssize_t r = ::read(fd.get(), block.data(), block.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_errno());
    }
    if (r == 0) break;
    // Only the r bytes just read are hashed; a short read leaves older data in the rest of the
    // block.
    if (evp->DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(r)) != 1) return fail("SHA-512 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (evp->DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("SHA-512 failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string encode_update_path(std::string_view file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : file) {
    // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 in the shifts below.
    // The UTF-8 bytes C3 A9 become "%C3%A9", and "a+b" becomes "a%2Bb".
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || ch == '*' ||
        ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tessaron
