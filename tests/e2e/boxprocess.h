#pragma once
// The boxsim program as the box of an end-to-end run, with what it prints of the messages it
// receives ("--print"), and what the firmware download did at it.
#include <QProcess>
#include <QStringList>

#include <span>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "support/fakes.h"

#ifndef QUOREL_BOXSIM_PROGRAM
#error "QUOREL_BOXSIM_PROGRAM names the boxsim program"
#endif

namespace e2e {

class BoxProcess {
  public:
    // A box named `name` on the JACK server of JACK_DEFAULT_SERVER; `more`: further arguments.
    explicit BoxProcess(const std::string& name, const QStringList& more = {}) {
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
            while (proc_.canReadLine()) {
                const std::string line = proc_.readLine().trimmed().toStdString();
                if (line.starts_with("RX ")) {
                    const std::size_t at = line.find(" @");
                    received.push_back(line.substr(3, at == std::string::npos ? at : at - 3));
                    readIn.push_back(
                        at == std::string::npos ? 0 : uint32_t(std::stoul(line.substr(at + 2))));
                } else if (line.starts_with("READY "))
                    ready = true;
            }
        });
        proc_.start(QStringLiteral(QUOREL_BOXSIM_PROGRAM),
                    QStringList{QStringLiteral("--name"), QString::fromStdString(name),
                                QStringLiteral("--print")} +
                        more);
    }
    ~BoxProcess() {
        proc_.terminate();
        if (!proc_.waitForFinished(3000)) proc_.kill();
        proc_.waitForFinished(1000);
    }
    bool running() const { return proc_.state() != QProcess::NotRunning; }

    // Whether a received message begins with prefix, among those after index from.
    bool got(const std::string& prefix, std::size_t from = 0) const {
        for (std::size_t i = from; i < received.size(); ++i)
            if (received[i].starts_with(prefix)) return true;
        return false;
    }

    std::vector<std::string> received;
    // The frame time of the cycle the box read each message in (0 where not told).
    std::vector<uint32_t> readIn;
    bool ready = false;

  private:
    QProcess proc_;
};

// The data of a firmware block as the box received it: F0 7E 7F 04 n packed F7.
inline testsupport::Bytes blockData(const std::string& hexLine) {
    const testsupport::Bytes m = testsupport::hex(hexLine);
    if (m.size() < 6) return {};
    return boxsim::unpack7(std::span<const uint8_t>(m).subspan(5, m.size() - 6), m[4]);
}

inline bool isBlock(const std::string& hexLine) {
    return hexLine.starts_with("F0 7E 7F 04 ");
}

// What a download did at the box: the data blocks it got from index `from` on, up to and
// without the end block (an empty block), and whether that came.
struct AtTheBox {
    std::vector<testsupport::Bytes> blocks;
    bool endBlock = false;
    testsupport::Bytes image() const {
        testsupport::Bytes all;
        for (const auto& b : blocks)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

inline AtTheBox atTheBox(const std::vector<std::string>& received, std::size_t from) {
    AtTheBox at;
    for (std::size_t i = from; i < received.size() && !at.endBlock; ++i) {
        if (!isBlock(received[i])) continue;
        testsupport::Bytes d = blockData(received[i]);
        if (d.empty())
            at.endBlock = true;
        else
            at.blocks.push_back(std::move(d));
    }
    return at;
}

inline AtTheBox atTheBox(const BoxProcess& box, std::size_t from) {
    return atTheBox(box.received, from);
}

} // namespace e2e
