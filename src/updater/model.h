// The launcher's JSON records: what it stores, fetches, signs and hands to the
// interface. Members keep the names used throughout the code base; each
// record lists its JSON fields once, in writing order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvo {

using json::field;
using json::List;
using json::Map;
using json::omitEmpty;

// ---- release configuration ----

struct Profile {
  // The records declare no constructors and are aggregates, so member order is also the order of
  // positional initialisers. A string moved among other strings still compiles but puts values in
  // the wrong fields.
  std::string ID;
  std::string Name;
  std::string Executable;
  std::string EnglishExecutable;
  List<std::string> Arguments;
  std::string PatchURL;
  std::string FullURL;

  // Each entry ties a JSON key to a pointer to member, so the key can differ from the C++ name
  // (patchUrl for PatchURL). Renaming a key changes the stored form, and a new member stays out of
  // the JSON until it is listed here.
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Profile::ID),
                      field("name", &Profile::Name),
                      field("executable", &Profile::Executable),
                      field("englishExecutable", &Profile::EnglishExecutable),
                      field("arguments", &Profile::Arguments),
                      field("patchUrl", &Profile::PatchURL),
                      field("fullUrl", &Profile::FullURL)};
  }
  // Compares the members in declaration order, whether or not jsonFields lists them. A new member
  // joins by itself, but one whose type has no == makes this operator deleted.
  bool operator==(const Profile&) const = default;
};

// One news entry. An empty Image is left out of the JSON, while the other four keys are written
// even when their text is empty.
struct News {
  std::string Title;
  std::string Text;
  std::string URL;
  std::string Date;
  std::string Image;

  static constexpr auto jsonFields() {
    return std::tuple{field("title", &News::Title), field("text", &News::Text),
                      field("url", &News::URL), field("date", &News::Date),
                      omitEmpty("image", &News::Image)};
  }
  bool operator==(const News&) const = default;
};

// Describes a launcher build to download. Config holds it by value and its four keys are plain
// fields, so an unfilled record still appears, with empty strings and size 0; a reader has to test
// the values, not the presence of the keys.
struct LauncherUpdate {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("version", &LauncherUpdate::Version),
                      field("url", &LauncherUpdate::URL), field("sha256", &LauncherUpdate::SHA256),
                      field("size", &LauncherUpdate::Size)};
  }
  bool operator==(const LauncherUpdate&) const = default;
};

// One server card, held to the limits in ValidateInterface: ID from 1 to 4 without repeats and
// Rate from 0 to 1000000. A default card fails there, because its ID is 0.
struct ServerCard {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Rate = 0;
  // One of obt, open, soon, start or offline. The comparison is exact, so "Open" is refused, and a
  // new status has to be added to ValidateInterface as well.
  std::string Status;
  // Text, not a parsed date: ValidateInterface limits this and OBTDate to 60 bytes each and does
  // not look at the format.
  std::string StartDate;
  std::string OBTDate;
  // May be empty; any other value has to pass CheckURL.
  std::string URL;
  // Unset, false and true are three different values, also for ==. A plain bool could not tell a
  // missing key from false.
  std::optional<bool> Animated;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &ServerCard::ID),
                      field("name", &ServerCard::Name),
                      field("rate", &ServerCard::Rate),
                      field("status", &ServerCard::Status),
                      field("startDate", &ServerCard::StartDate),
                      field("obtDate", &ServerCard::OBTDate),
                      field("url", &ServerCard::URL),
                      omitEmpty("animated", &ServerCard::Animated)};
  }
  bool operator==(const ServerCard&) const = default;
};

// The server cards and menu links of the interface. ValidateInterface wants exactly four cards, so
// a default-constructed record does not pass until it is filled.
struct InterfaceConfig {
  List<ServerCard> Servers;
  // Map names only the value type; the keys are strings. ValidateInterface walks the keys that are
  // present, so a menu entry may be missing, and an empty address skips CheckURL.
  Map<std::string> Links;
  // Either empty, which is valid and leaves the key out of the JSON, or the numbers 1 to 4 once
  // each, such as 3, 1, 4, 2.
  List<std::int64_t> ServerOrder;
  bool SidebarCollapsed = false;

  static constexpr auto jsonFields() {
    return std::tuple{field("servers", &InterfaceConfig::Servers),
                      field("links", &InterfaceConfig::Links),
                      omitEmpty("serverOrder", &InterfaceConfig::ServerOrder),
                      field("sidebarCollapsed", &InterfaceConfig::SidebarCollapsed)};
  }
  bool operator==(const InterfaceConfig&) const = default;
};

