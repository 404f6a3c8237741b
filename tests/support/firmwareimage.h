#pragma once
// A firmware image of random bytes, written to a file for the download to read.

#include <QFile>
#include <QRandomGenerator>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The image's bytes; empty when the file could not be written.
inline std::vector<uint8_t> writeFirmwareImage(const std::string& path, std::size_t size,
                                               uint32_t seed) {
    std::vector<uint8_t> image(size);
    QRandomGenerator rng(seed);
    for (auto& b : image)
        b = uint8_t(rng.bounded(256));
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly) || f.write(reinterpret_cast<const char*>(image.data()),
                                                 qint64(image.size())) != qint64(image.size()))
        return {};
    return image;
}

} // namespace testsupport
