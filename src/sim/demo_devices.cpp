/*
 * Builds the simulated devices of demo mode and, when a state folder is given, keeps their flash
 * in files between runs. CreateDemoDevices works out the faults, gives each device its default
 * firmware, replaces that with the bytes LoadState finds, and attaches the model to a SimBackend.
 * With a state folder the model sits behind a PersistentTessaro, which forwards feature reports
 * and writes the flash back. Problems while loading are collected as warnings and do not stop the
 * setup; problems while saving go straight to qWarning.
 */
#include "sim/demo_devices.h"

#include "app/settings/file_replace.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::sim {
namespace {

constexpr std::uint8_t kSetModeCommand = 0xF0;
constexpr std::uint8_t kBootModeOff = 0x00;
constexpr std::uint32_t kOldSeed = 0xDE0001u;
// A device's flash above its boot loader: what a state file holds.
const std::size_t kFirmwareRoom = TessaroConfig{}.flashSize - TessaroModel::kProtectedEnd;

hid::HidDeviceInfo TessaroInfo(std::string_view serial, std::string port)
{
    hid::HidDeviceInfo info;
    info.vendorId = 0x16C0; // the TESSARO's vendor, product and release
    info.productId = 0x2AA5;
    info.version = 0x4320;
    // Widens the serial character by character to UTF-16, which is right for plain ASCII serials
    // like the demo ones.
    info.serial.assign(serial.begin(), serial.end());
    info.port = std::move(port);
    return info;
}

// A version that differs from the shipped one, one step below where there is room.
std::pair<std::uint8_t, std::uint8_t> OlderVersion(std::uint8_t major, std::uint8_t minor)
{
    // Shipped 4.3 gives 4.2, and 4.0 gives 3.9. Nothing lies below 0.0, so there the result is
    // 0.1, which merely differs.
    if (minor > 0)
        return {major, static_cast<std::uint8_t>(minor - 1)};
    if (major > 0)
        return {static_cast<std::uint8_t>(major - 1), 9};
    return {0, 1};
}

std::string HeaderText(const ImageHeader& header)
{
    // The text ends at its first zero byte, or at the end of the field when there is none, so a
    // completely filled field is not read past.
    const auto* begin = header.bytes.data() + kBiosTextOffset;
    const auto* end = begin + kBiosTextSize;
    return std::string(begin, std::find(begin, end, 0));
}

QString StateFile(const std::string& dir, std::string_view serial)
{
    // Gives, for example, "TESSARO-DEMO-0001.flash" inside the folder. The length is passed along
    // because a string_view need not end in a zero byte.
    return QDir(QString::fromStdString(dir)).filePath(QString::fromLatin1(serial.data(), qsizetype(serial.size())) +
                                                     QStringLiteral(".flash"));
}

// The firmware kept from an earlier run; nothing when there is no file yet. Only a
// regular file counts: a FIFO or device in its place is reported, never waited on.
std::optional<std::vector<std::uint8_t>> LoadState(const QString& path, std::vector<std::string>& warnings)
{
    const QByteArray name = QFile::encodeName(path);
    // Without O_NONBLOCK, opening a FIFO for reading would hang here until a writer came, before
    // the file type could be checked.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the normal case of a first run and gives no warning.
        if (errno != ENOENT)
            warnings.push_back("cannot read demo state " + path.toStdString() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the very one read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        warnings.push_back("cannot read demo state " + path.toStdString() + ": not a regular file");
        return std::nullopt;
    }
    QFile file;
    // From here on the QFile owns the descriptor and closes it on every return; only when this
    // call fails must it be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        warnings.push_back("cannot read demo state " + path.toStdString() + ": " + file.errorString().toStdString());
        return std::nullopt;
    }
    // One byte more than fits is requested, so an oversized file shows itself without being read
    // whole; its warning then names kFirmwareRoom + 1 bytes, not the real size. A failed read
    // comes back empty and is rejected too, while a shorter image is accepted.
    const QByteArray data = file.read(qint64(kFirmwareRoom) + 1);
    if (data.isEmpty() || std::size_t(data.size()) > kFirmwareRoom) {
        warnings.push_back("ignoring demo state " + path.toStdString() + ": not a flash image of this device (" +
                           std::to_string(data.size()) + " bytes)");
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Passes everything to the model and saves its flash once a write has ended with
// the boot mode left, so an interrupted write is not kept as if it were whole.
class PersistentTessaro final : public SimDevice {
public:
    PersistentTessaro(std::shared_ptr<TessaroModel> model, QString path) : model_(std::move(model)), path_(std::move(path))
    {
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        // The model goes first: whether to save depends on its answer and on the state it is in
        // afterwards.
        const bool ok = model_->SetFeature(buf, len);
        // The length test must come before the indexing, since a shorter report has no buf[3].
        const bool leavesBootMode = ok && len >= 4 && buf[2] == kSetModeCommand && buf[1] == 1 && buf[3] == kBootModeOff;
        // Comparing the block counts avoids rewriting the file when boot mode is entered and left
        // with nothing written in between.
        if (leavesBootMode && !model_->InBootMode() && model_->blocksWritten != savedBlocks_)
            Save();
        return ok;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override { return model_->GetFeature(buf, len); }

private:
    void Save()
    {
        // Noted before the outcome is known: after a failed save, the next attempt comes only once
        // more blocks have been written.
        savedBlocks_ = model_->blocksWritten;
        // Under sudo -E the folder may lie in the user's home: made theirs, not root's.
        std::string folderError;
        if (!CreateDirectories(QFileInfo(path_).absolutePath().toStdString(), folderError))
            qWarning("cannot save demo state %s: %s", qPrintable(path_), folderError.c_str());
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed or
        // interrupted save leaves the earlier state intact.
        QSaveFile file(path_);
        // The boot loader's part is left out: byte 0 of the file is the flash byte at
        // kProtectedEnd, matching the size limit in LoadState.
        const auto flash = std::span(model_->Flash()).subspan(TessaroModel::kProtectedEnd);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(flash.data()), qint64(flash.size())) != qint64(flash.size()) ||
            !file.commit())
            qWarning("cannot save demo state %s: %s", qPrintable(path_), qPrintable(file.errorString()));
    }

    std::shared_ptr<TessaroModel> model_;
    QString path_;
    int savedBlocks_ = 0;
};

} // namespace