struct Config {
  std::int64_t Schema = 0;
  List<Profile> Profiles;
  // The type is qualified because the member has the same name: inside this struct a bare News
  // would mean the member. The same holds for Config, Settings and Progress in the records below.
  List<kelvo::News> News;
  LauncherUpdate Launcher;
  // Unset is left out of the JSON and differs from a default InterfaceConfig, which has no cards
  // and would fail ValidateInterface.
  std::optional<InterfaceConfig> Interface;

  static constexpr auto jsonFields() {
    return std::tuple{field("schema", &Config::Schema), field("profiles", &Config::Profiles),
                      field("news", &Config::News), field("launcher", &Config::Launcher),
                      omitEmpty("interface", &Config::Interface)};
  }
  bool operator==(const Config&) const = default;
};

// ---- packages ----

struct File {
  std::string Compression;
  std::string Path;
  // Size and SHA256 describe the unpacked file, ArchiveSize and ArchiveSHA256 the object that is
  // downloaded. Engine::fetch verifies the object first and the unpacked result second, so mixing
  // up the pairs makes good downloads fail. Sizes are 64-bit because a signed 32-bit count ends at
  // 2147483647 bytes.
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Archive;
  std::int64_t ArchiveSize = 0;
  std::string ArchiveSHA256;
  // Marks a file to be preserved; the rollback in RecoverInterrupted neither restores nor removes
  // such a file.
  bool Preserve = false;

  static constexpr auto jsonFields() {
    return std::tuple{omitEmpty("compression", &File::Compression),
                      field("path", &File::Path),
                      field("size", &File::Size),
                      field("sha256", &File::SHA256),
                      field("archive", &File::Archive),
                      field("archiveSize", &File::ArchiveSize),
                      field("archiveSha256", &File::ArchiveSHA256),
                      field("preserve", &File::Preserve)};
  }
  bool operator==(const File&) const = default;
};

// The file list a client folder is brought to. DownloadJob::entry is a bare pointer to a File, so
// a list whose elements are used by jobs must not be resized or destroyed until those jobs end.
struct Manifest {
  std::string CompressionPreset;
  std::int64_t Schema = 0;
  // Text, not a nested record. Inside this struct the name means this member, and the type has to
  // be written kelvo::Profile.
  std::string Profile;
  std::string Kind;
  std::string Version;
  List<std::string> Bases;
  // Starts as an explicit empty list, while the other lists in these records start
  // default-constructed. Keep the initialiser when changing this member.
  List<File> Files = List<File>::emptyList();

  static constexpr auto jsonFields() {
    return std::tuple{omitEmpty("compressionPreset", &Manifest::CompressionPreset),
                      field("schema", &Manifest::Schema),
                      field("profile", &Manifest::Profile),
                      field("kind", &Manifest::Kind),
                      field("version", &Manifest::Version),
                      field("bases", &Manifest::Bases),
                      field("files", &Manifest::Files)};
  }
  bool operator==(const Manifest&) const = default;
};

// Carries signed content next to its signature. Payload is a string and not a nested record, so
// parsing the envelope does not parse what is inside; that takes a second step.
struct Envelope {
  std::string Payload;
  std::string Signature;

  static constexpr auto jsonFields() {
    return std::tuple{field("payload", &Envelope::Payload),
                      field("signature", &Envelope::Signature)};
  }
  bool operator==(const Envelope&) const = default;
};

struct Bootstrap {
  std::string ConfigURL;
  std::string PublicKey;

  static constexpr auto jsonFields() {
    return std::tuple{field("configUrl", &Bootstrap::ConfigURL),
                      field("publicKey", &Bootstrap::PublicKey)};
  }
  bool operator==(const Bootstrap&) const = default;
};

// ---- local settings ----

struct Settings {
  std::string Selected;
  Map<std::string> Folders;
  // Starts at 0, and this record applies no range, so limits on the number belong to the code that
  // uses it.
  std::int64_t Concurrent = 0;
  bool Cache = false;
  std::string Language;
  std::string AfterLaunch;
  // Download speed limit in whole megabytes per second; 0 (left out of the
  // file) is none.
  std::int64_t SpeedLimit = 0;

