#pragma once
// Common ground of the many-device command tests: simulated TESSAROs on the seam
// below hidapi, one link on the shipped backend, a console writing to files,
// and the commands' output read back.
#include "cli/cli_args.h"
#include "cli/console.h"
#include "double_rig.h"
#include "records/history_store.h"
#include "records/store_recorder.h"
#include "support/instant_clock.h"
#include "update/updater_rig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace tessaro::test {

// A TESSARO that stops answering before the Write Flash of block `holdBlock`
// until released, and says when it got there: lets a test act while a write is
// under way, on the device's own thread.
struct HeldDevice : sim::SimDevice {
    HeldDevice(std::shared_ptr<sim::TessaroModel> m, int block) : model(std::move(m)), holdBlock(block) {}

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        if (buf[2] == cmd::kWriteFlash && writes++ == holdBlock) {
            std::unique_lock lock(mutex);
            held = true;
            // Bounded, so that a fault in the code under test fails the test instead of
            // hanging it: a device never let go reports a failed transfer.
            if (!released.wait_for(lock, std::chrono::seconds(20), [&] { return release; }))
                return false;
        }
        return model->SetFeature(buf, len);
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override { return model->GetFeature(buf, len); }

    void Release()
    {
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    }
    bool Held()
    {
        std::lock_guard lock(mutex);
        return held;
    }

    std::shared_ptr<sim::TessaroModel> model;
    int holdBlock;
    int writes = 0; // the device's thread only
    std::mutex mutex;
    std::condition_variable released;
    bool held = false, release = false;
};

struct MultiRig : DoubleRig {
    LoadedImage image = *LoadImage(MakeSampleImage()).image;
    std::unique_ptr<TComHid> link;
    InstantClock workerClock;
    QTemporaryDir dir;
    QString outPath = dir.filePath(QStringLiteral("out")), errPath = dir.filePath(QStringLiteral("err"));
    cli::Console console;

    MultiRig()
    {
        console.out = std::fopen(outPath.toLocal8Bit().constData(), "w");
        console.err = std::fopen(errPath.toLocal8Bit().constData(), "w");
    }
    ~MultiRig() override
    {
        std::fclose(console.out);
        std::fclose(console.err);
    }

    // The device link on the shipped backend, once it lists `devices`.
    void Start(std::size_t devices = 0)
    {
        link = std::make_unique<TComHid>(MakeBackend(), clock, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return link->Devices.size() == devices; }));
    }
    static std::string Attach(std::u16string serial, std::shared_ptr<sim::SimDevice> device)
    {
        return hiddouble::Plug(TessaroNode(std::move(serial)), std::move(device));
    }
    ::testing::AssertionResult FlashHoldsImage(const sim::TessaroModel& m) const { return FlashHolds(image, m); }

    // A TESSARO model holding an older Bios, not yet attached; `chip` (when not 0)
    // makes its CPU identity its own.
    static std::shared_ptr<sim::TessaroModel> NewModel(std::uint32_t chip = 0)
    {
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        if (chip != 0)
            config.cpuIdentity[0] = chip;
        return std::make_shared<sim::TessaroModel>(std::move(config));
    }

    static QByteArray Read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QByteArray Out() const { return Read(outPath); }
    QByteArray Err() const { return Read(errPath); }
    QList<QByteArray> OutLines() const
    {
        QList<QByteArray> lines;
        for (const QByteArray& l : Out().split('\n'))
            if (!l.isEmpty())
                lines.append(l);
        return lines;
    }

    static QJsonObject Json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

    static cli::CliArgs Args(cli::Command command, bool json)
    {
        cli::CliArgs a;
        a.command = command;
        a.all = command == cli::Command::Update;
        a.json = json;
        return a;
    }

    // A history file of the rig's own: a recorder's setup for it, and every row it holds.
    std::filesystem::path HistoryFile() const
    {
        return std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
    }
    records::RecorderSetup HistorySetup() const
    {
        records::RecorderSetup setup;
        setup.file = HistoryFile();
        return setup;
    }
    std::vector<records::Record> HistoryRows() const
    {
        std::string error;
        auto store = records::HistoryStore::Open(HistoryFile(), error);
        auto rows = store ? store->Query({}, error) : std::nullopt;
        if (!rows)
            ADD_FAILURE() << error;
        return rows.value_or(std::vector<records::Record>{});
    }
};

} // namespace tessaro::test
