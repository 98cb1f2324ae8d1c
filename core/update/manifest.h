#pragma once
// The update manifest "latest-native.yml": how it is read, how versions
// compare, which entry names this copy's file, and the verdict. Pure
// functions; they run on the update threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace tessaron {

inline constexpr std::string_view kUpdateArchitecture = "x64";
// The manifest section of this build's platform.
inline constexpr std::string_view kManifestPlatformKey = "linux";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;  // never empty when present
  std::optional<std::uint64_t> build;      // never compared
  bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with white space around; none when the
// text has another form.
std::optional<Version> parse_version(std::string_view text);

// True when `a` is strictly newer than `b` (semantic-version precedence).
bool version_newer(const Version& a, const Version& b);

struct UpdateManifest {
  Version version;
  std::string version_text;  // as written: what the user is shown
  std::string notes;         // at most 4000 scalar values
  std::string channel;       // "production" unless the manifest names one
  Json document;             // the whole manifest
};

// Reads the YAML text into a JSON-like value (plain scalars typed as YAML's
// core schema does; quoted ones stay text; aliases refused) and takes the
// version, notes and channel. Fails with "The update information can't be
// read ({})" or "The update information has no valid version".
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// The YAML step alone: the document as a JSON-like value, or the reader's
// one-line message.
Result<Json> yaml_to_json(std::string_view text);

struct UpdateAsset {
  std::string file;  // "<platform>/<name>" below the download base
  std::uint64_t size = 0;
  std::string sha512;  // 88 characters of base64
  bool operator==(const UpdateAsset&) const = default;
};

enum class InstallKind : std::uint8_t { Installer, Portable };

// The manifest entry for `arch` of this platform's section, when it is
// well formed; none otherwise (the same entry serves both kinds).
std::optional<UpdateAsset> select_update_asset(const UpdateManifest& manifest, InstallKind kind, std::string_view arch);

// The two halves of an asset's file split at its first "/".
bool is_valid_asset_file(std::string_view platform, std::string_view name);

// "developer" when `build_text`, trimmed, is "developer" in any ASCII case;
// else "production".
std::string update_channel_of(std::string_view build_text);
// The channel of this build.
std::string update_channel();

namespace decision {
struct None {
  bool operator==(const None&) const = default;
};
// The system downloads and installs the update itself.
struct Install {
  std::string version;
  UpdateAsset asset;
  bool operator==(const Install&) const = default;
};
// The user downloads it by hand.
struct Download {
  std::string version;
  UpdateAsset asset;
  bool operator==(const Download&) const = default;
};
}  // namespace decision

using UpdateDecision = std::variant<decision::None, decision::Install, decision::Download>;

UpdateDecision decide_update(const UpdateManifest& manifest, std::string_view current_version, InstallKind kind,
                             std::string_view arch, std::string_view channel);

}  // namespace tessaron