  // A speed limit of 5 is written as 5. A limit of 0 writes no key, and reading such a file leaves
  // the member at its default 0, so the value survives the round trip.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("selected", &Settings::Selected),        field("folders", &Settings::Folders),
        field("concurrent", &Settings::Concurrent),    field("cache", &Settings::Cache),
        field("language", &Settings::Language),        field("afterLaunch", &Settings::AfterLaunch),
        omitEmpty("speedLimit", &Settings::SpeedLimit)};
  }
  bool operator==(const Settings&) const = default;
};

// The inputs of one packing run. No key is marked omitEmpty, so switches that are off and texts
// that are empty are written too.
struct PackRequest {
  std::string Compression;
  bool ReuseArchives = false;
  std::string Source;
  std::string Output;
  std::string Profile;
  std::string Kind;
  std::string Version;
  List<std::string> Bases;
  List<std::string> Exclude;
  List<std::string> Preserve;

  static constexpr auto jsonFields() {
    return std::tuple{field("compression", &PackRequest::Compression),
                      field("reuseArchives", &PackRequest::ReuseArchives),
                      field("source", &PackRequest::Source),
                      field("output", &PackRequest::Output),
                      field("profile", &PackRequest::Profile),
                      field("kind", &PackRequest::Kind),
                      field("version", &PackRequest::Version),
                      field("bases", &PackRequest::Bases),
                      field("exclude", &PackRequest::Exclude),
                      field("preserve", &PackRequest::Preserve)};
  }
  bool operator==(const PackRequest&) const = default;
};

struct UploadServer {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  // Left out of the JSON when empty, as is ProtectedPassword, while hasPassword is a plain field.
  // A record can therefore say that a password exists without carrying it.
  std::string Password;
  std::string ProtectedPassword;
  bool HasPassword = false;
  bool ClearPassword = false;
  std::string RemoteRoot;
  std::string PublicURL;
  std::string Fingerprint;
  // Archives the hosting already holds are not sent again (on when absent).
  bool OnlyNewArchives = true;

  // onlyNewArchives has to stay a plain field: its default is true, so if false were left out of
  // the file, the next read would turn the option back on.
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &UploadServer::ID),
                      field("name", &UploadServer::Name),
                      field("protocol", &UploadServer::Protocol),
                      field("host", &UploadServer::Host),
                      field("port", &UploadServer::Port),
                      field("username", &UploadServer::Username),
                      omitEmpty("password", &UploadServer::Password),
                      omitEmpty("protectedPassword", &UploadServer::ProtectedPassword),
                      field("hasPassword", &UploadServer::HasPassword),
                      omitEmpty("clearPassword", &UploadServer::ClearPassword),
                      field("remoteRoot", &UploadServer::RemoteRoot),
                      field("publicUrl", &UploadServer::PublicURL),
                      field("fingerprint", &UploadServer::Fingerprint),
                      field("onlyNewArchives", &UploadServer::OnlyNewArchives)};
  }
  bool operator==(const UploadServer&) const = default;
};

struct UploadSettings {
  bool AfterPack = false;
  bool IncludeConfig = false;
  std::string Selected;
  List<UploadServer> Servers;

  static constexpr auto jsonFields() {
    return std::tuple{field("afterPack", &UploadSettings::AfterPack),
                      field("includeConfig", &UploadSettings::IncludeConfig),
                      field("selected", &UploadSettings::Selected),
                      field("servers", &UploadSettings::Servers)};
  }
  bool operator==(const UploadSettings&) const = default;
};

// Holds a full Config, pack request and upload settings by value. Copying the record copies them
// all, and editing the copy leaves the source unchanged.
struct AdminSettings {
  kelvo::Config Config;
  std::string ConfigURL;
  PackRequest Pack;
  UploadSettings Upload;
  std::string Workspace;

  static constexpr auto jsonFields() {
    return std::tuple{field("config", &AdminSettings::Config),
                      field("configUrl", &AdminSettings::ConfigURL),
                      field("pack", &AdminSettings::Pack), field("upload", &AdminSettings::Upload),
                      omitEmpty("workspace", &AdminSettings::Workspace)};
  }
  bool operator==(const AdminSettings&) const = default;
};

// ---- interface records ----

struct Progress {
  std::string Phase;
  std::string Message;
  // A text value that hides the File record inside this struct.
  std::string File;
  // The counters and both totals start at 0, so code that works out a share, such as Done over
  // Total, has to handle a total of 0 before dividing.
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Bytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t Speed = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("phase", &Progress::Phase),
                      field("message", &Progress::Message),
                      field("file", &Progress::File),
                      field("done", &Progress::Done),
                      field("total", &Progress::Total),
                      field("bytes", &Progress::Bytes),
                      field("totalBytes", &Progress::TotalBytes),
                      field("speed", &Progress::Speed)};
  }
  // Engine::notify passes the record by const reference, so a receiver that needs it after the
  // call has to take a copy.
  bool operator==(const Progress&) const = default;
};

