// Fuzz targets: each takes arbitrary bytes and must neither crash, hang nor
// over-allocate. They run under libFuzzer (fuzz_entry.cpp) and, over the
// committed corpus, in the normal test run (replay_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::fuzz {
int jsonTarget(const std::uint8_t* data, std::size_t size);
int verifyTarget(const std::uint8_t* data, std::size_t size);
int trailerTarget(const std::uint8_t* data, std::size_t size);
// The publisher's parsers of what FTP and SFTP servers send.
int ftpReplyTarget(const std::uint8_t* data, std::size_t size);
int sftpPacketTarget(const std::uint8_t* data, std::size_t size);
// Downloaded objects, and the version inside a downloaded launcher.
int gzipTarget(const std::uint8_t* data, std::size_t size);
int zstdTarget(const std::uint8_t* data, std::size_t size);
int versionTarget(const std::uint8_t* data, std::size_t size);
// What local programs and the page send: the harness's request head and the
// addresses the window's page server answers.
int harnessRequestTarget(const std::uint8_t* data, std::size_t size);
int pageAddressTarget(const std::uint8_t* data, std::size_t size);
}  // namespace kelvo::fuzz
