// Pure checks for paths, patterns, addresses, configurations and manifests.
// Each returns its first failure with the user-facing message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/model.h"

namespace kelvo {

// The refusal of a path that is not a plain relative name inside the folder.
inline constexpr std::string_view kBadPath = "Недопустимый путь: %s";

// The refusal of a client folder that is itself a symbolic link.
inline constexpr std::string_view kClientIsLink = "Папка клиента не должна быть ссылкой";
// The refusal of a symbolic link met inside a client folder.
inline constexpr std::string_view kLinkInClient = "Ссылка в папке клиента: %s";
inline constexpr std::string_view kNotFile = "Путь занят не файлом: %s";

// A "/"-separated path naming a file or folder below a client folder.
Status ValidRelative(std::string_view rel);

// Whether the path falls under any of the patterns (case-insensitive globs;
// "*" and "?" also match "/").
bool Matches(std::string_view rel, const List<std::string>& patterns);
bool Matches(std::string_view rel, std::initializer_list<std::string_view> patterns);

// The absolute target of `rel` inside `folder`, refusing symbolic links on
// the way.
Result<std::string> safeTarget(const std::string& folder, std::string_view rel);

// HTTPS, or plain HTTP to the local machine only.
Status CheckURL(std::string_view url);

// Address literals as a host part may hold them: dotted IPv4 without
// leading zeros, and IPv6 (eight groups, one "::", an optional IPv4 tail,
// no zone).
bool validIPv4(std::string_view s);
bool validIPv6(std::string_view s);

Status ValidateConfig(const Config& cfg);
Status ValidateInterface(const InterfaceConfig& ic);
Status ValidateLocalManifest(const Manifest& m, std::string_view profile, std::string_view kind);

}  // namespace kelvo