// Receives progress records; may be called from several threads at once.
using ProgressFn = std::function<void(const Progress&)>;

// A snapshot of the program for the interface. It holds two separate configurations, its own
// Config and the one in Admin; a change to one does not reach the other, and == compares both.
struct State {
  std::string Kind;
  std::string Version;
  kelvo::Config Config;
  kelvo::Settings Settings;
  AdminSettings Admin;
  bool Configured = false;
  bool Busy = false;
  kelvo::Progress Progress;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::tuple{field("kind", &State::Kind),      field("version", &State::Version),
                      field("config", &State::Config),  field("settings", &State::Settings),
                      field("admin", &State::Admin),    field("configured", &State::Configured),
                      field("busy", &State::Busy),      field("progress", &State::Progress),
                      field("message", &State::Message)};
  }
  bool operator==(const State&) const = default;
};

// Both keys are dropped when empty, so a result with nothing to report becomes an empty JSON
// object.
struct LaunchResult {
  std::string FolderProfile;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::tuple{omitEmpty("folderProfile", &LaunchResult::FolderProfile),
                      omitEmpty("message", &LaunchResult::Message)};
  }
  bool operator==(const LaunchResult&) const = default;
};

// Describes one release entirely in text, the build time included, so == compares characters: the
// same moment written in two formats counts as different.
struct WorkshopRelease {
  std::string Version;
  std::string Player;
  std::string Admin;
  std::string Template;
  std::string TemplateHash;
  std::string PlayerHash;
  std::string BuiltAt;

  static constexpr auto jsonFields() {
    return std::tuple{field("version", &WorkshopRelease::Version),
                      field("player", &WorkshopRelease::Player),
                      field("admin", &WorkshopRelease::Admin),
                      field("template", &WorkshopRelease::Template),
                      field("templateHash", &WorkshopRelease::TemplateHash),
                      field("playerHash", &WorkshopRelease::PlayerHash),
                      field("builtAt", &WorkshopRelease::BuiltAt)};
  }
  bool operator==(const WorkshopRelease&) const = default;
};

// Interface and Latest are held by value and written even when nothing has filled them. A default
// Latest then shows as a record of empty strings, not as a missing key.
struct WorkshopState {
  bool Available = false;
  std::string Root;
  std::string NextVersion;
  InterfaceConfig Interface;
  WorkshopRelease Latest;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::tuple{field("available", &WorkshopState::Available),
                      field("root", &WorkshopState::Root),
                      field("nextVersion", &WorkshopState::NextVersion),
                      field("interface", &WorkshopState::Interface),
                      field("latest", &WorkshopState::Latest),
                      field("message", &WorkshopState::Message)};
  }
  bool operator==(const WorkshopState&) const = default;
};

struct SourceCheckReport {
  std::string Kind;
  std::string Version;
  std::string Source;
  std::string URL;
  // Starts false, so a report that ends before the check does not claim a verified configuration.
  bool ConfigVerified = false;
  Map<std::int64_t> PatchFiles;
  // An empty text leaves the key out, so a report with the key carries a message. Inside this
  // struct the name hides the Error class, which needs its namespace here.
  std::string Error;

  static constexpr auto jsonFields() {
    return std::tuple{field("kind", &SourceCheckReport::Kind),
                      field("version", &SourceCheckReport::Version),
                      field("source", &SourceCheckReport::Source),
                      field("url", &SourceCheckReport::URL),
                      field("configVerified", &SourceCheckReport::ConfigVerified),
                      field("patchFiles", &SourceCheckReport::PatchFiles),
                      omitEmpty("error", &SourceCheckReport::Error)};
  }
  bool operator==(const SourceCheckReport&) const = default;
};

// The signing key pair file, publisher-keys.json.
struct KeyFile {
  // Written like any other field, so serialising this record puts the private key into the output.
  // Use it for the key file and not inside records that go to the interface.
  std::string Private;
  std::string Public;

  static constexpr auto jsonFields() {
    return std::tuple{field("private", &KeyFile::Private), field("public", &KeyFile::Public)};
  }
  bool operator==(const KeyFile&) const = default;
};

}  // namespace kelvo
