#pragma once
// Reads a whole file for comparisons in the image tests.
#include <QFile>

#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> ReadTestFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return {data.begin(), data.end()};
}
