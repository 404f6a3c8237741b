// The download harness's bookkeeping (e2e/jackdownload.h): what counts as one download's, at
// the box and in the input log, when something of the download before arrives late.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/jackdownload.h"
#include "midiports/trafficlog.h"
#include "support/fakes.h"

namespace {

using testsupport::Bytes;

std::string block(const Bytes& data) {
    return testsupport::toHex(testsupport::sysex7e(0x04, data));
}

const std::string kEnable = "F0 7E 7F 09 00 F7", kRevision = "F0 7E 7F 11 00 F7";

TEST(DownloadRecord, AtTheBoxStartsAfterTheDownloadsOwnEnable) {
    // The harness read the box's output before the last download's final block had arrived:
    // that block is not this download's.
    const std::string late = block({9, 9, 9});
    const Bytes a{1, 2, 3}, b{4, 5};
    struct Case {
        const char* what;
        std::vector<std::string> received;
        bool requestToo;
    };
    const Case cases[] = {
        {"a block of the last download late",
         {late, kEnable, kRevision, block(a), block(b), block({})},
         true},
        {"Enable read twice",
         {late, kEnable, kEnable, kRevision, block(a), block(b), block({})},
         true},
        {"the request lost on the way", {late, kEnable, block(a), block(b), block({})}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mark = e2e::afterEnable(c.received, 0, c.requestToo);
        ASSERT_TRUE(mark.has_value());
        const e2e::AtTheBox at = e2e::atTheBox(c.received, *mark);
        EXPECT_TRUE(at.endBlock);
        EXPECT_EQ(at.image(), (Bytes{1, 2, 3, 4, 5}));
    }
    // Until the request is there too, the harness waits for it.
    EXPECT_FALSE(e2e::afterEnable({late, kEnable}, 0, true).has_value());
    EXPECT_FALSE(e2e::afterEnable({late}, 0, false).has_value());
}

TEST(DownloadRecord, TheFirstBlockNotTheFilesIsFound) {
    // A file of two whole blocks and a short last one; what the box got of it.
    Bytes file(2 * e2e::kBlockBytes + 5);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = uint8_t(i);
    const auto blockOf = [&](std::size_t i) {
        return Bytes(file.begin() + long(i * e2e::kBlockBytes),
                     file.begin() + long(std::min(file.size(), (i + 1) * e2e::kBlockBytes)));
    };
    Bytes changed = blockOf(2);
    changed.back() ^= 1;
    struct Case {
        const char* what;
        std::vector<Bytes> blocks;
        int first;
    };
    const Case cases[] = {
        {"nothing yet", {}, -1},
        {"the beginning", {blockOf(0), blockOf(1)}, -1},
        {"all of it", {blockOf(0), blockOf(1), blockOf(2)}, -1},
        {"a block lost on the way", {blockOf(0), blockOf(2)}, 1},
        {"a block read twice", {blockOf(0), blockOf(0), blockOf(1)}, 1},
        {"the short last block changed", {blockOf(0), blockOf(1), changed}, 2},
        {"more than the file", {blockOf(0), blockOf(1), blockOf(2), blockOf(2)}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::AtTheBox at;
        at.blocks = c.blocks;
        EXPECT_EQ(e2e::firstForeignBlock(at, file), c.first);
    }
}

TEST(DownloadRecord, AcknowledgementsCountFromTheRevisionAnswerAndSurviveTheCap) {
    // An acknowledgement of the last download read after the count began, before the answer
    // to this download's revision request; then more rows than the log keeps, one of them
    // appended at its bottom.
    midiports::TrafficLog log(QStringLiteral("Input Events"));
    log.setRowCap(4);
    const std::string ack = "F0 7E 7F 7F 00 F7";
    log.insertTop(ack);
    e2e::RowCounter acks(log, e2e::isAck, e2e::isRevisionAnswer);
    log.insertTop(ack);
    log.insertTop("F0 7E 7F 21 01 02 F7");
    for (int i = 0; i < 3; ++i)
        log.insertTop(ack);
    log.append("Input: Closed");
    for (int i = 0; i < 3; ++i)
        log.insertTop(ack);
    ASSERT_TRUE(acks.atMark.has_value());
    EXPECT_EQ(acks.count - *acks.atMark, 6);
}

} // namespace
