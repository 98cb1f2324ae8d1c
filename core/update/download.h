#pragma once
// The updater's network and disk work before an install: fetching the
// manifest, and the resumable, verified download into the "updates" folder
// of the cache directory. Blocking; runs on the update threads.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/http.h"
#include "core/result.h"
#include "core/update/manifest.h"

namespace tessaron {

struct UpdateClient {
  // "{origin}/download", plus "/developer" on the developer channel.
  std::string download_base;
  // Connect 7 s, 60 s without data, no redirects; each operation sets its
  // own body limit.
  http::ClientOptions agent;
};

// (done, total) in bytes; total is the asset's size.
using DownloadProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Never fails; trailing "/" of the origin are dropped.
UpdateClient new_update_client(std::string_view origin);
UpdateClient new_update_client(std::string_view origin, std::string_view channel);

// GETs "{download_base}/latest-native.yml" and parses it. Fails with
// "Couldn't check for updates ({})" when the request fails or the status is
// 400 or above, or with the manifest's own errors.
Result<UpdateManifest> fetch_update_manifest(const UpdateClient& client);

// Downloads `asset` into `folder` (created when missing), resuming from
// "<name>.part", and returns the path of the verified file. A file that is
// already there with the right digest is returned without any request.
// Errors: "The download didn't start ({})", "The download was interrupted;
// it continues next time" (the partial file stays), "The downloaded update
// is damaged and was deleted", or the file system's reason.
Result<fs::path> download_update(const UpdateClient& client, const UpdateAsset& asset, const fs::path& folder,
                                 const DownloadProgressFn& progress);

// The file's SHA-512 as padded base64 (88 characters), or why it couldn't be
// read.
Result<std::string> file_sha512_base64(const fs::path& path);

// The asset's file with each "/"-separated piece percent-encoded (letters,
// digits, "*", "-", ".", "_" stay; a space is "%20").
std::string encode_update_path(std::string_view file);

}  // namespace tessaron