DemoOptions DemoOptions::FromEnvironment()
{
    DemoOptions options;
    // An unset variable reads as an empty string, which stands for "off" in both fields.
    options.stateDir = qEnvironmentVariable(kDemoStateEnv).toStdString();
    options.fault = qEnvironmentVariable(kDemoFaultEnv).toStdString();
    return options;
}

std::optional<std::vector<AnswerFault>> DemoFaults(std::string_view name)
{
    if (name == "write-refused") {
        AnswerFault f;
        f.command = 0xF9; // Write Flash
        f.occurrence = 5;
        f.kind = AnswerFault::Kind::Status;
        f.status = kWrongCryptCode;
        return std::vector<AnswerFault>{f};
    }
    // Nothing, rather than an empty list, lets the caller tell an unknown name apart and warn
    // about it.
    return std::nullopt;
}

DemoSetup CreateDemoDevices(const LoadedImage& shipped, const DemoOptions& options)
{
    DemoSetup setup;
    setup.backend = std::make_shared<SimBackend>();

    std::vector<AnswerFault> faults;
    if (!options.fault.empty()) {
        if (auto f = DemoFaults(options.fault))
            faults = std::move(*f);
        else
            setup.warnings.push_back("unknown demo fault \"" + options.fault + "\" ignored");
    }

    const auto shippedBytes = shipped.stream.Bytes();
    // The older device's image takes its size, end offset and header text from the shipped one, so
    // the version is what marks it as outdated.
    const auto [oldMajor, oldMinor] = OlderVersion(shipped.header.Major(), shipped.header.Minor());
    struct Demo {
        const char* serial;
        std::vector<std::uint8_t> firmware;
        std::array<std::uint32_t, 3> cpuIdentity;
        const char* port; // as on a hub with the units side by side
    };
    const Demo demos[] = {
        {kDemoSerialOld,
         MakeSyntheticImage(shippedBytes.size(), oldMajor, oldMinor, shipped.header.EndOffset(),
                            HeaderText(shipped.header), kOldSeed),
         {0x0031002Bu, 0x33345111u, 0x36303438u},
         "1-2.1"},
        {kDemoSerialCurrent, std::vector<std::uint8_t>(shippedBytes.begin(), shippedBytes.end()),
         {0x00470021u, 0x3235470Au, 0x38373731u},
         "1-2.2"},
    };

    for (const auto& demo : demos) {
        TessaroConfig config;
        config.cpuIdentity = demo.cpuIdentity;
        config.firmware = demo.firmware;
        QString path;
        if (!options.stateDir.empty()) {
            path = StateFile(options.stateDir, demo.serial);
            // The kept flash replaces the default firmware, so after a saved update the "old"
            // device starts with what was written to it. A rejected file leaves the default in
            // place.
            if (auto kept = LoadState(path, setup.warnings))
                config.firmware = std::move(*kept);
        }
        auto model = std::make_shared<TessaroModel>(std::move(config));
        // Each device gets its own copy of the faults. They are set through the model's own type,
        // before it is handed on as a plain SimDevice.
        model->faults = faults;
        std::shared_ptr<SimDevice> device = model;
        // The path is empty without a state folder; the bare model is then attached and nothing is
        // written to disk.
        if (!path.isEmpty())
            device = std::make_shared<PersistentTessaro>(model, path);
        setup.backend->Attach(TessaroInfo(demo.serial, demo.port), std::move(device));
    }

    // Any other HID device: listed by the system, never offered by the tool.
    hid::HidDeviceInfo keyboard;
    keyboard.vendorId = 0x046D;
    keyboard.productId = 0xC31C;
    keyboard.version = 0x6400;
    keyboard.serial = u"KBD-0815";
    keyboard.port = "1-1";
    setup.backend->Attach(std::move(keyboard), nullptr);
    return setup;
}

std::shared_ptr<SimBackend> CreateDemoBackend(const LoadedImage& shipped)
{
    auto setup = CreateDemoDevices(shipped, DemoOptions::FromEnvironment());
    for (const auto& w : setup.warnings)
        qWarning("%s", w.c_str());
    return setup.backend;
}

} // namespace tessaro::sim
