// Replays the committed corpora of the publisher's parsers.
#include <gtest/gtest.h>

#include "fuzz/replay.h"
#include "fuzz/targets.h"

namespace kelvo::fuzz {
namespace {

TEST(FuzzCorpus, FtpReply) {
  replay("ftp_reply", ftpReplyTarget);
}

TEST(FuzzCorpus, SftpPacket) {
  replay("sftp_packet", sftpPacketTarget);
}

}  // namespace
}  // namespace kelvo::fuzz
